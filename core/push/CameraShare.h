// The camera component's running capture offered to the push: one open per camera. The
// overlay's camera is published under its device path from the moment it starts opening;
// a camera push of that device waits for that open and subscribes to its frames instead of
// opening the device a second time (which a UVC driver refuses as busy).
//
// The camera lives as long as its owner or a subscribed push holds it: the owner lets go
// with Release (the overlay closing), and whoever is last stops the camera. The camera
// itself is freed on the UI thread.
//
// Created by: the camera's owner on the UI thread. Subscribe/Unsubscribe: any thread.
#pragma once

#include "core/camera/Camera.h"
#include "platform/encoder/FFInputShared.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvel {

class TCameraShare final : public IFFRunningCamera {
public:
    // A camera whose last reference, wherever it goes, is freed on the UI thread.
    static std::shared_ptr<TCamera> MakeCamera();

    explicit TCameraShare(std::shared_ptr<TCamera> camera) : FCamera(std::move(camera)) {}

    // Publishes `share` under the path of the device the camera opens (UI thread, as its
    // open starts); replaces what was published under that path. The name goes into
    // messages.
    static void Publish(const std::shared_ptr<TCameraShare>& share, const TCaptureDeviceInfo& device);
    // No longer offered (UI thread): the owner's open failed and nothing retries it, so a
    // push may open the device itself.
    void Withdraw();
    // The owner lets go (UI thread): the camera stops now unless a push still takes its
    // frames, then when that push unsubscribes. The handlers that reach the owner are
    // cleared first.
    void Release();
    // An owner again: the published camera of that path when its owner had let go while
    // a push kept it running (an overlay opened again during that push joins it); null
    // otherwise. UI thread.
    static std::shared_ptr<TCameraShare> Reclaim(const std::string& path);

    // The push's opener (TFFCameraOpener), on the UI thread: makes the camera component and
    // publishes it at once; AwaitRunning, on the push's worker, then opens it on the plan's
    // format (size, pixel format, the best rate of those), without
    // an owner, so the push's end stops it unless an overlay joined meanwhile. UI thread.
    static std::shared_ptr<IFFRunningCamera> OpenForPush(const TPushVideoSource& source, std::string& error);

    bool AwaitRunning(TFFCameraFailure& failure) override;
    int Subscribe(TFFCameraSink sink) override;
    void Unsubscribe(int id) override;
    TCaptureFormat Format() const override { return FCamera->CurrentFormat(); }

    const std::shared_ptr<TCamera>& Camera() const { return FCamera; }
    int Subscribers() const;

private:
    const std::shared_ptr<TCamera> FCamera;
    mutable std::mutex FLock; // a leaf: the camera is called outside it
    std::string PublishedPath() const;
    bool StartForPush(const TPushVideoSource& source, TFFCameraFailure& failure);

    std::string FName;        // as published: the device's name and path
    std::string FPath;
    int FSubscribers = 0;
    bool FReleased = false;
    std::optional<TPushVideoSource> FPendingPush; // the push's open, still to do
};

} // namespace orvel
