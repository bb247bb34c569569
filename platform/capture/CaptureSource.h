// A capture backend is a device list plus one ICaptureSource per bound device. Everything
// the camera logic walks through (monikers, property bags, the device filter, its pin and
// stream configuration) is made here, once, for every backend.
//
// How a backend uses it
//   HRESULT TMyBackend::CreateClassEnumerator(const TGuid& category, std::shared_ptr<IEnumMoniker>& e)
//   {
//       std::vector<TCaptureDeviceEntry> devices;
//       for (each device of the category)
//           devices.push_back({{{"FriendlyName", name}, {"DevicePath", path}},
//                              [=](TCaptureBinding& b) {       // at BindToFilter
//                                  b.Formats = ...;              // the output pin's media types
//                                  b.Source = std::make_shared<TMySource>(...);
//                                  return S_OK;                  // a failure: the moniker does not bind
//                              }});
//       return MakeDeviceEnumerator(std::move(devices), e);
//   }
// The source only streams: it is told which format index to deliver and gets a sink for
// the frames. Matching a SetFormat type to an index, the current format, the pins and the
// stream configuration belong to the generic filter (TCaptureSourceFilter).
//
// Threads: the filter's calls come from the thread that drives the graph; the sink is
// called on the device's streaming thread (or, for frames a test pushes by hand, on the
// pushing thread), never after StopStreaming has returned.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture/Capture.h"

namespace orvel {

// The backend side of one bound device.
class ICaptureSource {
public:
    virtual ~ICaptureSource() = default;
    using TFrameSink = std::function<void(const uint8_t* data, size_t len, double sampleTime)>;

    // SetFormat found its type at `index` of the formats; the device may still refuse it.
    virtual HRESULT SelectFormat(int index);
    // Whether the device's output can be rendered for this pin category (nullptr: any).
    virtual HRESULT CheckRender(const TGuid* category);
    // Whether a sample grabber in the same graph may ask for this type.
    virtual HRESULT CheckGrabberType(const TMediaType& requested);
    // Starts delivering frames of format `formatIndex` (always a valid index) to the sink.
    virtual HRESULT StartStreaming(int formatIndex, TFrameSink sink) = 0;
    // Stops the streaming thread; no sink call runs after this returns. Also called when
    // nothing streams.
    virtual void StopStreaming() = 0;
};

// The pins a device filter shows.
enum class TCapturePins {
    Output,         // one output pin with a stream configuration: the usual device
    OutputNoConfig, // one output pin without a stream configuration
    InputOnly,      // one input pin (no stream configuration), no output
    None,           // no pins at all
};

// What binding a device gives the filter.
struct TCaptureBinding {
    std::vector<TMediaType> Formats; // the pin's media types, in order; position = format index
    TCapturePins Pins = TCapturePins::Output;
    std::shared_ptr<ICaptureSource> Source;
};

// One listed device: the values its property bag reads ("FriendlyName" and whatever else
// the backend knows, e.g. "DevicePath") and how to bind it.
struct TCaptureDeviceEntry {
    std::map<std::string, std::string> Properties;
    std::function<HRESULT(TCaptureBinding& binding)> Bind;
};

// The enumerator over `devices` in their order: S_OK, or S_FALSE and no enumerator when
// the list is empty.
HRESULT MakeDeviceEnumerator(std::vector<TCaptureDeviceEntry> devices, std::shared_ptr<IEnumMoniker>& e);

// The device filter of every backend. The graph reaches the source through it.
class TCaptureSourceFilter final : public IBaseFilter, public std::enable_shared_from_this<TCaptureSourceFilter> {
public:
    explicit TCaptureSourceFilter(TCaptureBinding binding);
    ~TCaptureSourceFilter() override;
    TCaptureSourceFilter(const TCaptureSourceFilter&) = delete;
    TCaptureSourceFilter& operator=(const TCaptureSourceFilter&) = delete;

    HRESULT EnumPins(std::vector<std::shared_ptr<IPin>>& pins) override;
    void JoinFilterGraph(IFilterGraph*, const std::string&) override {}

    const std::vector<TMediaType>& Formats() const { return FFormats; }
    // The stream configuration's SetFormat: the type must be one of the formats, and the
    // source must take it.
    HRESULT SetFormat(const TMediaType& mt);
    // The format delivered now: the last one set, else the first; empty without formats.
    TMediaType CurrentFormat();

    HRESULT CheckRender(const TGuid* category);
    HRESULT CheckGrabberType(const TMediaType& requested);
    HRESULT StartStreaming(ICaptureSource::TFrameSink sink);
    void StopStreaming();

private:
    int CurrentIndex();

    const std::vector<TMediaType> FFormats;
    const TCapturePins FPins;
    const std::shared_ptr<ICaptureSource> FSource;
    std::mutex FLock;
    int FCurrent = 0;
};

} // namespace orvel
