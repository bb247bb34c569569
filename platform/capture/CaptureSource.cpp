// The generic device side of every backend: enumerator, moniker, property bag, device
// filter, its pin and stream configuration.
#include "platform/capture/CaptureSource.h"

namespace orvel {

// These three defaults accept everything, so a source overrides just the questions it may answer
// with no. One that can deliver all its formats can leave SelectFormat alone, because
// StartStreaming is handed the index anyway.
HRESULT ICaptureSource::SelectFormat(int) { return S_OK; }
HRESULT ICaptureSource::CheckRender(const TGuid*) { return S_OK; }
HRESULT ICaptureSource::CheckGrabberType(const TMediaType&) { return S_OK; }

namespace {

// Holds the filter strongly, unlike the pin that creates it, so a caller may keep the
// configuration after dropping filter and pin. The filter keeps no pointer back, so no reference
// cycle forms.
class TStreamConfig final : public IAMStreamConfig {
public:
    explicit TStreamConfig(std::shared_ptr<TCaptureSourceFilter> f) : FFilter(std::move(f)) {}

    HRESULT SetFormat(const TMediaType& mt) override { return FFilter->SetFormat(mt); }
    HRESULT GetFormat(TMediaType& mt) override
    {
        // CurrentFormat would return a default type for an empty list; the error tells that apart
        // from a real format. GetNumberOfCapabilities still succeeds then, with a count of 0.
        if (FFilter->Formats().empty())
            return VFW_E_NOT_CONNECTED;
        mt = FFilter->CurrentFormat();
        return S_OK;
    }
    HRESULT GetNumberOfCapabilities(int& count) override
    {
        count = static_cast<int>(FFilter->Formats().size());
        return S_OK;
    }
    HRESULT GetStreamCaps(int index, TMediaType& mt) override
    {
        // Both ends are tested while the index is still signed: -1 cast to size_t would become a
        // huge position.
        if (index < 0 || index >= static_cast<int>(FFilter->Formats().size()))
            return E_INVALIDARG;
        mt = FFilter->Formats()[static_cast<size_t>(index)];
        return S_OK;
    }

private:
    std::shared_ptr<TCaptureSourceFilter> FFilter;
};

// EnumPins makes new pins on every call and the filter does not keep them. The weak reference
// means a leftover pin cannot hold the device open; once the filter is gone, its calls fail
// instead of reaching freed memory.
class TSourcePin final : public IPin {
public:
    TSourcePin(std::weak_ptr<TCaptureSourceFilter> f, TPinDirection dir, bool config)
        : FFilter(std::move(f)), FDir(dir), FConfig(config)
    {
    }
    TPinDirection QueryDirection() override { return FDir; }
    std::string Name() override { return FDir == TPinDirection::Output ? "Capture" : "Input"; }
    HRESULT EnumMediaTypes(std::vector<TMediaType>& types) override
    {
        types.clear();
        auto f = FFilter.lock();
        if (!f)
            return E_UNEXPECTED;
        types = f->Formats();
        return S_OK;
    }
    HRESULT QueryStreamConfig(std::shared_ptr<IAMStreamConfig>& config) override
    {
        auto f = FFilter.lock();
        if (!FConfig || !f)
            return E_NOINTERFACE;
        config = std::make_shared<TStreamConfig>(f);
        return S_OK;
    }

private:
    std::weak_ptr<TCaptureSourceFilter> FFilter;
    TPinDirection FDir;
    bool FConfig;
};

// Works on its own copy of the map, so the bag stays readable after the moniker is released. An
// unknown name leaves the caller's value untouched.
class TPropertyBag final : public IPropertyBag {
public:
    explicit TPropertyBag(const std::map<std::string, std::string>& values) : FValues(values) {}
    HRESULT Read(const std::string& name, std::string& value) override
    {
        auto it = FValues.find(name);
        if (it == FValues.end())
            return E_INVALIDARG;
        value = it->second;
        return S_OK;
    }

private:
    std::map<std::string, std::string> FValues;
};

// Reading properties never runs Bind, so listing devices does not bind them. Every BindToFilter
// runs Bind again and yields a separate filter.
class TDeviceMoniker final : public IMoniker {
public:
    explicit TDeviceMoniker(TCaptureDeviceEntry entry) : FEntry(std::move(entry)) {}
    HRESULT BindToStorage(std::shared_ptr<IPropertyBag>& bag) override
    {
        bag = std::make_shared<TPropertyBag>(FEntry.Properties);
        return S_OK;
    }
    HRESULT BindToFilter(std::shared_ptr<IBaseFilter>& filter) override
    {
        TCaptureBinding binding;
        // Calling an empty std::function would throw, so an entry without Bind becomes an ordinary
        // failure.
        HRESULT hr = FEntry.Bind ? FEntry.Bind(binding) : E_FAIL;
        if (Failed(hr))
            return hr;
        // The filter calls its source without null checks, even in its destructor, so a binding
        // without one must stop here.
        if (!binding.Source)
            return E_FAIL;
        // The filter has to be owned by a shared_ptr: EnumPins hands out weak_from_this, which
        // would be expired otherwise.
        filter = std::make_shared<TCaptureSourceFilter>(std::move(binding));
        return S_OK;
    }

private:
    TCaptureDeviceEntry FEntry;
};

class TDeviceEnumerator final : public IEnumMoniker {
public:
    explicit TDeviceEnumerator(std::vector<TCaptureDeviceEntry> devices) : FDevices(std::move(devices)) {}
    // A single forward pass with no rewind. S_FALSE is a success code, so a loop must compare with
    // S_OK to notice the end.
    HRESULT Next(std::shared_ptr<IMoniker>& moniker) override
    {
        if (FPos >= FDevices.size()) {
            moniker.reset();
            return S_FALSE;
        }
        moniker = std::make_shared<TDeviceMoniker>(FDevices[FPos++]);
        return S_OK;
    }

private:
    std::vector<TCaptureDeviceEntry> FDevices;
    size_t FPos = 0;
};

} // namespace

HRESULT MakeDeviceEnumerator(std::vector<TCaptureDeviceEntry> devices, std::shared_ptr<IEnumMoniker>& e)
{
    e.reset();
    if (devices.empty())
        return S_FALSE;
    e = std::make_shared<TDeviceEnumerator>(std::move(devices));
    return S_OK;
}

TCaptureSourceFilter::TCaptureSourceFilter(TCaptureBinding binding)
    : FFormats(std::move(binding.Formats)), FPins(binding.Pins), FSource(std::move(binding.Source))
{
}

// Others may share the source, so dropping our reference need not end streaming; it is stopped
// explicitly.
TCaptureSourceFilter::~TCaptureSourceFilter() { FSource->StopStreaming(); }

HRESULT TCaptureSourceFilter::EnumPins(std::vector<std::shared_ptr<IPin>>& pins)
{
    pins.clear();
    switch (FPins) {
    case TCapturePins::Output:
    case TCapturePins::OutputNoConfig:
        pins.push_back(std::make_shared<TSourcePin>(weak_from_this(), TPinDirection::Output, FPins == TCapturePins::Output));
        break;
    case TCapturePins::InputOnly:
        pins.push_back(std::make_shared<TSourcePin>(weak_from_this(), TPinDirection::Input, false));
        break;
    case TCapturePins::None:
        break;
    }
    return S_OK;
}

// With duplicate formats the first match wins. The source is asked before FCurrent changes: with
// index 0 current, a refused switch to index 2 leaves 0 in force. The source is called outside the
// lock, which guards FCurrent alone since the format list is const.
HRESULT TCaptureSourceFilter::SetFormat(const TMediaType& mt)
{
    for (size_t i = 0; i < FFormats.size(); ++i)
        if (FFormats[i] == mt) {
            HRESULT hr = FSource->SelectFormat(static_cast<int>(i));
            if (Failed(hr))
                return hr;
            std::lock_guard<std::mutex> g(FLock);
            FCurrent = static_cast<int>(i);
            return S_OK;
        }
    return VFW_E_INVALIDMEDIATYPE;
}

int TCaptureSourceFilter::CurrentIndex()
{
    std::lock_guard<std::mutex> g(FLock);
    return FCurrent;
}

TMediaType TCaptureSourceFilter::CurrentFormat()
{
    // FCurrent starts at 0, which is no valid position in an empty list.
    if (FFormats.empty())
        return TMediaType{};
    return FFormats[static_cast<size_t>(CurrentIndex())];
}

HRESULT TCaptureSourceFilter::CheckRender(const TGuid* category)
{
    HRESULT hr = FSource->CheckRender(category);
    if (Failed(hr))
        return hr;
    return FFormats.empty() ? VFW_E_CANNOT_CONNECT : S_OK;
}

HRESULT TCaptureSourceFilter::CheckGrabberType(const TMediaType& requested) { return FSource->CheckGrabberType(requested); }

// The empty check is what makes the index valid for the source. It is read once here; a later
// SetFormat reaches a running source through SelectFormat.
HRESULT TCaptureSourceFilter::StartStreaming(ICaptureSource::TFrameSink sink)
{
    if (FFormats.empty())
        return VFW_E_CANNOT_CONNECT;
    return FSource->StartStreaming(CurrentIndex(), std::move(sink));
}

void TCaptureSourceFilter::StopStreaming() { FSource->StopStreaming(); }

} // namespace orvel
