// The graph session (see CameraSession.h): one format open, the teardown, the pause after
// a stop, the asynchronous open and the stop bookkeeping. The strategy is in
// CameraStrategy.cpp, discovery in CameraDiscovery.cpp.
#include "core/camera/CameraSession.h"

#include <cmath>

#include "core/camera/DirectShowCamera.h"
#include "core/camera/FramePipeline.h"
#include "core/camera/SampleGrabberCB.h"
#include "platform/base/Clock.h"
#include "platform/base/DebugOut.h"

namespace orvel {

namespace {
const char* const CancelledMessage = "打开操作已被取消";

std::string HrText(const char* fmt, HRESULT hr) { return Format(fmt, static_cast<unsigned>(hr)); }
} // namespace

TCameraSession::TCameraSession(TFramePipeline& frames, ISessionHost& host, std::atomic<bool>& stopping)
    : FFrames(frames), FHost(host), FRemembered(TRememberedFormat::Process()), FStopping(stopping)
{
}

TCameraSession::~TCameraSession() { JoinOpenWorker(); }

bool TCameraSession::StartByFormat(const std::string& deviceName, int32_t formatIndex, int32_t targetFPS,
                                      bool skipFPSVerify)
{
    FHost.CancelDelayedStop();
    std::lock_guard<std::recursive_mutex> lock(FLock);
    CloseGraph();
    WaitReopenInterval();
    if (FStopping.load())
        throw ECameraError(CancelledMessage);

    TargetFPS = targetFPS;
    FFrames.PrepareOpen(targetFPS);
    MinAcceptFPS = MinAcceptFPSFor(targetFPS);

    try {
        StartByFormatSteps(deviceName, formatIndex, targetFPS, skipFPSVerify);
    } catch (const std::exception& e) {
        OutputDebug(std::string("StartByFormat 失败: ") + e.what());
        CloseGraph();
        throw;
    }
    return true;
}

void TCameraSession::StartByFormatSteps(const std::string& deviceName, int32_t formatIndex, int32_t targetFPS,
                                           bool skipFPSVerify)
{
    std::shared_ptr<ICaptureBackend> backend = CaptureBackendPtr();

    // The graph and its builder.
    if (Failed(backend->CreateFilterGraph(FGraphBuilder)) || !FGraphBuilder)
        throw ECameraError("无法创建 Filter Graph");
    if (Failed(backend->CreateCaptureGraphBuilder(FCaptureGraphBuilder)) || !FCaptureGraphBuilder)
        throw ECameraError("无法创建 Capture Graph Builder");
    FCaptureGraphBuilder->SetFiltergraph(FGraphBuilder);

    // The camera.
    FCurrentDevice = FindDevice(deviceName, true);
    if (Failed(FGraphBuilder->AddFilter(FCurrentDevice, "Video Capture")))
        throw ECameraError("无法将摄像头加入 Filter Graph");

    // Its first output pin and the format, exactly as enumerated.
    TPinList pins(FCurrentDevice);
    const int pinIndex = pins.FirstOutput();
    if (pinIndex < 0)
        throw ECameraError("未找到任何输出 Pin");
    const std::shared_ptr<IPin>& pin = pins.Items(pinIndex);
    TEnumMediaType types(pin);
    std::string cameraSubType;
    bool videoInfo2 = false;
    std::shared_ptr<IAMStreamConfig> config;
    if (Failed(pin->QueryStreamConfig(config)) || !config) {
        OutputDebug(Format("Pin[%d] 不支持 IAMStreamConfig", pinIndex));
        FCurrentSubType.clear(); // no camera subtype name; a name from an earlier open must not stand
    } else {
        if (formatIndex < 0 || formatIndex >= types.Count())
            throw ECameraError(Format("格式索引越界: %d（共 %d 个）", formatIndex, types.Count()));
        const TMediaType mt = types.Items(formatIndex);
        int64_t avg = 0;
        TVideoInfoHeader vih;
        TVideoInfoHeader2 vih2;
        if (ReadVideoInfo(mt, vih)) {
            avg = vih.AvgTimePerFrame;
        } else if (ReadVideoInfo2(mt, vih2)) {
            avg = vih2.AvgTimePerFrame;
            videoInfo2 = true;
            OutputDebug("该格式为 VideoInfo2，将请求 RGB24 由系统转换器桥接");
        }
        if (avg > 0)
            OutputDebug(Format("按设备原始格式设置（%.1f fps），不修改任何字段", 10000000.0 / double(avg)));
        else
            OutputDebug("按设备原始格式设置（设备未标注帧率），不修改任何字段");
        HRESULT hr = config->SetFormat(mt);
        if (Failed(hr))
            throw ECameraError(HrText("SetFormat 失败，错误码: 0x%.8X", hr));
        FSelectedFormatIndex = formatIndex;
        cameraSubType = CameraSubTypeName(mt.SubType);
        FCurrentSubType = cameraSubType;
        OutputDebug(Format("SetFormat 成功: 索引 %d, %s, SubType=%s", formatIndex, types.MediaDescription(formatIndex).c_str(),
                           cameraSubType.c_str()));
    }

    // The sample grabber: YUY2 passes through only from a VideoInfo YUY2 format; all else
    // arrives as RGB24 through the platform's converters.
    if (Failed(backend->CreateSampleGrabber(FSampleGrabber)) || !FSampleGrabber)
        throw ECameraError("无法创建 Sample Grabber");
    FSampleGrabberFilter = FSampleGrabber;
    FGraphBuilder->AddFilter(FSampleGrabberFilter, "Sample Grabber");
    TMediaType request;
    request.MajorType = MEDIATYPE_Video;
    request.SubType = (cameraSubType == "YUY2" && !videoInfo2) ? MEDIASUBTYPE_YUY2 : MEDIASUBTYPE_RGB24;
    request.FormatType = FORMAT_VideoInfo;
    if (Failed(FSampleGrabber->SetMediaType(request)))
        throw ECameraError(Format("Sample Grabber 不接受请求的格式（摄像头格式: %s）", cameraSubType.c_str()));
    FSampleGrabber->SetBufferSamples(true);
    FSampleGrabber->SetOneShot(false);

    HRESULT hr = FCaptureGraphBuilder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, FCurrentDevice, nullptr,
                                                    FSampleGrabberFilter);
    if (Failed(hr))
        hr = FCaptureGraphBuilder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, FCurrentDevice, nullptr,
                                                FSampleGrabberFilter);
    if (Failed(hr))
        throw ECameraError(HrText("摄像头连接失败（错误码: 0x%.8X）", hr));

    // What really connected.
    FWidth = 640;
    FHeight = 480;
    TMediaType connected;
    if (Succeeded(FSampleGrabber->GetConnectedMediaType(connected))) {
        TBitmapInfoHeader bmi;
        int64_t avg = 0;
        if (ReadVideoFormat(connected, bmi, avg)) {
            FWidth = bmi.biWidth;
            FHeight = AbsHeight(bmi.biHeight);
        }
        if (connected.SubType == MEDIASUBTYPE_YUY2)
            FCurrentSubType = "YUY2";
        else if (connected.SubType == MEDIASUBTYPE_RGB24)
            FCurrentSubType = "RGB24";
        else
            FCurrentSubType = "OTHER";
        OutputDebug(Format("SampleGrabber 实际连接: %dx%d, SubType=%s（摄像头格式: %s）", FWidth.load(), FHeight.load(),
                           FCurrentSubType.c_str(), cameraSubType.c_str()));
    }
    if (FCurrentSubType != "YUY2" && FCurrentSubType != "RGB24")
        throw ECameraError(Format("实际连接的像素格式不支持: %s", FCurrentSubType.c_str()));

    std::shared_ptr<IBaseFilter> renderer;
    if (Succeeded(backend->CreateNullRenderer(renderer)) && renderer) {
        FGraphBuilder->AddFilter(renderer, "Null Renderer");
        FCaptureGraphBuilder->RenderStream(nullptr, nullptr, FSampleGrabberFilter, nullptr, renderer);
    }

    FFrames.SetLayout(FCurrentSubType);
    FSampleGrabber->SetCallback(std::make_shared<TSampleGrabberCB>(&FFrames, FWidth.load(), FHeight.load()), 1);
    FGraphBuilder->QueryMediaControl(FMediaControl);
    FGraphBuilder->QueryMediaEvent(FMediaEvent);
    if (!FMediaControl || Failed(FMediaControl->Run()))
        throw ECameraError(Format("摄像头 Graph 运行失败: %s", deviceName.c_str()));

    // The first frame.
    const int64_t interval = FFrames.FrameInterval();
    int64_t wait = OpenFrameTimeout.load() > 0 ? OpenFrameTimeout.load() : 3000;
    if (wait < 3 * interval + 500)
        wait = 3 * interval + 500;
    const uint32_t waitStart = Clock().GetTickCount();
    while (int64_t(TickDiff(Clock().GetTickCount(), waitStart)) < wait) {
        if (FStopping.load())
            throw ECameraError(CancelledMessage);
        if (FFrames.LastFrameReceivedTime() != 0)
            break;
        Clock().Sleep(10);
    }
    if (FFrames.LastFrameReceivedTime() == 0)
        throw ECameraError(Format("摄像头已运行但 %d ms 内未收到任何帧（可能该格式实际不可用）", static_cast<int>(wait)));

    // The rate that really arrives.
    const int32_t verify = VerifyDuration.load();
    const double minAccept = MinAcceptFPS.load();
    if (verify > 0 && minAccept > 0 && !skipFPSVerify) {
        FFrames.ResetRxFrameCount();
        const uint32_t start = Clock().GetTickCount();
        int64_t needed = static_cast<int64_t>(std::ceil(0.8 * minAccept * verify / 1000.0));
        if (needed < 1)
            needed = 1;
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
                throw ECameraError(CancelledMessage);
            if (elapsed >= early && FFrames.RxFrameCount() >= needed)
                break;
            Clock().Sleep(20);
        }
        int64_t t = TickDiff(Clock().GetTickCount(), start);
        if (t < 1)
            t = 1;
        const double rate = double(FFrames.RxFrameCount()) * 1000.0 / double(t);
        OutputDebug(Format("实测帧率: %.1f fps（统计 %d ms/%d ms，下限 %.1f）", rate, static_cast<int>(t), verify, minAccept));
        if (rate < 0.8 * minAccept)
            throw ECameraError(Format("摄像头实际帧率过低: %.1f fps（低于 %.1f），该格式判定不可用", rate, minAccept));
    } else if (skipFPSVerify) {
        OutputDebug("格式缓存快路径：跳过实测帧率验证（上次已验证通过）");
    }

    // Open: the frame path takes the size (motion, pool, scaler), the owner its part
    // (reconnect state, restart parameters, device monitor).
    FConnected = true;
    SetDeviceName(deviceName);
    FFrames.BeginStream(FWidth.load(), FHeight.load());
    FHost.FormatOpened(deviceName, FWidth.load(), FHeight.load(), targetFPS);
    OutputDebug(Format("摄像头启动成功: %s @ %dx%d %dfps, SubType=%s", deviceName.c_str(), FWidth.load(), FHeight.load(),
                       TargetFPS.load(), FCurrentSubType.c_str()));
}

void TCameraSession::CloseGraph()
{
    std::lock_guard<std::recursive_mutex> lock(FLock);
    ReleaseGraph();
}

void TCameraSession::ReleaseGraph()
{
    if (FSampleGrabber)
        FSampleGrabber->SetCallback(nullptr, 1);
    if (FMediaControl) {
        FMediaControl->Stop();
        const uint32_t start = Clock().GetTickCount();
        for (;;) {
            int state = -1;
            if (Failed(FMediaControl->GetState(200, state)) || state == 0)
                break;
            if (TickDiff(Clock().GetTickCount(), start) >= 1500)
                break;
            Clock().Sleep(10);
        }
        FMediaControl.reset();
    }
    FFrames.AwaitFrameHandlers();
    FMediaEvent.reset();
    FSampleGrabber.reset();
    FSampleGrabberFilter.reset();
    FCurrentDevice.reset();
    FCaptureGraphBuilder.reset();
    FGraphBuilder.reset();
    FConnected = false;
    FSelectedFormatIndex = -1;
    FFrames.EndStream();
}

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
    if (!FOpening.compare_exchange_strong(expected, 1)) {
        OutputDebug("已有打开操作进行中，忽略本次打开请求");
        return false;
    }
    OutputDebug(Format(isReconnect ? "开始异步打开摄像头（自动重连）: %s @ %dx%d %dfps" : "开始异步打开摄像头: %s @ %dx%d %dfps",
                       deviceName.c_str(), width, height, targetFPS));
    FOpenStopCount = FStopCount.load();
    // The previous worker has finished its open; it only has its result to hand over.
    if (FOpenThread.joinable())
        FOpenThread.join();
    FOpenThread = std::thread([this, deviceName, width, height, targetFPS, isReconnect] {
        DoAsyncOpen(deviceName, width, height, targetFPS, isReconnect);
    });
    return true;
}

void TCameraSession::DoAsyncOpen(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS,
                                 bool isReconnect)
{
    bool ok = false;
    std::string err;
    try {
        ok = OpenWithCandidates(deviceName, width, height, targetFPS);
    } catch (const std::exception& e) {
        ok = false;
        err = e.what();
    }
    FOpening = 0;
    FHost.OpenFinished(deviceName, ok, err, isReconnect);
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
    FStopCount.fetch_add(1);
    FStopping = true;
    return true;
}

void TCameraSession::EndStop()
{
    FStopping = false;
    FStopInProgress = false;
}

void TCameraSession::MarkStopped()
{
    FLastStopTime = Clock().GetTickCount();
    SetDeviceName("");
    FCurrentSubType.clear();
}

} // namespace orvel
