// The backend-independent graph objects: filter graph with media control, capture graph
// builder, sample grabber and null renderer. A device takes part through its
// TCaptureSourceFilter; the graph adds a TFrameConverter when the grabber asks for another
// layout than the device delivers.
#include <atomic>
#include <mutex>

#include "platform/capture/Capture.h"
#include "platform/capture/CaptureSource.h"
#include "platform/capture/FrameConverter.h"

namespace orvel {

namespace {

class TSampleGrabber;

// Holds the filters and the source-to-grabber connections, and starts and stops the sources. It
// has to be owned by a shared_ptr, because the Query methods use shared_from_this.
class TFilterGraph final : public IFilterGraph, public IMediaControl, public IMediaEvent,
                           public std::enable_shared_from_this<TFilterGraph> {
public:
    // Sources are told to stop before the filters are told to leave. The leaving matters because a
    // grabber or renderer keeps only a plain pointer to the graph, and may outlive it.
    ~TFilterGraph() override
    {
        Stop();
        std::lock_guard<std::recursive_mutex> g(FLock);
        for (auto& f : FFilters)
            f.Filter->JoinFilterGraph(nullptr, std::string());
    }

    // Adding a filter a second time succeeds without effect: it keeps its first name and does not
    // join again.
    HRESULT AddFilter(const std::shared_ptr<IBaseFilter>& filter, const std::string& name) override
    {
        if (!filter)
            return E_POINTER;
        std::lock_guard<std::recursive_mutex> g(FLock);
        for (auto& f : FFilters)
            if (f.Filter == filter)
                return S_OK;
        FFilters.push_back({filter, name});
        filter->JoinFilterGraph(this, name);
        return S_OK;
    }

    HRESULT QueryMediaControl(std::shared_ptr<IMediaControl>& control) override
    {
        // The returned pointer shares ownership of the whole graph, so the graph lives on while a
        // caller holds only its control or event interface.
        control = std::shared_ptr<IMediaControl>(shared_from_this(), static_cast<IMediaControl*>(this));
        return S_OK;
    }

    HRESULT QueryMediaEvent(std::shared_ptr<IMediaEvent>& events) override
    {
        events = std::shared_ptr<IMediaEvent>(shared_from_this(), static_cast<IMediaEvent*>(this));
        return S_OK;
    }

    bool Contains(const std::shared_ptr<IBaseFilter>& filter)
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        for (auto& f : FFilters)
            if (f.Filter == filter)
                return true;
        return false;
    }

    // Sources in the graph get a say on what a grabber may ask for.
    HRESULT CheckGrabberType(const TMediaType& mt)
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        for (auto& f : FFilters)
            if (auto src = std::dynamic_pointer_cast<TCaptureSourceFilter>(f.Filter)) {
                HRESULT hr = src->CheckGrabberType(mt);
                if (Failed(hr))
                    return hr;
            }
        return S_OK;
    }

    // A source or a grabber that is already connected has its connection rewritten in place: with
    // A feeding G, connecting B to G leaves only B feeding G. This is refused while the graph
    // runs, because the streaming callbacks use the connection and its converter through a plain
    // pointer. A null converter means frames pass unchanged.
    HRESULT Connect(const std::shared_ptr<TCaptureSourceFilter>& source, const std::shared_ptr<TSampleGrabber>& grabber,
                    std::unique_ptr<TFrameConverter> converter)
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        if (FState != 0)
            return E_UNEXPECTED;
        for (auto& c : FConnections)
            if (c->Source == source || c->Grabber == grabber) {
                c->Source = source;
                c->Grabber = grabber;
                c->Converter = std::move(converter);
                return S_OK;
            }
        auto c = std::make_unique<TConnection>();
        c->Source = source;
        c->Grabber = grabber;
        c->Converter = std::move(converter);
        FConnections.push_back(std::move(c));
        return S_OK;
    }

    HRESULT Run() override;

    // Also fine on a stopped graph, as the destructor relies on: the sources are then simply told
    // to stop again.
    HRESULT Stop() override
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        for (auto& c : FConnections)
            c->Source->StopStreaming();
        FState = 0;
        return S_OK;
    }

    // The timeout plays no part: Run and Stop finish their change under the lock, so there is no
    // state in between to wait out.
    HRESULT GetState(int timeoutMs, int& state) override
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        state = FState;
        return S_OK;
    }

private:
    struct TNamedFilter {
        std::shared_ptr<IBaseFilter> Filter;
        std::string Name;
    };
    struct TConnection {
        std::shared_ptr<TCaptureSourceFilter> Source;
        std::shared_ptr<TSampleGrabber> Grabber;
        std::unique_ptr<TFrameConverter> Converter;
    };

    // Re-entrant, so a filter that is called with the lock held can call back into the graph on
    // the same thread.
    std::recursive_mutex FLock;
    std::vector<TNamedFilter> FFilters;
    // Held by pointer so that a connection keeps its address when the vector grows; Run hands that
    // address to the sources.
    std::vector<std::unique_ptr<TConnection>> FConnections;
    // 0 when stopped, 2 when running; no other value is stored.
    int FState = 0;
};

// The graph's own filters (grabber, renderer): they show no pins and remember the graph
// they joined.
template <class TBase>
class TGraphMember : public TBase {
public:
    // Succeeds with an empty list, so a TPinList of such a filter has no pins and its FirstOutput
    // gives -1.
    HRESULT EnumPins(std::vector<std::shared_ptr<IPin>>& pins) override
    {
        pins.clear();
        return S_OK;
    }
    void JoinFilterGraph(IFilterGraph* graph, const std::string&) override { FGraph.store(graph); }
    // Null before the filter joins, after the graph is gone, or when the graph is of another
    // class.
    TFilterGraph* Graph() { return dynamic_cast<TFilterGraph*>(FGraph.load()); }

private:
    // Not an owning pointer: the graph owns its filters, and a share back would keep both alive
    // for good.
    std::atomic<IFilterGraph*> FGraph{nullptr};
};

// Sits between the thread that sets it up and the streaming thread that calls Deliver. FLock
// guards the types, the callback and its mode.
class TSampleGrabber final : public TGraphMember<ISampleGrabber> {
public:
    HRESULT SetMediaType(const TMediaType& mt) override
    {
        // The graph is asked before FLock is taken, so this thread does not wait for the graph's
        // lock while holding the grabber's. A refusal leaves the earlier request in place. A
        // grabber that has not joined a graph takes any type unchecked.
        if (TFilterGraph* g = Graph()) {
            HRESULT hr = g->CheckGrabberType(mt);
            if (Failed(hr))
                return hr;
        }
        std::lock_guard<std::mutex> g(FLock);
        FRequested = mt;
        return S_OK;
    }

    HRESULT GetConnectedMediaType(TMediaType& mt) override
    {
        std::lock_guard<std::mutex> g(FLock);
        if (!FConnected)
            return VFW_E_NOT_CONNECTED;
        mt = FConnectedType;
        return S_OK;
    }

    HRESULT SetBufferSamples(bool buffer) override
    {
        FBufferSamples = buffer;
        return S_OK;
    }
    HRESULT SetOneShot(bool oneShot) override
    {
        FOneShot = oneShot;
        return S_OK;
    }

    // Mode 1 selects BufferCB and mode 0 SampleCB. A null callback ends the delivery, and its mode
    // is not checked.
    HRESULT SetCallback(std::shared_ptr<ISampleGrabberCB> callback, int mode) override
    {
        if (callback && mode != 1 && mode != 0)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> g(FLock);
        FCallback = std::move(callback);
        FMode = mode;
        return S_OK;
    }

    TMediaType Requested()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FRequested;
    }

    void SetConnected(const TMediaType& mt)
    {
        std::lock_guard<std::mutex> g(FLock);
        FConnected = true;
        FConnectedType = mt;
    }

    bool IsConnected()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FConnected;
    }

    // The callback is copied under the lock and called outside it, so it may itself call
    // SetCallback or read the types without a deadlock. The copy keeps it alive during the call,
    // which also means that a frame under way can still reach a callback that was just replaced.
    void Deliver(const uint8_t* data, size_t len, double sampleTime)
    {
        std::shared_ptr<ISampleGrabberCB> cb;
        int mode;
        {
            std::lock_guard<std::mutex> g(FLock);
            cb = FCallback;
            mode = FMode;
        }
        if (!cb)
            return;
        // The callback gets the frame's own memory, not a copy; SampleCB is not told the length.
        if (mode == 1)
            cb->BufferCB(sampleTime, const_cast<uint8_t*>(data), static_cast<long>(len));
        else
            cb->SampleCB(sampleTime, const_cast<uint8_t*>(data));
    }

private:
    std::mutex FLock;
    TMediaType FRequested;
    TMediaType FConnectedType;
    bool FConnected = false;
    std::shared_ptr<ISampleGrabberCB> FCallback;
    int FMode = 0;
    std::atomic<bool> FBufferSamples{false};
    std::atomic<bool> FOneShot{false};
};

// Takes no data: RenderStream accepts it as the end behind a connected grabber and stores nothing
// for it.
class TNullRenderer final : public TGraphMember<IBaseFilter> {};

// Defined after TSampleGrabber because the callback needs its Deliver. Each source gets a callback
// that converts if needed and passes the frame on, without taking the graph's lock.
HRESULT TFilterGraph::Run()
{
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (FState == 2)
        return S_OK;
    for (size_t i = 0; i < FConnections.size(); ++i) {
        TConnection* c = FConnections[i].get();
        HRESULT hr = c->Source->StartStreaming([c](const uint8_t* data, size_t len, double t) {
            if (c->Converter) {
                size_t outLen = 0;
                const uint8_t* out = c->Converter->Convert(data, len, outLen);
                if (!out)
                    return; // undecodable or short frame: dropped, as a decoder would
                c->Grabber->Deliver(out, outLen, t);
            } else {
                c->Grabber->Deliver(data, len, t);
            }
        });
        if (Failed(hr)) {
            // All or nothing: if the third source fails (i = 2), sources 0 and 1 are stopped again
            // and the state stays 0, so Run can be tried once more.
            for (size_t j = 0; j < i; ++j)
                FConnections[j]->Source->StopStreaming();
            return hr;
        }
    }
    FState = 2;
    return S_OK;
}

class TCaptureGraphBuilder final : public ICaptureGraphBuilder2 {
public:
    HRESULT SetFiltergraph(const std::shared_ptr<IGraphBuilder>& graph) override
    {
        auto g = std::dynamic_pointer_cast<TFilterGraph>(graph);
        if (!g)
            return E_NOINTERFACE;
        FGraph = g;
        return S_OK;
    }

    // Joins two kinds of pairs: a capture source to a grabber, which makes the connection, and a
    // grabber to a null renderer, which only checks that the first step was done. Both filters
    // must be in the graph already, and a filter in between is refused. A null mediaType passes as
    // video does.
    HRESULT RenderStream(const TGuid* category, const TGuid* mediaType, const std::shared_ptr<IBaseFilter>& source,
                         const std::shared_ptr<IBaseFilter>& intermediate, const std::shared_ptr<IBaseFilter>& sink) override
    {
        if (!FGraph)
            return E_UNEXPECTED;
        if (!source || !sink || intermediate)
            return E_INVALIDARG;
        if (!FGraph->Contains(source) || !FGraph->Contains(sink))
            return VFW_E_NOT_IN_GRAPH;
        if (mediaType && !(*mediaType == MEDIATYPE_Video))
            return VFW_E_CANNOT_CONNECT;
        // The grabber's output into a renderer.
        if (auto grabberAsSource = std::dynamic_pointer_cast<TSampleGrabber>(source)) {
            if (!std::dynamic_pointer_cast<TNullRenderer>(sink))
                return VFW_E_CANNOT_CONNECT;
            return grabberAsSource->IsConnected() ? S_OK : VFW_E_NOT_CONNECTED;
        }
        auto src = std::dynamic_pointer_cast<TCaptureSourceFilter>(source);
        auto grabber = std::dynamic_pointer_cast<TSampleGrabber>(sink);
        if (!src || !grabber)
            return VFW_E_CANNOT_CONNECT;
        HRESULT hr = src->CheckRender(category);
        if (Failed(hr))
            return hr;
        TMediaType native = src->CurrentFormat();
        if (!(native.MajorType == MEDIATYPE_Video))
            return VFW_E_CANNOT_CONNECT;
        TBitmapInfoHeader bmi;
        int64_t avg = 0;
        if (!ReadVideoFormat(native, bmi, avg))
            return VFW_E_INVALIDMEDIATYPE;
        // A null major type or subtype means the grabber has no wish; without a subtype the
        // device's own layout is the target.
        TMediaType req = grabber->Requested();
        if (!req.MajorType.IsNull() && !(req.MajorType == MEDIATYPE_Video))
            return VFW_E_CANNOT_CONNECT;
        TGuid target = req.SubType.IsNull() ? native.SubType : req.SubType;
        std::unique_ptr<TFrameConverter> converter;
        TMediaType connected;
        // For RGB the height's sign counts too, as a positive biHeight means rows stored
        // bottom-up. RGB24 asked of an RGB24 device passes straight through at height 480, but
        // goes through a converter at -480.
        bool sameLayout = target == native.SubType && native.FormatType == FORMAT_VideoInfo &&
                          (!(target == MEDIASUBTYPE_RGB24 || target == MEDIASUBTYPE_RGB32) || bmi.biHeight > 0);
        if (sameLayout) {
            connected = native;
        } else {
            converter = std::make_unique<TFrameConverter>(native, target);
            if (!converter->Ok())
                return VFW_E_CANNOT_CONNECT;
            connected = converter->OutputType();
        }
        hr = FGraph->Connect(src, grabber, std::move(converter));
        if (Failed(hr))
            return hr;
        // Told only after the graph took the connection, so a refused one leaves the grabber's
        // connected type as it was.
        grabber->SetConnected(connected);
        return S_OK;
    }

private:
    // A share of its own: the builder keeps the graph alive.
    std::shared_ptr<TFilterGraph> FGraph;
};

std::mutex GBackendLock;
std::shared_ptr<ICaptureBackend> GBackend;

} // namespace

std::shared_ptr<ICaptureBackend> CreateDefaultCaptureBackend(); // CaptureBackend.cpp

HRESULT ICaptureBackend::CreateFilterGraph(std::shared_ptr<IGraphBuilder>& graph)
{
    // make_shared is needed here, since the graph's shared_from_this works only on an object that
    // a shared_ptr owns.
    graph = std::make_shared<TFilterGraph>();
    return S_OK;
}

HRESULT ICaptureBackend::CreateCaptureGraphBuilder(std::shared_ptr<ICaptureGraphBuilder2>& builder)
{
    builder = std::make_shared<TCaptureGraphBuilder>();
    return S_OK;
}

HRESULT ICaptureBackend::CreateSampleGrabber(std::shared_ptr<ISampleGrabber>& grabber)
{
    grabber = std::make_shared<TSampleGrabber>();
    return S_OK;
}

HRESULT ICaptureBackend::CreateNullRenderer(std::shared_ptr<IBaseFilter>& renderer)
{
    renderer = std::make_shared<TNullRenderer>();
    return S_OK;
}

std::shared_ptr<ICaptureBackend> CaptureBackendPtr()
{
    std::lock_guard<std::mutex> g(GBackendLock);
    if (!GBackend)
        GBackend = CreateDefaultCaptureBackend();
    return GBackend;
}

ICaptureBackend& CaptureBackend() { return *CaptureBackendPtr(); }

void SetCaptureBackend(std::shared_ptr<ICaptureBackend> backend)
{
    std::lock_guard<std::mutex> g(GBackendLock);
    GBackend = std::move(backend);
}

TScopedCaptureBackend::TScopedCaptureBackend(std::shared_ptr<ICaptureBackend> b)
{
    std::lock_guard<std::mutex> g(GBackendLock);
    FPrevious = GBackend;
    GBackend = std::move(b);
}

TScopedCaptureBackend::~TScopedCaptureBackend()
{
    std::lock_guard<std::mutex> g(GBackendLock);
    GBackend = std::move(FPrevious);
}

// Leaves out a device whose FriendlyName cannot be read, so a position in the result need not
// match the position in the enumerator.
std::vector<std::string> EnumDeviceNames(const TGuid& category)
{
    std::vector<std::string> names;
    std::shared_ptr<IEnumMoniker> e;
    // Compared with S_OK itself because S_FALSE, DirectShow's answer for an empty category, also
    // counts as success.
    if (CaptureBackend().CreateClassEnumerator(category, e) != S_OK || !e)
        return names;
    std::shared_ptr<IMoniker> m;
    while (e->Next(m) == S_OK && m) {
        std::shared_ptr<IPropertyBag> bag;
        std::string name;
        if (Succeeded(m->BindToStorage(bag)) && bag && Succeeded(bag->Read("FriendlyName", name)))
            names.push_back(name);
        // Cleared so that a Next that reports success without setting m ends the loop instead of
        // showing the same device twice.
        m.reset();
    }
    return names;
}

// FDirs runs parallel to FPins. A null pin is entered as an input, so FirstOutput does not pick
// it.
TPinList::TPinList(const std::shared_ptr<IBaseFilter>& filter)
{
    if (!filter || Failed(filter->EnumPins(FPins)))
        FPins.clear();
    for (auto& p : FPins)
        FDirs.push_back(p ? p->QueryDirection() : TPinDirection::Input);
}

// The result is an index into the pin list, or -1 when there is no output.
int TPinList::FirstOutput() const
{
    for (size_t i = 0; i < FDirs.size(); ++i)
        if (FDirs[i] == TPinDirection::Output)
            return static_cast<int>(i);
    return -1;
}

// A failed enumeration may have filled in some types; they are dropped, so the list is either
// complete or empty.
TEnumMediaType::TEnumMediaType(const std::shared_ptr<IPin>& pin)
{
    if (!pin || Failed(pin->EnumMediaTypes(FTypes)))
        FTypes.clear();
}

} // namespace orvel
