// The backend side of a capture device filter: what the generic graph (CaptureGraph.cpp)
// asks of a device filter besides IBaseFilter. Backends implement it next to IBaseFilter
// on their device filter class; the camera logic never sees it.
//
// Threads: the Check* calls and Start/StopStreaming come from the thread that drives the
// graph; the sink is called on the device's streaming thread (or, for frames a test pushes
// by hand, on the pushing thread), never after StopStreaming has returned.
#pragma once

#include <functional>

#include "platform/capture/Capture.h"

namespace orvel {

class ICaptureSource {
public:
    virtual ~ICaptureSource() = default;
    using TFrameSink = std::function<void(const uint8_t* data, size_t len, double sampleTime)>;

    // Whether the device's output can be rendered for this pin category (nullptr: any).
    virtual HRESULT CheckRender(const TGuid* category) = 0;
    // Whether a sample grabber in the same graph may ask for this type.
    virtual HRESULT CheckGrabberType(const TMediaType& requested) = 0;
    // The format the device delivers now (the last SetFormat, else its first format).
    virtual TMediaType CurrentFormat() = 0;
    virtual HRESULT StartStreaming(TFrameSink sink) = 0;
    // Stops the streaming thread; no sink call runs after this returns.
    virtual void StopStreaming() = 0;
};

} // namespace orvel
