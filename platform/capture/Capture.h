// Capture devices and capture graphs: the operations the camera component and the push
// job need, as small C++ interfaces held by std::shared_ptr.
//
// How to use it
//   auto& backend = CaptureBackend();                    // chosen in one place, see below
//   std::shared_ptr<IEnumMoniker> e;
//   if (backend.CreateClassEnumerator(CLSID_VideoInputDeviceCategory, e) == S_OK)
//       for (std::shared_ptr<IMoniker> m; e->Next(m) == S_OK;) {
//           std::shared_ptr<IPropertyBag> bag; std::string name;
//           if (Succeeded(m->BindToStorage(bag)) && Succeeded(bag->Read("FriendlyName", name))) ...
//           std::shared_ptr<IBaseFilter> filter; m->BindToFilter(filter);
//       }
// Devices come in enumeration order; names may repeat. CreateClassEnumerator returns
// S_FALSE and no enumerator when the category is empty. Audio inputs
// (CLSID_AudioInputDeviceCategory) enumerate the same way.
//   TPinList pins(filter);           // pins in the filter's order with their direction
//   TEnumMediaType types(pin);       // the pin's media types; position = format index
//   pin->QueryStreamConfig(cfg);     // E_NOINTERFACE when the pin has none
//   cfg->GetNumberOfCapabilities / GetStreamCaps(i, mt) / SetFormat(mt)
// A graph: CreateFilterGraph, CreateCaptureGraphBuilder (SetFiltergraph), AddFilter the
// device filter, a CreateSampleGrabber and a CreateNullRenderer; RenderStream(category,
// &MEDIATYPE_Video, device, nullptr, grabber) connects the device's output to the
// grabber, inserting a converter when the grabber asks for another layout (YUY2, MJPG and
// the rest arrive as bottom-up RGB24 rows padded to 4 bytes); RenderStream(nullptr,
// nullptr, grabber, nullptr, renderer) ends the chain; Run starts the device's streaming
// thread, which calls ISampleGrabberCB::BufferCB once per frame.
//
// Backend choice (CaptureBackend): a backend installed with SetCaptureBackend wins;
// otherwise, when the environment variable ORVEL_SIM_DEVICES names a file, the simulated
// backend described by that file (format in platform/capture/SimDevicesFile.h);
// otherwise the system backend (V4L2 video inputs; see V4l2Capture.h for what it
// offers). A backend is a device list plus a source per device: CaptureSource.h.
//
// Threads: enumeration and graph building run on the caller's thread; BufferCB runs on
// the device's streaming thread between Run and the end of Stop. Objects may be used
// from several threads, but one graph is driven by one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/CaptureTypes.h"

namespace orvel {

class IBaseFilter;

class IPropertyBag {
public:
    virtual ~IPropertyBag() = default;
    // "FriendlyName", "DevicePath" and whatever else the device describes.
    virtual HRESULT Read(const std::string& name, std::string& value) = 0;
};

class IMoniker {
public:
    virtual ~IMoniker() = default;
    virtual HRESULT BindToStorage(std::shared_ptr<IPropertyBag>& bag) = 0;
    virtual HRESULT BindToFilter(std::shared_ptr<IBaseFilter>& filter) = 0;
};

class IEnumMoniker {
public:
    virtual ~IEnumMoniker() = default;
    // S_OK with the next moniker; S_FALSE at the end.
    virtual HRESULT Next(std::shared_ptr<IMoniker>& moniker) = 0;
};

enum class TPinDirection { Input = 0, Output = 1 };

class IAMStreamConfig {
public:
    virtual ~IAMStreamConfig() = default;
    virtual HRESULT SetFormat(const TMediaType& mt) = 0;
    virtual HRESULT GetFormat(TMediaType& mt) = 0;
    virtual HRESULT GetNumberOfCapabilities(int& count) = 0;
    // The capability at index: its media type (same order as the pin's media types).
    virtual HRESULT GetStreamCaps(int index, TMediaType& mt) = 0;
};

class IPin {
public:
    virtual ~IPin() = default;
    virtual TPinDirection QueryDirection() = 0;
    virtual std::string Name() = 0;
    virtual HRESULT EnumMediaTypes(std::vector<TMediaType>& types) = 0;
    virtual HRESULT QueryStreamConfig(std::shared_ptr<IAMStreamConfig>& config) = 0;
};

class IFilterGraph;

class IBaseFilter {
public:
    virtual ~IBaseFilter() = default;
    virtual HRESULT EnumPins(std::vector<std::shared_ptr<IPin>>& pins) = 0;
    // The graph tells the filter when it joins (nullptr when it leaves).
    virtual void JoinFilterGraph(IFilterGraph* graph, const std::string& name) = 0;
};

class IMediaControl {
public:
    virtual ~IMediaControl() = default;
    virtual HRESULT Run() = 0;
    virtual HRESULT Stop() = 0;
    // state: 0 stopped, 1 paused, 2 running.
    virtual HRESULT GetState(int timeoutMs, int& state) = 0;
};

class IMediaEvent {
public:
    virtual ~IMediaEvent() = default;
};

class IFilterGraph {
public:
    virtual ~IFilterGraph() = default;
    virtual HRESULT AddFilter(const std::shared_ptr<IBaseFilter>& filter, const std::string& name) = 0;
    virtual HRESULT QueryMediaControl(std::shared_ptr<IMediaControl>& control) = 0;
    virtual HRESULT QueryMediaEvent(std::shared_ptr<IMediaEvent>& events) = 0;
};
using IGraphBuilder = IFilterGraph;

class ICaptureGraphBuilder2 {
public:
    virtual ~ICaptureGraphBuilder2() = default;
    virtual HRESULT SetFiltergraph(const std::shared_ptr<IGraphBuilder>& graph) = 0;
    // category: PIN_CATEGORY_PREVIEW / _CAPTURE or nullptr; mediaType: MEDIATYPE_Video or
    // nullptr; intermediate must be nullptr.
    virtual HRESULT RenderStream(const TGuid* category, const TGuid* mediaType, const std::shared_ptr<IBaseFilter>& source,
                                 const std::shared_ptr<IBaseFilter>& intermediate,
                                 const std::shared_ptr<IBaseFilter>& sink) = 0;
};

class ISampleGrabberCB {
public:
    virtual ~ISampleGrabberCB() = default;
    virtual HRESULT SampleCB(double sampleTime, void* sample) = 0;
    // On the streaming thread; buffer is valid only during the call.
    virtual HRESULT BufferCB(double sampleTime, uint8_t* buffer, long bufferLen) = 0;
};

class ISampleGrabber : public IBaseFilter {
public:
    virtual HRESULT SetMediaType(const TMediaType& mt) = 0;
    virtual HRESULT GetConnectedMediaType(TMediaType& mt) = 0;
    virtual HRESULT SetBufferSamples(bool buffer) = 0;
    virtual HRESULT SetOneShot(bool oneShot) = 0;
    // mode 1: BufferCB. A null callback detaches; a call already running may still end
    // after SetCallback returns.
    virtual HRESULT SetCallback(std::shared_ptr<ISampleGrabberCB> callback, int mode) = 0;
};

// The backend: devices by category and the capture objects.
class ICaptureBackend {
public:
    virtual ~ICaptureBackend() = default;
    virtual HRESULT CreateClassEnumerator(const TGuid& category, std::shared_ptr<IEnumMoniker>& e) = 0;
    // Graph objects; a backend may make any of them fail (simulated faults).
    virtual HRESULT CreateFilterGraph(std::shared_ptr<IGraphBuilder>& graph);
    virtual HRESULT CreateCaptureGraphBuilder(std::shared_ptr<ICaptureGraphBuilder2>& builder);
    virtual HRESULT CreateSampleGrabber(std::shared_ptr<ISampleGrabber>& grabber);
    virtual HRESULT CreateNullRenderer(std::shared_ptr<IBaseFilter>& renderer);
};

ICaptureBackend& CaptureBackend();
// Installs a backend for the whole process (nullptr: choose again from the setting).
void SetCaptureBackend(std::shared_ptr<ICaptureBackend> backend);
std::shared_ptr<ICaptureBackend> CaptureBackendPtr();

class TScopedCaptureBackend {
public:
    explicit TScopedCaptureBackend(std::shared_ptr<ICaptureBackend> b);
    ~TScopedCaptureBackend();
    TScopedCaptureBackend(const TScopedCaptureBackend&) = delete;
    TScopedCaptureBackend& operator=(const TScopedCaptureBackend&) = delete;

private:
    std::shared_ptr<ICaptureBackend> FPrevious;
};

// The friendly names of a category's devices, in enumeration order (duplicates kept).
std::vector<std::string> EnumDeviceNames(const TGuid& category);

// The pins of a filter in its order, each with its direction.
class TPinList {
public:
    explicit TPinList(const std::shared_ptr<IBaseFilter>& filter);
    int Count() const { return static_cast<int>(FPins.size()); }
    const std::shared_ptr<IPin>& Items(int i) const { return FPins[static_cast<size_t>(i)]; }
    TPinDirection Direction(int i) const { return FDirs[static_cast<size_t>(i)]; }
    // Index of the first output pin, or -1.
    int FirstOutput() const;

private:
    std::vector<std::shared_ptr<IPin>> FPins;
    std::vector<TPinDirection> FDirs;
};

// The media types a pin enumerates; position = format index.
class TEnumMediaType {
public:
    explicit TEnumMediaType(const std::shared_ptr<IPin>& pin);
    int Count() const { return static_cast<int>(FTypes.size()); }
    const TMediaType& Items(int i) const { return FTypes[static_cast<size_t>(i)]; }
    std::string MediaDescription(int i) const { return DescribeMediaType(Items(i)); }

private:
    std::vector<TMediaType> FTypes;
};

} // namespace orvel
