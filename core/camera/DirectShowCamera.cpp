// The component's face: construction and destruction of its pieces, Start and Stop, the
// delayed stop, the open result and the events on the UI thread, and the properties.
#include "core/camera/DirectShowCamera.h"

#include "core/camera/DelayedStop.h"
#include "core/camera/Reconnection.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Paths.h"

namespace orvel {

TDirectShowCamera::TDirectShowCamera()
    : FFrames(FPoster, *this, FStopping)
{
    CheckUiThread("TDirectShowCamera::TDirectShowCamera");
    // The reconnection object takes a reference to the session, so the session has to be built
    // first.
    FSession = std::make_unique<TCameraSession>(FFrames, static_cast<ISessionHost&>(*this), FStopping);
    FReconnection = std::make_unique<TCameraReconnection>(
        *FSession, FFrames, FPoster, [this](const std::string& name, bool connected) { NotifyDeviceState(name, connected); });
    FFrames.SetSwScaleDLLPath(ExecutableDir() + "LibAV/" ORVEL_SWSCALE_SONAME);
    // Built last: its thread starts at once, and the Stop it calls uses both the session and the
    // reconnection object.
    FDelayed = std::make_unique<TDelayedStop>([this] { Stop(); });
}

TDirectShowCamera::~TDirectShowCamera()
{
    {
        std::lock_guard<std::mutex> g(FEventLock);
        FOnOpened = nullptr; // an open still under way reports to nobody
    }
    // From here on no queued call of this component runs, and none is running.
    FPoster.Revoke();
    // The delayed-stop thread ends, with a Stop it may be running.
    FDelayed->Quit();
    Stop();
    // Stop cancelled any open: the worker only unwinds.
    FSession->JoinOpenWorker();
    {
        // Stop returns early when another stop is already under way, so the monitor and graph are
        // released again here, under the session lock.
        auto lock = FSession->Hold();
        FReconnection->StopMonitor();
        FSession->ReleaseGraph();
    }
    // Comes after the graph is released, when no stream is left to convert frames with the scaler.
    FFrames.UnloadScaler();
}

std::vector<std::string> TDirectShowCamera::EnumDevices() { return FSession->EnumDevices(); }

TCameraFormatArray TDirectShowCamera::EnumFormats(const std::string& deviceName) { return FSession->EnumFormats(deviceName); }

// True means only that the open was scheduled; success or failure arrives later through
// CompleteOpen on the UI thread.
bool TDirectShowCamera::Start(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS)
{
    CheckUiThread("TDirectShowCamera::Start");
    return FSession->ScheduleOpen(deviceName, width, height, targetFPS, false);
}

bool TDirectShowCamera::StartByFormat(const std::string& deviceName, int32_t formatIndex, int32_t targetFPS,
                                      bool skipFPSVerify)
{
    return FSession->StartByFormat(deviceName, formatIndex, targetFPS, skipFPSVerify);
}

bool TDirectShowCamera::Opening() const { return FSession->Opening(); }

// Closes in a fixed order: no new previews, the one in flight returned, monitor ended, graph
// released, then state cleared. It may run on any thread, including the delayed-stop thread.
void TDirectShowCamera::Stop()
{
    // Otherwise a deadline still pending could later close a camera opened after this stop.
    CancelDelayedStop();
    if (!FSession->BeginStop())
        return; // another stop is under way and will finish the job
    // Ends the stop on every way out, exceptions included. It is declared before the lock and so
    // destroyed after it: the session lock is free again when EndStop runs.
    struct TDone {
        TCameraSession& S;
        ~TDone() { S.EndStop(); }
    } done{*FSession};
    auto lock = FSession->Hold();
    FStopping = true; // a loss teardown that held the lock clears it on its way out
    // Cleared before the wait, so later previews find no handler. The owner has to set OnFrame
    // again before the next open if it wants previews.
    SetOnFrameAnyThread(nullptr);
    // The preview in flight goes back to the pool; on the UI thread its hand-over runs here.
    FFrames.AwaitPreviewInFlight(500);
    // The monitor ends before the graph does, so it cannot take the silence of a closing camera
    // for a loss. Joining it under the session lock cannot deadlock, because the monitor thread
    // never takes that lock.
    FReconnection->StopMonitor();
    FSession->ReleaseGraph();
    FSession->MarkStopped();
    FFrames.Reset();
    FReconnection->Reset();
}

void TDirectShowCamera::DelayedStop(int32_t ms)
{
    // Zero or less stops on the calling thread before returning; Arm expects a positive time.
    if (ms <= 0) {
        Stop();
        return;
    }
    // The newest call wins even if it is earlier: 5000 and then, at once, 1000 stops after about
    // one second.
    FDelayed->Arm(ms);
}

void TDirectShowCamera::CancelDelayedStop() { FDelayed->Cancel(); }

bool TDirectShowCamera::DelayedStopPending() { return FDelayed->Pending(); }

bool TDirectShowCamera::GetYUVFrame(std::vector<uint8_t>& buffer, TYUVFrame& frame) { return FFrames.GetYUVFrame(buffer, frame); }

void TDirectShowCamera::ReleaseFrame(TBitmap* bitmap)
{
    CheckUiThread("TDirectShowCamera::ReleaseFrame");
    FFrames.ReleaseFrame(bitmap);
}

bool TDirectShowCamera::ConsumeMotion() { return FFrames.ConsumeMotion(); }

// --- The pieces' calls to the face

void TDirectShowCamera::FormatOpened(const std::string& deviceName, int32_t width, int32_t height, int32_t targetFPS)
{
    FReconnection->Opened(deviceName, width, height, targetFPS);
}

void TDirectShowCamera::OpenFinished(const std::string& deviceName, bool ok, const std::string& err, bool isReconnect)
{
    try {
        // The lambda holds copies, because the references may be gone by the time the UI thread
        // runs it.
        FPoster.Post([this, deviceName, ok, err, isReconnect] { CompleteOpen(deviceName, ok, err, isReconnect); });
    } catch (const std::exception& e) {
        // No UI loop to deliver to (the program is shutting down): nothing to report to.
        OutputDebug(std::string("UI 线程不可用，通知已丢弃: ") + e.what());
    }
}

// The reconnection state is brought up to date before any handler runs, so a handler that queries
// the component or starts a new open meets the settled state.
void TDirectShowCamera::CompleteOpen(const std::string& deviceName, bool ok, const std::string& err, bool isReconnect)
{
    CheckUiThread("TDirectShowCamera::CompleteOpen");
    if (ok) {
        FReconnection->OpenSucceeded();
        if (isReconnect) {
            OutputDebug("设备重连成功！");
            // The device-state handler can run inside this call, hence the check that follows:
            // once the component is destroyed, no member may be touched.
            NotifyDeviceState(DeviceName(), true);
            if (!TUiPoster::CallerAlive()) // the handler destroyed us
                return;
        }
    } else if (isReconnect) {
        FReconnection->ReconnectFailed(err);
    }
    TCameraOpenResultEvent handler;
    {
        // Copied here and called outside the lock, which is not re-entrant: the handler may call
        // SetOnOpened. It may also destroy the component, so nothing follows the call.
        std::lock_guard<std::mutex> g(FEventLock);
        handler = FOnOpened;
    }
    if (handler)
        handler(this, deviceName, ok, err);
}

void TDirectShowCamera::NotifyDeviceState(const std::string& deviceName, bool connected)
{
    {
        // With no handler set, nothing is posted. The lambda looks again when it runs, so a
        // handler replaced in the meantime gets the event and a cleared one gets none.
        std::lock_guard<std::mutex> g(FEventLock);
        if (!FOnDeviceState)
            return;
    }
    try {
        FPoster.Post([this, deviceName, connected] {
            TDeviceStateEvent handler;
            {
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

// The answer holds only for the moment: the handler may be cleared before the frame arrives, so
// DeliverFrame checks again.
bool TDirectShowCamera::WantsFrames()
{
    std::lock_guard<std::mutex> g(FEventLock);
    return static_cast<bool>(FOnFrame);
}

// False means nobody took the bitmap and it stays with the caller. True means the handler had it,
// and it comes back through ReleaseFrame.
bool TDirectShowCamera::DeliverFrame(TBitmap* bitmap)
{
    TCameraFrameEvent handler;
    {
        std::lock_guard<std::mutex> g(FEventLock);
        handler = FOnFrame;
    }
    if (!handler)
        return false;
    // Called unlocked, so the handler may change events or call Stop, which takes FEventLock to
    // clear OnFrame.
    handler(this, bitmap);
    return true;
}

// --- Properties

bool TDirectShowCamera::Connected() const { return FSession->Connected(); }
std::string TDirectShowCamera::DeviceName() const { return FSession->DeviceName(); }
int32_t TDirectShowCamera::Width() const { return FSession->Width(); }
int32_t TDirectShowCamera::Height() const { return FSession->Height(); }
int32_t TDirectShowCamera::SelectedFormatIndex() const { return FSession->SelectedFormatIndex(); }
// The settings from here on are atomics kept in the session and reconnection objects, so they can
// be read without the session lock, even during a long open.
int32_t TDirectShowCamera::TargetFPS() const { return FSession->TargetFPS.load(); }
void TDirectShowCamera::SetTargetFPS(int32_t v) { FSession->TargetFPS = v; }
bool TDirectShowCamera::ReconnectEnabled() const { return FReconnection->ReconnectEnabled.load(); }
void TDirectShowCamera::SetReconnectEnabled(bool v) { FReconnection->ReconnectEnabled = v; }
int32_t TDirectShowCamera::ReconnectDelay() const { return FReconnection->ReconnectDelay.load(); }
void TDirectShowCamera::SetReconnectDelay(int32_t v) { FReconnection->ReconnectDelay = v; }
int32_t TDirectShowCamera::MaxReconnectAttempts() const { return FReconnection->MaxReconnectAttempts.load(); }
void TDirectShowCamera::SetMaxReconnectAttempts(int32_t v) { FReconnection->MaxReconnectAttempts = v; }
int32_t TDirectShowCamera::FrameTimeout() const { return FReconnection->FrameTimeout.load(); }
void TDirectShowCamera::SetFrameTimeout(int32_t v) { FReconnection->FrameTimeout = v; }
int32_t TDirectShowCamera::ReconnectCount() const { return FReconnection->ReconnectCount(); }
int32_t TDirectShowCamera::OpenFrameTimeout() const { return FSession->OpenFrameTimeout.load(); }
void TDirectShowCamera::SetOpenFrameTimeout(int32_t v) { FSession->OpenFrameTimeout = v; }
int32_t TDirectShowCamera::OpenRetryRounds() const { return FSession->OpenRetryRounds.load(); }
// Read when the rounds of an open begin; a change during the rounds counts from the next open.
void TDirectShowCamera::SetOpenRetryRounds(int32_t v) { FSession->OpenRetryRounds = v; }
int32_t TDirectShowCamera::OpenRetryDelay() const { return FSession->OpenRetryDelay.load(); }
// Read afresh at each pause between rounds, so a change can still affect an open under way.
void TDirectShowCamera::SetOpenRetryDelay(int32_t v) { FSession->OpenRetryDelay = v; }
int32_t TDirectShowCamera::MinReopenInterval() const { return FSession->MinReopenInterval.load(); }
void TDirectShowCamera::SetMinReopenInterval(int32_t v) { FSession->MinReopenInterval = v; }
double TDirectShowCamera::MinAcceptFPS() const { return FSession->MinAcceptFPS.load(); }
// Lasts until the next open by size and rate, which derives its own minimum from the target rate.
void TDirectShowCamera::SetMinAcceptFPS(double v) { FSession->MinAcceptFPS = v; }
int32_t TDirectShowCamera::VerifyDuration() const { return FSession->VerifyDuration.load(); }
void TDirectShowCamera::SetVerifyDuration(int32_t v) { FSession->VerifyDuration = v; }

void TDirectShowCamera::SetOnFrame(TCameraFrameEvent e)
{
    CheckUiThread("TDirectShowCamera::SetOnFrame");
    SetOnFrameAnyThread(std::move(e));
}

// Without the UI-thread check, because Stop clears the handler from whichever thread it runs on.
void TDirectShowCamera::SetOnFrameAnyThread(TCameraFrameEvent e)
{
    std::lock_guard<std::mutex> g(FEventLock);
    FOnFrame = std::move(e);
}

void TDirectShowCamera::SetOnDeviceState(TDeviceStateEvent e)
{
    CheckUiThread("TDirectShowCamera::SetOnDeviceState");
    std::lock_guard<std::mutex> g(FEventLock);
    FOnDeviceState = std::move(e);
}

// Also applies to an open already under way, since CompleteOpen reads the handler only when the
// result is delivered.
void TDirectShowCamera::SetOnOpened(TCameraOpenResultEvent e)
{
    CheckUiThread("TDirectShowCamera::SetOnOpened");
    std::lock_guard<std::mutex> g(FEventLock);
    FOnOpened = std::move(e);
}

std::string TDirectShowCamera::SwScaleDLLPath() const { return FFrames.SwScaleDLLPath(); }

void TDirectShowCamera::SetSwScaleDLLPath(const std::string& path) { FFrames.SetSwScaleDLLPath(path); }

// TDeviceMonitor copies its timings when it starts, so a monitor already running keeps its old
// pauses.
void TDirectShowCamera::SetMonitorTimings(const TCameraMonitorTimings& t) { FReconnection->SetMonitorTimings(t); }

} // namespace orvel
