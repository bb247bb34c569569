// The component's public face and life: construction, the asynchronous open and its
// result, Stop from any thread, the delayed stop, the device monitor, loss and
// reconnection, and destruction.
#include <chrono>

#include "core/camera/DirectShowCamera.h"
#include "platform/base/Clock.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/base/Paths.h"

namespace orvel {

namespace {
// The monitor's two findings, in the order it posts them.
constexpr int NotifyDeviceLost = 0x8001;
constexpr int NotifyReconnectTick = 0x8002;
} // namespace

// Watches an open camera: reports a frame time-out once, then paces reconnect ticks.
class TDirectShowCamera::TDeviceMonitorThread {
public:
    // The thread starts inside the constructor, so FCamera and both events must exist before
    // Execute reads them. C++ initialises members in declaration order, which is why FThread has
    // to stay the last field.
    explicit TDeviceMonitorThread(TDirectShowCamera* camera) : FCamera(camera), FThread([this] { Execute(); }) {}
    ~TDeviceMonitorThread() { Stop(); }

    void Stop()
    {
        FStopEvent.Set();
        if (FThread.joinable())
            FThread.join();
    }

private:
    void Execute()
    {
        // Copied once per thread, so timings changed later take effect only when
        // StartDeviceMonitor makes a new monitor.
        const TCameraMonitorTimings t = FCamera->FMonitorTimings;
        for (;;) {
            if (!FCamera) {
                if (FStopEvent.WaitFor(t.NoCameraSleepMs))
                    return;
                continue;
            }
            if (FCamera->FReconnecting.load()) {
                // The reconnect-wait event is only ever reset: the wait ends by time-out or stop.
                FReconnectWaitEvent.Reset();
                // The wait comes before the tick. After a loss notice the thread has already
                // waited once below, so with a ReconnectWaitMs of 3000 the first tick is posted
                // about 6000 ms after the notice, provided the UI thread has set FReconnecting by
                // then.
                if (FStopEvent.WaitFor(t.ReconnectWaitMs))
                    return;
                FCamera->PostNotify(NotifyReconnectTick);
                continue;
            }
            if (FCamera->FConnected.load() && FCamera->CheckFrameTimeout()) {
                // Only posted, never handled here: the teardown takes FLifecycleLock, which Stop
                // holds while it joins this thread. The wait that follows gives the UI thread time
                // to run HandleDeviceLost and set FReconnecting, which moves the next pass to the
                // branch above.
                FCamera->PostNotify(NotifyDeviceLost);
                FReconnectWaitEvent.Reset();
                if (FStopEvent.WaitFor(t.ReconnectWaitMs))
                    return;
                continue;
            }
            if (FStopEvent.WaitFor(t.ConnectedWaitMs))
                return;
        }
    }

    TDirectShowCamera* FCamera;
    TSyncEvent FStopEvent{true};
    TSyncEvent FReconnectWaitEvent{true};
    std::thread FThread;
};

TDirectShowCamera::TDirectShowCamera()
{
    FLastStopTime = 0;
    FMinReopenInterval = 600;
    FDelayStopTime = 0;
    FAlive = NewAliveToken(this);
    // FDelayStopTime must already be 0 here, since the loop reads it at once and takes any other
    // value as a deadline.
    FDelayStopThread = std::thread([this] { DelayedStopLoop(); });
    FSwScaleDLLPath = ExecutableDir() + "LibAV/" ORVEL_SWSCALE_SONAME;
    FBitmapPool = std::make_unique<TBitmapPool>();
    FNotifyWindow = true;
}

TDirectShowCamera::~TDirectShowCamera()
{
    // CompleteOpen reads the handler at delivery time, so a result that is already queued finds
    // none and reports nothing to an owner that is destroying the camera.
    SetOnOpened(nullptr);
    Stop();
    // A Stop on another thread (say the delayed-stop thread) may still be running.
    while (FStopInProgress.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // FOpening drops to 0 before the worker queues its result. This wait gives up after 2000 ms,
    // but the join below has no limit, so a slower open still holds up destruction until it
    // returns.
    const uint32_t start = Clock().GetTickCount();
    while (FOpening.load() != 0 && TickDiff(Clock().GetTickCount(), start) < 2000)
        Clock().Sleep(5);
    // The worker must be gone before the memory it uses; after Stop it only unwinds.
    {
        std::lock_guard<std::mutex> g(FOpenThreadLock);
        if (FOpenThread.joinable())
            FOpenThread.join();
    }
    {
        // Repeats part of Stop's teardown now that the worker is joined, so that anything an open
        // still set up after Stop is released too.
        std::lock_guard<std::recursive_mutex> lock(FLifecycleLock);
        StopDeviceMonitor();
        ReleaseGraph();
    }
    {
        std::lock_guard<std::mutex> g(FFrameLock);
        UnloadSwScale();
    }
    // Quit is set before the wake because the loop tests it at the top of each pass. Woken first,
    // the thread could miss it and go back to a wait without a time-out.
    FDelayStopQuit.Set();
    FDelayStopWake.Set();
    if (FDelayStopThread.joinable())
        FDelayStopThread.join();
    FNotifyWindow = false;
    {
        // From here on every queued call finds the component gone.
        std::lock_guard<std::recursive_mutex> g(FAlive->Lock);
        FAlive->Alive = false;
        delete FAlive->InFlight.exchange(nullptr);
    }
    FBitmapPool.reset();
}

// Queued calls and running handlers keep a plain pointer to the token and read Alive after the
// camera is gone, so a token must never be freed with its owner. Each camera constructed adds one
// entry to the list.
TDirectShowCamera::TAliveToken* TDirectShowCamera::NewAliveToken(TDirectShowCamera* owner)
{
    static std::mutex lock;
    static std::vector<std::unique_ptr<TAliveToken>> tokens; // kept for the life of the process
    std::lock_guard<std::mutex> g(lock);
    tokens.push_back(std::make_unique<TAliveToken>());
    tokens.back()->Owner = owner;
    return tokens.back().get();
}

void TDirectShowCamera::QueueToUi(std::function<void()> fn, std::function<void()> orphaned)
{
    // The lambda captures the token by value, so it can test Alive without touching the camera. fn
    // may use its captured camera pointer only because that test passed under the lock.
    TAliveToken* token = FAlive;
    try {
        UiDispatcher().Queue([token, fn = std::move(fn), orphaned = std::move(orphaned)] {
            std::lock_guard<std::recursive_mutex> g(token->Lock);
            if (!token->Alive) {
                if (orphaned)
                    orphaned();
                return;
            }
            fn();
        });
    } catch (const std::exception& e) {
        // No UI loop to deliver to (the program is shutting down): nothing to report to.
        OutputDebug(std::string("UI 线程不可用，通知已丢弃: ") + e.what());
    }
}

bool TDirectShowCamera::OnUiThread()
{
    try {
        return UiDispatcher().IsUiThread();
    } catch (const std::exception&) {
        // Without a usable dispatcher the answer is false, which makes Stop sleep while it waits
        // instead of pumping a queue.
        return false;
    }
}

std::string TDirectShowCamera::DeviceName() const
{
    std::lock_guard<std::mutex> g(FNameLock);
    return FDeviceName;
}

void TDirectShowCamera::SetDeviceName(const std::string& name)
{
    std::lock_guard<std::mutex> g(FNameLock);
    FDeviceName = name;
}

void TDirectShowCamera::SetOnFrame(TCameraFrameEvent e)
{
    std::lock_guard<std::mutex> g(FEventLock);
    FOnFrame = std::move(e);
}

void TDirectShowCamera::SetOnDeviceState(TDeviceStateEvent e)
{
    std::lock_guard<std::mutex> g(FEventLock);
    FOnDeviceState = std::move(e);
}

void TDirectShowCamera::SetOnOpened(TCameraOpenResultEvent e)
{
    std::lock_guard<std::mutex> g(FEventLock);
    FOnOpened = std::move(e);
}

void TDirectShowCamera::SetMonitorTimings(const TCameraMonitorTimings& t) { FMonitorTimings = t; }

bool TDirectShowCamera::Start(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS)
{
    return ScheduleOpen(deviceName, width, height, targetFPS, false);
}

// FOpening goes from 0 to 1 here and back to 0 in DoAsyncOpen, so one open runs at a time and a
// second request is refused, not queued. True means only that the open was scheduled; its outcome
// arrives through CompleteOpen.
bool TDirectShowCamera::ScheduleOpen(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS,
                                     bool isReconnect)
{
    int32_t expected = 0;
    if (!FOpening.compare_exchange_strong(expected, 1)) {
        OutputDebug("已有打开操作进行中，忽略本次打开请求");
        return false;
    }
    OutputDebug(Format(isReconnect ? "开始异步打开摄像头（自动重连）: %s @ %dx%d %dfps" : "开始异步打开摄像头: %s @ %dx%d %dfps",
                       deviceName.c_str(), width, height, targetFPS));
    // Each Stop that does the teardown raises FStopCount, so the two values differ once one has
    // begun after this point: 3 stored here against 4 in the counter.
    FOpenStopCount = FStopCount.load();
    std::lock_guard<std::mutex> g(FOpenThreadLock);
    // The previous worker has finished its open; it only has its result to queue.
    if (FOpenThread.joinable())
        FOpenThread.join();
    FOpenThread = std::thread([this, deviceName, width, height, targetFPS, isReconnect] {
        DoAsyncOpen(deviceName, width, height, targetFPS, isReconnect);
    });
    return true;
}

void TDirectShowCamera::DoAsyncOpen(std::string deviceName, int32_t width, int32_t height, int32_t targetFPS,
                                    bool isReconnect)
{
    bool ok = false;
    std::string err;
    // An exception leaving a std::thread function would end the process, so it becomes a failed
    // result with its text. An open that fails by returning false reports an empty err.
    try {
        ok = OpenWithCandidates(deviceName, width, height, targetFPS);
    } catch (const std::exception& e) {
        ok = false;
        err = e.what();
    }
    // Cleared before the result is queued, so an OnOpened handler can call Start straight away
    // without being refused as a second open.
    FOpening = 0;
    QueueToUi([this, deviceName, ok, err, isReconnect] { CompleteOpen(deviceName, ok, err, isReconnect); });
}

void TDirectShowCamera::CompleteOpen(const std::string& deviceName, bool ok, const std::string& err, bool isReconnect)
{
    // Read while the camera surely exists: a handler may delete it, and FAlive with it, but the
    // token stays readable.
    TAliveToken* token = FAlive;
    if (ok) {
        FReconnecting = false;
        FReconnectCount = 0;
        if (isReconnect) {
            OutputDebug("设备重连成功！");
            NotifyDeviceState(DeviceName(), true);
            if (!token->Alive) // the handler destroyed us
                return;
        }
    } else if (isReconnect) {
        // Keeps the monitor ticking after a failed retry. A failed first open does not come here,
        // so it starts no reconnection.
        FReconnecting = true;
        OutputDebug("异步重连失败: " + err + "（监控线程将按节奏重试）");
    }
    TCameraOpenResultEvent handler;
    {
        // The handler is copied under the lock and called outside it, since FEventLock is not
        // recursive and a handler may well call SetOnOpened. The call comes last because no member
        // may be touched once the handler could have destroyed the camera.
        std::lock_guard<std::mutex> g(FEventLock);
        handler = FOnOpened;
    }
    if (handler)
        handler(this, deviceName, ok, err);
}

void TDirectShowCamera::NotifyDeviceState(const std::string& deviceName, bool connected)
{
    {
        std::lock_guard<std::mutex> g(FEventLock);
        if (!FOnDeviceState)
            return;
    }
    // The handler is read again at delivery, so one replaced or removed meanwhile is respected.
    // The name travels by value because HandleDeviceLost clears the stored one right after this
    // call.
    QueueToUi([this, deviceName, connected] {
        TDeviceStateEvent handler;
        {
            std::lock_guard<std::mutex> g(FEventLock);
            handler = FOnDeviceState;
        }
        if (handler)
            handler(this, deviceName, connected);
    });
}

// Ends the open camera and forgets how to reopen it. A second caller returns at once, before the
// first has finished, so code that needs the teardown complete must also wait for FStopInProgress
// to clear, as the destructor does.
void TDirectShowCamera::Stop()
{
    CancelDelayedStop();
    if (FStopInProgress.exchange(true))
        return; // another Stop is under way and will finish the job
    FStopCount.fetch_add(1);
    FStopping = true;
    // Declared before the lifecycle lock and so destroyed after it: the flags clear once the lock
    // is released, on every way out, including an exception.
    struct TDone {
        TDirectShowCamera* C;
        ~TDone()
        {
            C->FStopping = false;
            C->FStopInProgress = false;
        }
    } done{this};
    std::lock_guard<std::recursive_mutex> lock(FLifecycleLock);
    FStopping = true; // a loss teardown that held the lock clears it on its way out
    // Stop removes the frame handler but leaves OnOpened and OnDeviceState in place, so a caller
    // who wants frames after a restart must set OnFrame again.
    SetOnFrame(nullptr);
    // The preview in flight goes back to the pool; on the UI thread its hand-over runs here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    const bool ui = OnUiThread();
    while (FQueuePending.load() == 1 && std::chrono::steady_clock::now() < deadline) {
        if (ui)
            UiDispatcher().ProcessPending(10);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This joins the monitor while FLifecycleLock is held, so nothing in the monitor's loop may
    // take that lock or call Stop.
    StopDeviceMonitor();
    ReleaseGraph();
    FLastStopTime = Clock().GetTickCount();
    SetDeviceName("");
    FBitmapPool->Clear();
    FReconnecting = false;
    FReconnectCount = 0;
    FLastFrameReceivedTime = 0;
    FCurrentSubType.clear();
    {
        std::lock_guard<std::mutex> g(FFrameLock);
        FPrevSampleY.clear();
    }
    FMotionFlag = 0;
    // A reconnect tick already queued then finds an empty device name and ends the reconnection
    // instead of reopening a stopped camera.
    ClearRestartParams();
}

void TDirectShowCamera::CancelDelayedStop()
{
    bool cancelled = false;
    {
        std::lock_guard<std::mutex> g(FDelayStopCS);
        if (FDelayStopTime != 0) {
            FDelayStopTime = 0;
            cancelled = true;
        }
    }
    if (cancelled) {
        FDelayStopWake.Set();
        OutputDebug("已取消挂起的延时关闭");
    }
}

// Zero or less stops at once on the calling thread. Otherwise the new deadline replaces a pending
// one: 5000 ms asked at tick 10000 is due at 15000, and 2000 ms asked at 11000 moves that to
// 13000.
void TDirectShowCamera::DelayedStop(int32_t ms)
{
    if (ms <= 0) {
        Stop();
        return;
    }
    {
        std::lock_guard<std::mutex> g(FDelayStopCS);
        FDelayStopTime = Clock().GetTickCount64() + uint64_t(ms);
    }
    FDelayStopWake.Set();
}

bool TDirectShowCamera::DelayedStopPending()
{
    std::lock_guard<std::mutex> g(FDelayStopCS);
    return FDelayStopTime != 0;
}

void TDirectShowCamera::DelayedStopLoop()
{
    for (;;) {
        if (FDelayStopQuit.IsSet())
            return;
        uint64_t due;
        {
            std::lock_guard<std::mutex> g(FDelayStopCS);
            due = FDelayStopTime;
        }
        if (due == 0) {
            FDelayStopWake.WaitFor(-1);
            continue;
        }
        const uint64_t now = Clock().GetTickCount64();
        if (now >= due) {
            bool taken = false;
            {
                std::lock_guard<std::mutex> g(FDelayStopCS);
                // The deadline was read under an earlier lock and may have been cancelled or moved
                // since. If 15000 was read and a new call made it 17000, the comparison fails and
                // the loop starts over.
                if (FDelayStopTime == due) {
                    FDelayStopTime = 0;
                    taken = true;
                }
            }
            // Stop runs outside FDelayStopCS because it calls CancelDelayedStop, which locks that
            // same non-recursive mutex.
            if (taken) {
                OutputDebug("延时关闭时间到，自动执行 Stop");
                Stop();
            }
            continue;
        }
        const uint64_t left = due - now;
        // With 1200 ms left and no wake, the waits are about 500, 500 and 200 ms, and quit and the
        // deadline are checked again after each.
        FDelayStopWake.WaitFor(static_cast<int64_t>(left < 500 ? left : 500));
    }
}

void TDirectShowCamera::StartDeviceMonitor()
{
    StopDeviceMonitor();
    FMonitorThread = std::make_unique<TDeviceMonitorThread>(this);
    OutputDebug("设备监控线程已启动");
}

void TDirectShowCamera::StopDeviceMonitor()
{
    if (!FMonitorThread)
        return;
    FMonitorThread->Stop();
    FMonitorThread.reset();
    OutputDebug("设备监控线程已停止");
}

bool TDirectShowCamera::CheckFrameTimeout()
{
    const int32_t timeout = FFrameTimeout.load();
    const int64_t last = FLastFrameReceivedTime.load();
    // A last time of 0 means no frame has arrived since the reset, so a camera still starting up
    // is not reported as lost. A time-out of 0 or less turns the check off.
    if (!FConnected.load() || timeout <= 0 || last == 0)
        return false;
    const uint32_t elapsed = TickDiff(Clock().GetTickCount(), static_cast<uint32_t>(last));
    // The limit itself still passes: with a time-out of 5000, an elapsed 5000 ms is fine and 5001
    // is a loss.
    if (elapsed <= static_cast<uint32_t>(timeout))
        return false;
    OutputDebug(Format("帧超时: %d ms 未收到数据", static_cast<int>(elapsed)));
    return true;
}

void TDirectShowCamera::PostNotify(int message)
{
    if (!FNotifyWindow.load())
        return;
    QueueToUi([this, message] { WndProc(message); });
}

void TDirectShowCamera::WndProc(int message)
{
    if (message == NotifyDeviceLost)
        HandleDeviceLost();
    else if (message == NotifyReconnectTick)
        HandleReconnectTick();
}

// Unlike Stop, this keeps the restart parameters and the monitor thread, because the reconnect
// ticks that follow need both.
void TDirectShowCamera::HandleDeviceLost()
{
    // A running stop tears the camera down anyway.
    if (!FConnected.load() || FStopping.load())
        return;
    TAliveToken* token = FAlive;
    const std::string name = DeviceName();
    OutputDebug(Format("设备丢失: %s", name.c_str()));
    NotifyDeviceState(name, false);
    if (!token->Alive)
        return;
    FStopping = true;
    {
        std::lock_guard<std::recursive_mutex> lock(FLifecycleLock);
        ReleaseGraph();
        SetDeviceName("");
        FLastFrameReceivedTime = 0;
        FReconnecting = true;
        FReconnectCount = 0;
        // Only a stop may keep the flag it set.
        if (!FStopInProgress.load())
            FStopping = false;
    }
}

void TDirectShowCamera::HandleReconnectTick()
{
    if (FConnected.load()) {
        FReconnecting = false;
        return;
    }
    // FReconnecting stays set here, so the ticks go on and retries resume if reconnection is
    // enabled again.
    if (!FReconnectEnabled.load())
        return;
    {
        std::lock_guard<std::mutex> g(FRestartLock);
        if (FRestartDeviceName.empty()) {
            FReconnecting = false;
            return;
        }
    }
    const int32_t maxAttempts = FMaxReconnectAttempts.load();
    // A maximum of 0 or less means no limit. With 3, ticks that see a count of 0, 1 or 2 may
    // schedule an open, and one that sees 3 gives up.
    if (maxAttempts > 0 && FReconnectCount.load() >= maxAttempts) {
        OutputDebug("已达到最大重连次数，停止重连");
        FReconnecting = false;
        return;
    }
    if (ScheduleReconnect()) {
        // Counted only when an open was really scheduled, so ticks that pass during one slow open
        // use up no attempts.
        const int32_t n = FReconnectCount.fetch_add(1) + 1;
        OutputDebug(Format("已安排异步重连（第 %d 次），等待打开结果...", n));
    } else {
        OutputDebug("上一次重连打开仍在进行中，等待其出结果（不重复安排）");
    }
}

bool TDirectShowCamera::ScheduleReconnect()
{
    std::string name;
    int32_t w, h, fps;
    {
        // Copied so the lock is released before ScheduleOpen, which may block while it joins the
        // previous worker.
        std::lock_guard<std::mutex> g(FRestartLock);
        name = FRestartDeviceName;
        w = FRestartWidth;
        h = FRestartHeight;
        fps = FRestartTargetFPS;
    }
    if (name.empty())
        return false;
    try {
        return ScheduleOpen(name, w, h, fps, true);
    } catch (const std::exception& e) {
        OutputDebug(std::string("重连异常: ") + e.what());
        return false;
    }
}

void TDirectShowCamera::ClearRestartParams()
{
    std::lock_guard<std::mutex> g(FRestartLock);
    FRestartDeviceName.clear();
    FRestartWidth = FRestartHeight = FRestartTargetFPS = 0;
}

} // namespace orvel
