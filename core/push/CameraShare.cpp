#include "core/push/CameraShare.h"

#include "platform/base/Dispatcher.h"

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

void TCameraShare::Publish(const std::shared_ptr<TCameraShare>& share)
{
    const std::string name = share->FCamera->DeviceName();
    if (name.empty())
        return;
    {
        std::lock_guard<std::mutex> g(share->FLock);
        share->FName = name;
    }
    PublishRunningCamera(name, share);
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
        name = FName;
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

std::shared_ptr<TCameraShare> TCameraShare::Reclaim(const std::string& name)
{
    auto share = std::dynamic_pointer_cast<TCameraShare>(FindRunningCamera(name));
    if (!share)
        return nullptr;
    std::lock_guard<std::mutex> g(share->FLock);
    // Not released: it has its owner. No subscriber: it is stopping, or stopped.
    if (!share->FReleased || share->FSubscribers == 0)
        return nullptr;
    share->FReleased = false;
    return share;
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
        name = FName;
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
