// The capture session (see CameraSession.h): one format open, the teardown, the pause after
// a stop, the asynchronous open and the stop bookkeeping. The strategy is in
// CameraStrategy.cpp, discovery in CameraDiscovery.cpp.
#include "core/camera/CameraSession.h"

#include <chrono>
#include <cmath>

#include "core/camera/FramePipeline.h"
#include "platform/capture/FrameConverter.h"
#include "platform/base/Clock.h"
#include "platform/base/DebugOut.h"

namespace orvel {

namespace {
const char* const CancelledMessage = "打开操作已被取消";
} // namespace

TCameraSession::TCameraSession(TFramePipeline& frames, ISessionHost& host, std::atomic<bool>& stopping,
                               std::shared_ptr<ICaptureBackend> backend)
    : FFrames(frames), FHost(host), FBackend(std::move(backend)), FRemembered(TRememberedFormat::Process()),
      FStopping(stopping)
{
}

TCameraSession::~TCameraSession() { JoinOpenWorker(); }

// Opens exactly one format, replacing any camera that is open. Failure leaves only as an
// exception, so the return value is true whenever there is one. The session lock is held
// throughout, including the waits for time and frames.
bool TCameraSession::StartByFormat(const std::string& deviceName, int32_t formatIndex, int32_t targetFPS,
                                      bool skipFPSVerify)
{
    FHost.CancelDelayedStop();
    std::lock_guard<std::recursive_mutex> lock(FLock);
    // This teardown does not restart the reopen pause, which counts from the time MarkStopped
    // recorded.
    CloseDevice();
    WaitReopenInterval();
    // Tested after the pause because WaitReopenInterval also returns early when a stop begins,
    // without reporting it.
    if (FStopping.load())
        throw ECameraError(CancelledMessage, TCameraErrc::Cancelled);

    TargetFPS = targetFPS;
    FFrames.PrepareOpen(targetFPS);
    // VerifyFrameRate reads this value, so it must be set before the steps run; each open
    // overwrites an earlier setting.
    MinAcceptFPS = MinAcceptFPSFor(targetFPS);

    try {
        StartByFormatSteps(deviceName, formatIndex, targetFPS, skipFPSVerify);
    } catch (const std::exception& e) {
        OutputDebug(std::string("StartByFormat 失败: ") + e.what());
        // The device may already be delivering frames when a later step fails, so it is closed
        // before the error travels on. The bare throw keeps the ECameraError type and its code.
        CloseDevice();
        throw;
    }
    return true;
}

void TCameraSession::StartByFormatSteps(const std::string& deviceName, int32_t formatIndex, int32_t targetFPS,
                                           bool skipFPSVerify)
{
    // The camera and the format, exactly as the device lists it.
    FDevice = FindDevice(deviceName, true);
    const std::vector<TCaptureFormat>& formats = FDevice->Formats();
    const int count = static_cast<int>(formats.size());
    if (formatIndex < 0 || formatIndex >= count)
        throw ECameraError(Format("格式索引越界: %d（共 %d 个）", formatIndex, count));
    const TCaptureFormat format = formats[size_t(formatIndex)];
    if (format.IntervalNum > 0 && format.IntervalDen > 0)
        OutputDebug(Format("按设备原始格式设置（%.1f fps），不修改任何字段", format.FrameRate()));
    else
        OutputDebug("按设备原始格式设置（设备未标注帧率），不修改任何字段");
    const std::string cameraSubType = CameraSubTypeName(format.PixelFormat);
    FSelectedFormatIndex = formatIndex;

    // The frame pipeline reads YUY2, bottom-up RGB24 and the planar layouts (MJPG decoded
    // once) as they come; any other layout is converted into RGB24 first.
    FWidth = format.Width;
    FHeight = format.Height;
    if (FFrames.SetSource(format)) {
        FCurrentSubType = format.PixelFormat == PixelRGB24 ? "RGB24" : FourCCText(format.PixelFormat);
    } else {
        FConverter = std::make_unique<TFrameConverter>(format, PixelRGB24);
        if (!FConverter->Ok()) {
            FConverter.reset();
            throw ECameraError(Format("实际连接的像素格式不支持: %s", FourCCText(format.PixelFormat).c_str()));
        }
        FCurrentSubType = "RGB24";
        FFrames.SetLayout(PixelRGB24);
    }
    OutputDebug(Format("设置格式成功: 索引 %d, %s, SubType=%s, 送入画面处理: %s", formatIndex, format.Description().c_str(),
                       cameraSubType.c_str(), FCurrentSubType.c_str()));
    FCurrentFormat.Set(format);

    const TCaptureError started = FDevice->Start(
        formatIndex, TCaptureSink{[this](const TCaptureFrame& f) { OnCaptureFrame(f); },
                                  [this](const TCaptureError& e) { FHost.CaptureLost(e.Text); }});
    switch (started.Code) {
    case TCaptureErrc::None:
        break;
    case TCaptureErrc::Busy:
        // Named as the user knows it, also when it was opened by its path.
        throw ECameraError(Format("摄像头 %s 正被其他程序占用，无法打开（请关闭正在使用该摄像头的程序）",
                                  FDevice->Info().Name.c_str()),
                           TCameraErrc::DeviceBusy);
    case TCaptureErrc::FormatRejected:
        throw ECameraError(Format("摄像头不接受该格式: %s", started.Text.c_str()));
    default:
        throw ECameraError(Format("摄像头启动采集失败: %s（%s）", FDevice->Info().Name.c_str(), started.Text.c_str()));
    }

    WaitFirstFrame();
    VerifyFrameRate(skipFPSVerify);

    // Open: the frame path takes the size (motion, pool, scaler), the owner its part
    // (reconnect state, restart parameters, device monitor).
    FConnected = true;
    SetDeviceName(deviceName);
    FFrames.BeginStream(FWidth.load(), FHeight.load());
    FHost.FormatOpened(deviceName, FWidth.load(), FHeight.load(), targetFPS);
    OutputDebug(Format("摄像头启动成功: %s @ %dx%d %dfps, SubType=%s", deviceName.c_str(), FWidth.load(), FHeight.load(),
                       TargetFPS.load(), FCurrentSubType.c_str()));
}

// Sinks get the frame first, before any conversion. They run under FSinksLock, which is not
// re-entrant, so a sink must not subscribe or unsubscribe from inside its call, and a slow sink
// delays the preview.
void TCameraSession::OnCaptureFrame(const TCaptureFrame& frame)
{
    {
        std::lock_guard<std::mutex> g(FSinksLock);
        if (!FSinks.empty()) {
            const TCaptureFormat format = FCurrentFormat.Get();
            for (auto& s : FSinks)
                s.Sink(format, frame);
        }
    }
    if (!FConverter) {
        FFrames.DoFrame(FWidth.load(), FHeight.load(), frame.Data, static_cast<long>(frame.Length));
        return;
    }
    // The callable borrows frame by reference and is valid only until this call returns.
    FFrames.DoFrame(FWidth.load(), FHeight.load(),
                    [&](size_t& len) { return FConverter->Convert(frame.Data, frame.Length, len); });
}

int TCameraSession::SubscribeFrames(TFrameSinkFn sink)
{
    std::lock_guard<std::mutex> g(FSinksLock);
    const int id = FNextSinkId++;
    FSinks.push_back({id, std::move(sink)});
    return id;
}

void TCameraSession::UnsubscribeFrames(int id)
{
    // Taking the lock waits for a delivery in progress.
    std::lock_guard<std::mutex> g(FSinksLock);
    for (auto it = FSinks.begin(); it != FSinks.end(); ++it)
        if (it->Id == id) {
            FSinks.erase(it);
            return;
        }
}

// Waits for proof that frames flow. The limit is OpenFrameTimeout, or 3000 when that is not
// positive, but at least three frame intervals plus 500: an interval of 100 needs 800 and leaves
// 3000 standing, while 1000 raises it to 3500.
void TCameraSession::WaitFirstFrame()
{
    const int64_t interval = FFrames.FrameInterval();
    int64_t wait = OpenFrameTimeout.load() > 0 ? OpenFrameTimeout.load() : 3000;
    if (wait < 3 * interval + 500)
        wait = 3 * interval + 500;
    const uint32_t waitStart = Clock().GetTickCount();
    while (int64_t(TickDiff(Clock().GetTickCount(), waitStart)) < wait) {
        if (FStopping.load())
            throw ECameraError(CancelledMessage, TCameraErrc::Cancelled);
        if (FFrames.LastFrameReceivedTime() != 0)
            break;
        Clock().Sleep(10);
    }
    // Read again after the loop, since a frame may have come during the last sleep.
    if (FFrames.LastFrameReceivedTime() == 0)
        throw ECameraError(Format("摄像头已运行但 %d ms 内未收到任何帧（可能该格式实际不可用）", static_cast<int>(wait)));
}

// Measures the arriving rate and rejects the format below 80% of MinAcceptFPS. With a minimum of
// 15 and 2000 ms, 24 frames are needed and the bar is 12 fps; a camera sending 30 fps is done
// after about 800 ms instead of the full time.
void TCameraSession::VerifyFrameRate(bool skipFPSVerify)
{
    const int32_t verify = VerifyDuration.load();
    const double minAccept = MinAcceptFPS.load();
    if (verify > 0 && minAccept > 0 && !skipFPSVerify) {
        FFrames.ResetRxFrameCount();
        const uint32_t start = Clock().GetTickCount();
        int64_t needed = static_cast<int64_t>(std::ceil(0.8 * minAccept * verify / 1000.0));
        if (needed < 1)
            needed = 1;
        // The earliest exit is a quarter of the period, at least 300 ms and at most the period:
        // 2000 gives 500, 800 gives 300, 200 gives 200.
        int64_t early = verify / 4;
        if (early < 300)
            early = 300;
        if (early > verify)
            early = verify;
        for (;;) {
            const int64_t elapsed = TickDiff(Clock().GetTickCount(), start);
            if (elapsed >= verify)
                break;
            if (FStopping.load())
                throw ECameraError(CancelledMessage, TCameraErrc::Cancelled);
            if (elapsed >= early && FFrames.RxFrameCount() >= needed)
                break;
            Clock().Sleep(20);
        }
        // Divides by the time that really passed, as the loop may have ended early; the minimum of
        // 1 avoids a division by zero.
        int64_t t = TickDiff(Clock().GetTickCount(), start);
        if (t < 1)
            t = 1;
        const double rate = double(FFrames.RxFrameCount()) * 1000.0 / double(t);
        OutputDebug(Format("实测帧率: %.1f fps（统计 %d ms/%d ms，下限 %.1f）", rate, static_cast<int>(t), verify, minAccept));
        if (rate < 0.8 * minAccept)
            throw ECameraError(Format("摄像头实际帧率过低: %.1f fps（低于 %.1f），该格式判定不可用", rate, minAccept),
                               TCameraErrc::LowFrameRate);
    } else if (skipFPSVerify) {
        OutputDebug("格式缓存快路径：跳过实测帧率验证（上次已验证通过）");
    }
}

void TCameraSession::CloseDevice()
{
    std::lock_guard<std::recursive_mutex> lock(FLock);
    ReleaseDevice();
}

// May run with no camera open. The converter is freed only after the device has stopped and the
// frame handlers are awaited, because the frame path uses it without a lock. Width, height and
// device name stay as they were.
void TCameraSession::ReleaseDevice()
{
    // Stop joins the device's thread: no frame handler of this open runs after it.
    if (FDevice)
        FDevice->Stop();
    FFrames.AwaitFrameHandlers();
    FDevice.reset();
    FConverter.reset();
    FCurrentFormat.Set({});
    FConnected = false;
    FSelectedFormatIndex = -1;
    FFrames.EndStream();
}

// Sleeps out the rest of MinReopenInterval in slices, so that a stop is noticed between them. With
// 600 ms and a stop 480 ms ago, the remaining 120 ms become sleeps of 50, 50 and 20.
void TCameraSession::WaitReopenInterval()
{
    const int32_t minInterval = MinReopenInterval.load();
    const uint32_t lastStop = FLastStopTime.load();
    if (minInterval <= 0 || lastStop == 0)
        return;
    const uint32_t elapsed = TickDiff(Clock().GetTickCount(), lastStop);
    if (elapsed >= static_cast<uint32_t>(minInterval))
        return;
    int32_t remaining = minInterval - static_cast<int32_t>(elapsed);
    OutputDebug(Format("距上次关闭仅 %d ms，等待 %d ms 让设备完全释放...", static_cast<int>(elapsed), remaining));
    while (remaining > 0 && !FStopping.load()) {
        if (remaining <= 50) {
            Clock().Sleep(static_cast<uint32_t>(remaining));
            break;
        }
        Clock().Sleep(50);
        remaining -= 50;
    }
}

bool TCameraSession::ScheduleOpen(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS,
                                  bool isReconnect)
{
    int32_t expected = 0;
    // The exchange lets one caller through when several try at once; FOpening stays 1 until
    // DoAsyncOpen ends.
    if (!FOpening.compare_exchange_strong(expected, 1)) {
        OutputDebug("已有打开操作进行中，忽略本次打开请求");
        return false;
    }
    OutputDebug(Format(isReconnect ? "开始异步打开摄像头（自动重连）: %s @ %dx%d %dfps" : "开始异步打开摄像头: %s @ %dx%d %dfps",
                       deviceName.c_str(), width, height, targetFPS));
    // Taken here and not on the worker, so a stop that comes before the worker gets going still
    // counts as later than this open.
    FOpenStopCount = FStopCount.load();
    // The previous worker has finished its open; it only has its result to hand over.
    if (FOpenThread.joinable())
        FOpenThread.join();
    // The arguments are captured by value, as the caller's strings may be gone while the worker
    // runs.
    FOpenThread = std::thread([this, deviceName, width, height, targetFPS, isReconnect] {
        DoAsyncOpen(deviceName, width, height, targetFPS, isReconnect);
    });
    return true;
}

void TCameraSession::DoAsyncOpen(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS,
                                 bool isReconnect)
{
    TCameraOpenResult result;
    try {
        OpenWithCandidates(deviceName, width, height, targetFPS);
    } catch (const ECameraError& e) {
        result = {e.Code(), e.what()};
    } catch (const std::exception& e) {
        result = {TCameraErrc::Failed, e.what()};
    }
    {
        std::lock_guard<std::mutex> g(FOpenEndLock);
        FLastOpen = result;
        FOpening = 0;
    }
    FOpenEnded.notify_all();
    FHost.OpenFinished(deviceName, result, isReconnect);
}

void TCameraSession::AwaitOpen(int32_t ms, TCameraOpenResult& last)
{
    std::unique_lock<std::mutex> g(FOpenEndLock);
    FOpenEnded.wait_for(g, std::chrono::milliseconds(ms > 0 ? ms : 0), [this] { return FOpening.load() == 0; });
    last = FLastOpen;
}

void TCameraSession::JoinOpenWorker()
{
    if (FOpenThread.joinable())
        FOpenThread.join();
}

bool TCameraSession::BeginStop()
{
    if (FStopInProgress.exchange(true))
        return false; // another stop is under way and will finish the job
    // The count outlasts the flag, which EndStop clears again, so a stop that has come and gone
    // can still be told from the number.
    FStopCount.fetch_add(1);
    FStopping = true;
    return true;
}

void TCameraSession::EndStop()
{
    // The stopping flag goes first. In the other order a new stop could begin in between, and its
    // flag would be wiped here.
    FStopping = false;
    FStopInProgress = false;
}

void TCameraSession::MarkStopped()
{
    // WaitReopenInterval measures from this tick. The format store is left alone, so EnumFormats
    // can still answer from it.
    FLastStopTime = Clock().GetTickCount();
    SetDeviceName("");
    FCurrentSubType.clear();
}

} // namespace orvel
