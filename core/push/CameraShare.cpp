#include "core/push/CameraShare.h"

#include "platform/base/Dispatcher.h"

#include <cmath>

namespace orvel {

std::shared_ptr<TCamera> TCameraShare::MakeCamera()
{
    // A push thread may hold the last reference; the camera's teardown belongs to the UI
    // thread (its poster, its handlers).
    return std::shared_ptr<TCamera>(new TCamera, [](TCamera* c) {
        if (UiDispatcher().IsUiThread())
            delete c;
        else
            UiDispatcher().Queue([c] { delete c; });
    });
}

void TCameraShare::Publish(const std::shared_ptr<TCameraShare>& share, const TCaptureDeviceInfo& device)
{
    if (device.Path.empty())
        return;
    {
        std::lock_guard<std::mutex> g(share->FLock);
        share->FName = device.Name;
        share->FPath = device.Path;
    }
    PublishRunningCamera(device.Path, share);
}

std::string TCameraShare::PublishedPath() const
{
    std::lock_guard<std::mutex> g(FLock);
    return FPath;
}

void TCameraShare::Withdraw() { WithdrawRunningCamera(PublishedPath(), this); }

bool TCameraShare::AwaitRunning(TFFCameraFailure& failure)
{
    std::string name;
    std::optional<TPushVideoSource> pending;
    {
        std::lock_guard<std::mutex> g(FLock);
        name = FName;
        pending.swap(FPendingPush);
    }
    if (pending && !StartForPush(*pending, failure)) {
        Withdraw();
        return false;
    }
    // As long as the push's own open would wait: the first frame, then the rate check.
    const int32_t bound = FCamera->OpenFrameTimeout() + FCamera->VerifyDuration();
    TCameraOpenResult failed;
    if (FCamera->AwaitOpen(bound, failed))
        return true;
    // The holder's open found the device held by another program: so does the push.
    failure.Busy = failed.Reason == TCameraErrc::DeviceBusy;
    if (FCamera->Opening())
        failure.Message = "The camera [" + name + "] is still opening";
    else if (!failed.Message.empty())
        failure.Message = "Could not start the camera [" + name + "]: " + failed.Message;
    else
        failure.Message = "The camera [" + name + "] delivers no pictures now";
    return false;
}

void TCameraShare::Release()
{
    bool keep;
    std::string name;
    {
        std::lock_guard<std::mutex> g(FLock);
        if (FReleased)
            return;
        FReleased = true;
        keep = FSubscribers > 0;
        name = FPath;
    }
    // The owner's handlers go; a preview still coming is only handed back.
    FCamera->SetOnFrame([](TCamera* sender, TBitmap* bitmap) { sender->ReleaseFrame(bitmap); });
    FCamera->SetOnOpened(nullptr);
    FCamera->SetOnDeviceState(nullptr);
    if (keep)
        return;
    WithdrawRunningCamera(name, this);
    FCamera->Stop();
}

std::shared_ptr<TCameraShare> TCameraShare::Reclaim(const std::string& path)
{
    auto share = std::dynamic_pointer_cast<TCameraShare>(FindRunningCamera(path));
    if (!share)
        return nullptr;
    std::lock_guard<std::mutex> g(share->FLock);
    // Not released: it has its owner. No subscriber: it is stopping, or stopped (unless a
    // push has it and opens it now: the overlay joins that open).
    if (!share->FReleased || (share->FSubscribers == 0 && !share->FPendingPush))
        return nullptr;
    share->FReleased = false;
    return share;
}

std::shared_ptr<IFFRunningCamera> TCameraShare::OpenForPush(const TPushVideoSource& source, std::string&)
{
    // The component belongs to the UI thread; its open runs on the push's worker.
    std::shared_ptr<TCamera> camera = MakeCamera();
    // The push reads the device's frames itself: no YUV copy for it.
    camera->SetYUVOutputEnabled(false);
    auto share = std::make_shared<TCameraShare>(camera);
    share->FReleased = true; // the push alone holds it
    share->FPendingPush = source;
    Publish(share, {source.DeviceName, source.DevicePath, TCaptureKind::Video});
    return share;
}

bool TCameraShare::StartForPush(const TPushVideoSource& source, TFFCameraFailure& failure)
{
    const int w = source.Width, h = source.Height;
    const double fps = source.Rate.Known() ? source.Rate.Value() : 30.0;
    const std::string& name = source.DeviceName;
    // The push's own choice (its size and layout), at the best rate the camera offers
    // for it; the camera's largest format when the push names no size.
    int index = -1;
    double best = -1;
    int64_t bestArea = -1;
    for (const TCameraFormat& f : FCamera->EnumFormats(source.DevicePath)) {
        if (w > 0 && (f.Width != w || f.Height != h))
            continue;
        if (source.PixelFormat != 0 && f.PixelFormat != source.PixelFormat)
            continue;
        const int64_t area = int64_t(f.Width) * f.Height;
        if (area > bestArea || (area == bestArea && f.FrameRate > best)) {
            index = f.FormatIndex;
            best = f.FrameRate;
            bestArea = area;
        }
    }
    if (index < 0) {
        failure.Message = "The camera [" + name + "] has no format for this push (" + std::to_string(w) + "x" +
                std::to_string(h) + " " + FourCCText(source.PixelFormat) + ")";
        return false;
    }
    try {
        FCamera->StartByFormat(source.DevicePath, index, static_cast<int32_t>(std::lround(fps)), true);
    } catch (const ECameraError& e) {
        // One format, once: a camera held by another program is reported at once.
        failure.Busy = e.Code() == TCameraErrc::DeviceBusy;
        failure.Message = "Could not start the camera [" + name + "]: " + e.what();
        return false;
    } catch (const std::exception& e) {
        failure.Message = "Could not start the camera [" + name + "]: " + e.what();
        return false;
    }
    return true;
}

int TCameraShare::Subscribe(TFFCameraSink sink)
{
    {
        std::lock_guard<std::mutex> g(FLock);
        ++FSubscribers;
    }
    return FCamera->SubscribeFrames(std::move(sink));
}

void TCameraShare::Unsubscribe(int id)
{
    FCamera->UnsubscribeFrames(id);
    std::string name;
    {
        std::lock_guard<std::mutex> g(FLock);
        --FSubscribers;
        if (!FReleased || FSubscribers > 0)
            return;
        name = FPath;
    }
    // The owner went while the push ran: the push was the last to use the camera.
    WithdrawRunningCamera(name, this);
    FCamera->Stop();
}

int TCameraShare::Subscribers() const
{
    std::lock_guard<std::mutex> g(FLock);
    return FSubscribers;
}

} // namespace orvel
