// Cameras this program already captures, for the push's camera input: a camera streams to
// one consumer only (UVC drivers refuse a second stream as busy), so a push of a camera
// that the overlay (or anything else here) runs joins that capture instead of opening
// the device a second time.
//
// The holder publishes its running camera under the device's path (two cameras may share a
// name) and withdraws it when it lets go; the push input keeps the camera alive through its
// shared pointer while it is subscribed. Any thread.
#pragma once

#include "platform/encoder/PushPlan.h"

#include "platform/capture/CaptureTypes.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace orvel {

// Every frame in the device's own layout, on the device's thread; copy what is kept.
using TFFCameraSink = std::function<void(const TCaptureFormat& format, const TCaptureFrame& frame)>;

// Why a camera could not be joined. Busy: another program streams the device, the one
// failure the user can act on, so the push's end says so by its kind.
struct TFFCameraFailure {
    bool Busy = false;
    std::string Message;
};

class IFFRunningCamera {
public:
    virtual ~IFFRunningCamera() = default;
    // Before the push subscribes: a camera published while it still opens is waited for
    // (bounded by what the push's own open of the device would wait). False with the reason
    // when it does not run then; the push then fails as its own open would have, without
    // opening the device behind its holder's back.
    virtual bool AwaitRunning(TFFCameraFailure& failure) = 0;
    // Ids start at 1; Unsubscribe returns once no call of that sink runs any more.
    virtual int Subscribe(TFFCameraSink sink) = 0;
    virtual void Unsubscribe(int id) = 0;
    // What the capture delivers now (width 0 while it is not running).
    virtual TCaptureFormat Format() const = 0;
};

// A later publication under the same path replaces the earlier one.
void PublishRunningCamera(const std::string& path, std::shared_ptr<IFFRunningCamera> camera);
// Withdraws `camera` only if it is still the one published under the path.
void WithdrawRunningCamera(const std::string& path, const IFFRunningCamera* camera);
std::shared_ptr<IFFRunningCamera> FindRunningCamera(const std::string& path);

// Starts the program's own capture of a V4L2 camera that nothing here runs yet, for a
// push, so that an overlay opened during the push can join it, in the plan's size, pixel
// format and rate. Null with an error when the camera cannot be started. Installed by the program; without one, the
// push opens the device itself. Called on the thread that adds the push (the UI thread).
using TFFCameraOpener =
    std::function<std::shared_ptr<IFFRunningCamera>(const TPushVideoSource& camera, std::string& error)>;
void SetRunningCameraOpener(TFFCameraOpener opener);
TFFCameraOpener RunningCameraOpener();

} // namespace orvel
