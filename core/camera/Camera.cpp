// The component's face: construction and destruction of its pieces, Start and Stop, the
// delayed stop, the open result and the events on the UI thread, and the properties.
#include "core/camera/Camera.h"

#include "core/camera/DelayedStop.h"
#include "core/camera/Reconnection.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Paths.h"

namespace orvel {

TCamera::TCamera(TCameraServices services)
    : FFrames(FPoster, *this, FStopping)
{
    CheckUiThread("TCamera::TCamera");
    if (!services.Backend)
        services.Backend = CaptureBackendPtr();
    FSession = std::make_unique<TCameraSession>(FFrames, static_cast<ISessionHost&>(*this), FStopping,
                                                std::move(services.Backend));
    FReconnection = std::make_unique<TCameraReconnection>(
        *FSession, FFrames, FPoster, [this](const std::string& name, bool connected) { NotifyDeviceState(name, connected); });
    FFrames.SetSwScaleDLLPath(ExecutableDir() + "LibAV/" ORVEL_SWSCALE_SONAME);
    FDelayed = std::make_unique<TDelayedStop>([this] { Stop(); });
}

TCamera::~TCamera()
{
    {
        std::lock_guard<std::mutex> g(FEventLock);
        FOnOpened = nullptr; // an open still under way reports to nobody
    }
    // From here on no queued call of this component runs, and none is running.
    FPoster.Revoke();
    // The delayed-stop thread ends, with a Stop it may be running.
    FDelayed->Quit();
    // FDelayed still exists after Quit, because Stop begins by cancelling through it.
    Stop();
    // Stop cancelled any open: the worker only unwinds.
    FSession->JoinOpenWorker();
    {
        // Stop returns early when another thread's stop is under way, so the teardown is repeated
        // here under the session lock before the pieces are destroyed.
        auto lock = FSession->Hold();
        FReconnection->StopMonitor();
        FSession->ReleaseDevice();
    }
    // Comes last, after the device that feeds the frame conversions has been released.
    FFrames.UnloadScaler();
}

std::vector<std::string> TCamera::EnumDevices() { return FSession->EnumDevices(); }

TCameraFormatArray TCamera::EnumFormats(const std::string& deviceName) { return FSession->EnumFormats(deviceName); }

// Returns as soon as the open is scheduled. The result travels through OpenFinished and the poster
// to CompleteOpen, which calls OnOpened.
bool TCamera::Start(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS)
{
    CheckUiThread("TCamera::Start");
    return FSession->ScheduleOpen(deviceName, width, height, targetFPS, false);
}

bool TCamera::StartByFormat(const std::string& deviceName, int32_t formatIndex, int32_t targetFPS,
                                      bool skipFPSVerify)
{
    return FSession->StartByFormat(deviceName, formatIndex, targetFPS, skipFPSVerify);
}

bool TCamera::Opening() const { return FSession->Opening(); }

bool TCamera::AwaitOpen(int32_t ms, TCameraOpenResult& failure)
{
    FSession->AwaitOpen(ms, failure);
    if (Connected()) {
        failure = {};
        return true;
    }
    return false;
}

bool TCamera::AwaitOpen(int32_t ms, std::string& error)
{
    TCameraOpenResult failure;
    const bool open = AwaitOpen(ms, failure);
    error = failure.Message;
    return open;
}

bool TCamera::Reconnecting() const { return FReconnection->Reconnecting(); }

// Does the whole teardown under the session lock, one stop at a time. A caller that finds another
// stop under way returns at once, so the camera may still be closing when it gets control back.
void TCamera::Stop()
{
    // Without this a stop armed earlier could fire later and close a camera that has been started
    // again since.
    CancelDelayedStop();
    if (!FSession->BeginStop())
        return; // another stop is under way and will finish the job
    // Ends the stop on every way out, an exception included; BeginStop would otherwise have no
    // matching EndStop. Being declared before the session lock, it is destroyed after it, so
    // EndStop runs with that lock released.
    struct TDone {
        TCameraSession& S;
        ~TDone() { S.EndStop(); }
    } done{*FSession};
    auto lock = FSession->Hold();
    FStopping = true; // a loss teardown that held the lock clears it on its way out
    // A stop drops the frame handler, so the owner must call SetOnFrame again for the next start.
    // From here WantsFrames and DeliverFrame answer false. The unchecked setter is used because
    // Stop may run on any thread.
    SetOnFrameAnyThread(nullptr);
    // The preview in flight goes back to the pool; on the UI thread its hand-over runs here.
    FFrames.AwaitPreviewInFlight(500);
    // The monitor ends before the device is released, so that the end of the frames is not taken
    // for a lost camera.
    FReconnection->StopMonitor();
    FSession->ReleaseDevice();
    FSession->MarkStopped();
    FFrames.Reset();
    FReconnection->Reset();
}

// Zero or less stops on the calling thread before returning; a positive time only arms the timer,
// and the stop then runs on another thread.
void TCamera::DelayedStop(int32_t ms)
{
    if (ms <= 0) {
        Stop();
        return;
    }
    FDelayed->Arm(ms);
}

void TCamera::CancelDelayedStop() { FDelayed->Cancel(); }

bool TCamera::DelayedStopPending() { return FDelayed->Pending(); }

bool TCamera::GetYUVFrame(std::vector<uint8_t>& buffer, TYUVFrame& frame) { return FFrames.GetYUVFrame(buffer, frame); }

void TCamera::ReleaseFrame(TBitmap* bitmap)
{
    CheckUiThread("TCamera::ReleaseFrame");
    FFrames.ReleaseFrame(bitmap);
}

bool TCamera::ConsumeMotion() { return FFrames.ConsumeMotion(); }

// --- The pieces' calls to the face

void TCamera::FormatOpened(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS)
{
    FReconnection->Opened(deviceName, width, height, targetFPS);
}

void TCamera::CaptureLost(const std::string& reason) { FReconnection->CaptureLost(reason); }

void TCamera::OpenFinished(const std::string& deviceName, const TCameraOpenResult& result, bool isReconnect)
{
    try {
        FPoster.Post([this, deviceName, result, isReconnect] { CompleteOpen(deviceName, result, isReconnect); });
    } catch (const std::exception& e) {
        // No UI loop to deliver to (the program is shutting down): nothing to report to.
        OutputDebug(std::string("UI 线程不可用，通知已丢弃: ") + e.what());
    }
}

void TCamera::CompleteOpen(const std::string& deviceName, const TCameraOpenResult& result, bool isReconnect)
{
    CheckUiThread("TCamera::CompleteOpen");
    if (result.Ok()) {
        FReconnection->OpenSucceeded();
        if (isReconnect) {
            OutputDebug("设备重连成功！");
            NotifyDeviceState(DeviceName(), true);
            if (!TUiPoster::CallerAlive()) // the handler destroyed us
                return;
        }
    } else if (isReconnect) {
        FReconnection->ReconnectFailed(result.Message);
    }
    TCameraOpenResultEvent handler;
    {
        std::lock_guard<std::mutex> g(FEventLock);
        handler = FOnOpened;
    }
    if (handler)
        handler(this, deviceName, result);
}

void TCamera::NotifyDeviceState(const std::string& deviceName, bool connected)
{
    {
        // Saves a post when nobody listens. It decides nothing more, since the handler is looked
        // up again on delivery.
        std::lock_guard<std::mutex> g(FEventLock);
        if (!FOnDeviceState)
            return;
    }
    try {
        FPoster.Post([this, deviceName, connected] {
            TDeviceStateEvent handler;
            {
                // Read at delivery, not at posting: a handler replaced or cleared in between is
                // honoured.
                std::lock_guard<std::mutex> g(FEventLock);
                handler = FOnDeviceState;
            }
            if (handler)
                handler(this, deviceName, connected);
        });
    } catch (const std::exception& e) {
        OutputDebug(std::string("UI 线程不可用，通知已丢弃: ") + e.what());
    }
}

// The answer holds only for this moment. Stop can clear the handler right after it, which is why
// DeliverFrame checks again.
bool TCamera::WantsFrames()
{
    std::lock_guard<std::mutex> g(FEventLock);
    return static_cast<bool>(FOnFrame);
}

// True means the handler received the bitmap, which has to come back through ReleaseFrame; false
// means nobody took it and it stays with the caller. A copy of the handler taken just before Stop
// clears it still runs.
bool TCamera::DeliverFrame(TBitmap* bitmap)
{
    TCameraFrameEvent handler;
    {
        std::lock_guard<std::mutex> g(FEventLock);
        handler = FOnFrame;
    }
    if (!handler)
        return false;
    handler(this, bitmap);
    return true;
}

// --- Properties

bool TCamera::Connected() const { return FSession->Connected(); }
std::string TCamera::DeviceName() const { return FSession->DeviceName(); }
int32_t TCamera::Width() const { return FSession->Width(); }
int32_t TCamera::Height() const { return FSession->Height(); }
int32_t TCamera::SelectedFormatIndex() const { return FSession->SelectedFormatIndex(); }
int32_t TCamera::TargetFPS() const { return FSession->TargetFPS.load(); }
// The numeric options here are atomics in the pieces, so these setters need no lock and work from
// any thread. Values are stored as given, without a range check.
void TCamera::SetTargetFPS(int32_t v) { FSession->TargetFPS = v; }
bool TCamera::ReconnectEnabled() const { return FReconnection->ReconnectEnabled.load(); }
void TCamera::SetReconnectEnabled(bool v) { FReconnection->ReconnectEnabled = v; }
int32_t TCamera::ReconnectDelay() const { return FReconnection->ReconnectDelay.load(); }
void TCamera::SetReconnectDelay(int32_t v) { FReconnection->ReconnectDelay = v; }
int32_t TCamera::MaxReconnectAttempts() const { return FReconnection->MaxReconnectAttempts.load(); }
void TCamera::SetMaxReconnectAttempts(int32_t v) { FReconnection->MaxReconnectAttempts = v; }
int32_t TCamera::FrameTimeout() const { return FReconnection->FrameTimeout.load(); }
void TCamera::SetFrameTimeout(int32_t v) { FReconnection->FrameTimeout = v; }
int32_t TCamera::ReconnectCount() const { return FReconnection->ReconnectCount(); }
int32_t TCamera::OpenFrameTimeout() const { return FSession->OpenFrameTimeout.load(); }
void TCamera::SetOpenFrameTimeout(int32_t v) { FSession->OpenFrameTimeout = v; }
int32_t TCamera::OpenRetryRounds() const { return FSession->OpenRetryRounds.load(); }
void TCamera::SetOpenRetryRounds(int32_t v) { FSession->OpenRetryRounds = v; }
int32_t TCamera::OpenRetryDelay() const { return FSession->OpenRetryDelay.load(); }
void TCamera::SetOpenRetryDelay(int32_t v) { FSession->OpenRetryDelay = v; }
int32_t TCamera::MinReopenInterval() const { return FSession->MinReopenInterval.load(); }
void TCamera::SetMinReopenInterval(int32_t v) { FSession->MinReopenInterval = v; }
double TCamera::MinAcceptFPS() const { return FSession->MinAcceptFPS.load(); }
void TCamera::SetMinAcceptFPS(double v) { FSession->MinAcceptFPS = v; }
int32_t TCamera::VerifyDuration() const { return FSession->VerifyDuration.load(); }
void TCamera::SetVerifyDuration(int32_t v) { FSession->VerifyDuration = v; }

void TCamera::SetOnFrame(TCameraFrameEvent e)
{
    CheckUiThread("TCamera::SetOnFrame");
    SetOnFrameAnyThread(std::move(e));
}

void TCamera::SetOnFrameAnyThread(TCameraFrameEvent e)
{
    std::lock_guard<std::mutex> g(FEventLock);
    FOnFrame = std::move(e);
}

// Shared by the setters that are confined to the UI thread; caller names the setter for the thread
// check. The lock is still needed there, because other threads read the handlers, as
// NotifyDeviceState does.
template <class TEvent>
void TCamera::SetHandler(TEvent& slot, TEvent e, const char* caller)
{
    CheckUiThread(caller);
    std::lock_guard<std::mutex> g(FEventLock);
    slot = std::move(e);
}

void TCamera::SetOnDeviceState(TDeviceStateEvent e) { SetHandler(FOnDeviceState, std::move(e), "TCamera::SetOnDeviceState"); }

void TCamera::SetOnOpened(TCameraOpenResultEvent e) { SetHandler(FOnOpened, std::move(e), "TCamera::SetOnOpened"); }

std::string TCamera::SwScaleDLLPath() const { return FFrames.SwScaleDLLPath(); }

void TCamera::SetSwScaleDLLPath(const std::string& path) { FFrames.SetSwScaleDLLPath(path); }

void TCamera::SetMonitorTimings(const TCameraMonitorTimings& t) { FReconnection->SetMonitorTimings(t); }

} // namespace orvel
