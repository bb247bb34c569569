// The generic device side every backend shares: a backend made of nothing but a device
// list and a recording source must enumerate, bind, configure and stream through a real
// graph.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/capture/Capture.h"
#include "platform/capture/CaptureSource.h"

using namespace orvel;

namespace {

// A source that records what the filter asks of it and streams only what the test emits.
class TRecordingSource final : public ICaptureSource {
public:
    // The index is recorded before the answer is chosen, so a refused request appears in Selected
    // too. The default RefusedIndex of -1 matches no position in a format list.
    HRESULT SelectFormat(int index) override
    {
        std::lock_guard<std::mutex> g(Lock);
        Selected.push_back(index);
        return index == RefusedIndex ? E_FAIL : S_OK;
    }
    HRESULT CheckRender(const TGuid*) override { return RenderResult; }
    HRESULT StartStreaming(int formatIndex, TFrameSink sink) override
    {
        std::lock_guard<std::mutex> g(Lock);
        StartedWith = formatIndex;
        Sink = std::move(sink);
        return S_OK;
    }
    // Dropping the sink makes later Emit calls give false, which is how the tests see that
    // streaming has ended.
    void StopStreaming() override
    {
        std::lock_guard<std::mutex> g(Lock);
        ++Stops;
        Sink = nullptr;
    }
    // The sink runs on the calling thread with the lock held, so StopStreaming cannot return in
    // the middle of a frame. The lock is not recursive: a sink that called back into the
    // lock-taking methods of this source would deadlock.
    bool Emit(const std::vector<uint8_t>& frame)
    {
        std::lock_guard<std::mutex> g(Lock);
        if (!Sink)
            return false;
        Sink(frame.data(), frame.size(), 0.0);
        return true;
    }

    std::mutex Lock;
    std::vector<int> Selected;
    int RefusedIndex = -1;
    HRESULT RenderResult = S_OK;
    int StartedWith = -1;
    int Stops = 0;
    TFrameSink Sink;
};

// The entries overlap on purpose. The first two share a subtype but not a size, the last two share
// a size but not a subtype, so matching on one property alone would pick the wrong index.
const std::vector<TMediaType> kFormats = {MakeVideoMediaType(MEDIASUBTYPE_YUY2, 4, 2, 333333),
                                          MakeVideoMediaType(MEDIASUBTYPE_YUY2, 8, 2, 666666),
                                          MakeVideoMediaType(MEDIASUBTYPE_MJPG, 8, 2, 333333)};

// The whole of a backend: one device list.
class TListBackend final : public ICaptureBackend {
public:
    HRESULT CreateClassEnumerator(const TGuid& category, std::shared_ptr<IEnumMoniker>& e) override
    {
        // Any category other than video input is answered from an empty list, not with an error of
        // its own.
        return MakeDeviceEnumerator(category == CLSID_VideoInputDeviceCategory ? Devices : std::vector<TCaptureDeviceEntry>{}, e);
    }
    // Public so that a test can replace the list while the backend is installed; the next
    // enumerator is made from the new contents.
    std::vector<TCaptureDeviceEntry> Devices;
};

TCaptureDeviceEntry Device(const std::string& name, std::shared_ptr<TRecordingSource> source,
                           TCapturePins pins = TCapturePins::Output, std::vector<TMediaType> formats = kFormats)
{
    // The binding function captures by value, so the entry shares ownership of the source and
    // carries its own formats and pins. It can therefore be bound after the caller's variables are
    // gone.
    return {{{"FriendlyName", name}, {"DevicePath", "test:" + name}}, [=](TCaptureBinding& b) {
                b.Formats = formats;
                b.Pins = pins;
                b.Source = source;
                return S_OK;
            }};
}

// Binds a single entry without installing a backend. The bind result goes to hr for the caller to
// judge, and the filter is null on failure. The checks are EXPECT because the ASSERT macros of
// GoogleTest need a function that returns void.
std::shared_ptr<IBaseFilter> BindOnly(TCaptureDeviceEntry entry, HRESULT& hr)
{
    std::shared_ptr<IEnumMoniker> e;
    std::shared_ptr<IMoniker> m;
    std::shared_ptr<IBaseFilter> f;
    EXPECT_EQ(S_OK, MakeDeviceEnumerator({std::move(entry)}, e));
    EXPECT_EQ(S_OK, e->Next(m));
    hr = m->BindToFilter(f);
    return f;
}

// Gives null both when the filter has no output pin and when the pin offers no configuration, so
// callers check the pointer before using it.
std::shared_ptr<IAMStreamConfig> ConfigOf(const std::shared_ptr<IBaseFilter>& f)
{
    TPinList pins(f);
    std::shared_ptr<IAMStreamConfig> cfg;
    if (pins.FirstOutput() >= 0)
        pins.Items(pins.FirstOutput())->QueryStreamConfig(cfg);
    return cfg;
}

// Needs no lock: Emit delivers on the test's own thread, and Frames is read after it has returned.
class TCollect final : public ISampleGrabberCB {
public:
    HRESULT SampleCB(double, void*) override { return S_OK; }
    HRESULT BufferCB(double, uint8_t* buffer, long len) override
    {
        // The buffer belongs to the caller of the callback, so the bytes are copied to be compared
        // later.
        Frames.emplace_back(buffer, buffer + len);
        return S_OK;
    }
    std::vector<std::vector<uint8_t>> Frames;
};

} // namespace

TEST(CaptureSource, ListsDevicesInOrderWithTheirPropertiesAndNoneAsEmpty)
{
    auto backend = std::make_shared<TListBackend>();
    TScopedCaptureBackend use(backend);
    EXPECT_TRUE(EnumDeviceNames(CLSID_VideoInputDeviceCategory).empty());
    std::shared_ptr<IEnumMoniker> e;
    // An empty category is answered with S_FALSE and a null enumerator. S_FALSE counts as success
    // for SUCCEEDED, so a caller has to compare with S_OK or check the pointer before calling
    // Next.
    EXPECT_EQ(S_FALSE, CaptureBackend().CreateClassEnumerator(CLSID_VideoInputDeviceCategory, e));
    EXPECT_FALSE(e);

    auto source = std::make_shared<TRecordingSource>();
    backend->Devices = {Device("B", source), Device("A", source), Device("B", source)};
    EXPECT_EQ((std::vector<std::string>{"B", "A", "B"}), EnumDeviceNames(CLSID_VideoInputDeviceCategory));
    ASSERT_EQ(S_OK, CaptureBackend().CreateClassEnumerator(CLSID_VideoInputDeviceCategory, e));
    std::shared_ptr<IMoniker> m;
    ASSERT_EQ(S_OK, e->Next(m));
    std::shared_ptr<IPropertyBag> bag;
    ASSERT_EQ(S_OK, m->BindToStorage(bag));
    std::string value = "untouched";
    EXPECT_EQ(S_OK, bag->Read("DevicePath", value));
    EXPECT_EQ("test:B", value);
    // A property the device lacks gives an error and leaves the output string as it was, so the
    // value from the read before is still there.
    EXPECT_EQ(E_INVALIDARG, bag->Read("Vendor", value));
    EXPECT_EQ("test:B", value);
}

TEST(CaptureSource, AFailedBindReachesTheCaller)
{
    // The second case reports success but sets no source, and the third has no function to call.
    // Both must end in E_FAIL rather than in a filter with nothing behind it, while the first
    // passes its own code through unchanged.
    struct TCase {
        const char* Name;
        std::function<HRESULT(TCaptureBinding&)> Bind;
        HRESULT Expected;
    } cases[] = {
        {"device gone", [](TCaptureBinding&) { return VFW_E_DEVICE_GONE; }, VFW_E_DEVICE_GONE},
        {"no source", [](TCaptureBinding& b) { b.Formats = kFormats; return S_OK; }, E_FAIL},
        {"no bind at all", nullptr, E_FAIL},
    };
    for (auto& c : cases) {
        HRESULT hr = S_OK;
        auto f = BindOnly({{{"FriendlyName", "X"}}, c.Bind}, hr);
        EXPECT_EQ(c.Expected, hr) << c.Name;
        EXPECT_FALSE(f) << c.Name;
    }
}

TEST(CaptureSource, PinsFollowTheBinding)
{
    struct TCase {
        TCapturePins Pins;
        int Count;
        TPinDirection Direction;
        HRESULT Config;
    } cases[] = {
        {TCapturePins::Output, 1, TPinDirection::Output, S_OK},
        {TCapturePins::OutputNoConfig, 1, TPinDirection::Output, E_NOINTERFACE},
        {TCapturePins::InputOnly, 1, TPinDirection::Input, E_NOINTERFACE},
        {TCapturePins::None, 0, TPinDirection::Output, E_NOINTERFACE},
    };
    for (auto& c : cases) {
        // Starts as a failure, so a bind that forgot to set its result would not pass for a
        // success.
        HRESULT hr = E_FAIL;
        auto f = BindOnly(Device("X", std::make_shared<TRecordingSource>(), c.Pins), hr);
        ASSERT_EQ(S_OK, hr);
        TPinList pins(f);
        ASSERT_EQ(c.Count, pins.Count()) << int(c.Pins);
        if (c.Count == 0)
            continue;
        EXPECT_EQ(c.Direction, pins.Direction(0)) << int(c.Pins);
        // The media types are listed for the input pin and for the output pin without
        // configuration too; what changes between the cases is whether QueryStreamConfig gives an
        // interface.
        TEnumMediaType types(pins.Items(0));
        EXPECT_EQ(3, types.Count()) << int(c.Pins);
        std::shared_ptr<IAMStreamConfig> cfg;
        EXPECT_EQ(c.Config, pins.Items(0)->QueryStreamConfig(cfg)) << int(c.Pins);
        EXPECT_EQ(c.Config == S_OK, cfg != nullptr) << int(c.Pins);
    }
}

TEST(CaptureSource, SetFormatMatchesTheTypeAndAsksTheSource)
{
    auto source = std::make_shared<TRecordingSource>();
    // Index 1 is refused by the source itself, which separates its refusal from that of the
    // filter, where the type is not in the list.
    source->RefusedIndex = 1;
    HRESULT hr = E_FAIL;
    auto f = BindOnly(Device("X", source), hr);
    auto cfg = ConfigOf(f);
    ASSERT_TRUE(cfg);
    int count = 0;
    ASSERT_EQ(S_OK, cfg->GetNumberOfCapabilities(count));
    EXPECT_EQ(3, count);
    TMediaType mt;
    EXPECT_EQ(E_INVALIDARG, cfg->GetStreamCaps(3, mt));
    EXPECT_EQ(E_INVALIDARG, cfg->GetStreamCaps(-1, mt));
    ASSERT_EQ(S_OK, cfg->GetFormat(mt));
    EXPECT_EQ(kFormats[0], mt); // the first until one is set

    EXPECT_EQ(S_OK, cfg->SetFormat(kFormats[2]));
    EXPECT_EQ(E_FAIL, cfg->SetFormat(kFormats[1])); // the source's answer
    // Subtype and size are those of the first format and just the last argument differs, so a
    // match has to cover the whole type.
    EXPECT_EQ(VFW_E_INVALIDMEDIATYPE, cfg->SetFormat(MakeVideoMediaType(MEDIASUBTYPE_YUY2, 4, 2, 0)));
    EXPECT_EQ((std::vector<int>{2, 1}), source->Selected); // an unknown type never reaches it
    ASSERT_EQ(S_OK, cfg->GetFormat(mt));
    EXPECT_EQ(kFormats[2], mt); // a refused format changes nothing
}

TEST(CaptureSource, ADeviceWithoutFormatsNeitherReportsNorRendersOne)
{
    auto source = std::make_shared<TRecordingSource>();
    HRESULT hr = E_FAIL;
    auto f = BindOnly(Device("X", source, TCapturePins::Output, {}), hr);
    auto cfg = ConfigOf(f);
    // The configuration interface exists even without formats; it is GetFormat that reports there
    // is nothing to give.
    ASSERT_TRUE(cfg);
    TMediaType mt;
    EXPECT_EQ(VFW_E_NOT_CONNECTED, cfg->GetFormat(mt));
    auto filter = std::dynamic_pointer_cast<TCaptureSourceFilter>(f);
    ASSERT_TRUE(filter);
    EXPECT_EQ(VFW_E_CANNOT_CONNECT, filter->CheckRender(&PIN_CATEGORY_PREVIEW));
    EXPECT_EQ(VFW_E_CANNOT_CONNECT, filter->StartStreaming([](const uint8_t*, size_t, double) {}));
    // The filter refused before asking the source, so StartedWith still has its initial value.
    EXPECT_EQ(-1, source->StartedWith);
}

TEST(CaptureSource, StreamsTheChosenFormatThroughAGraphAndStopsTheSource)
{
    auto source = std::make_shared<TRecordingSource>();
    auto backend = std::make_shared<TListBackend>();
    backend->Devices = {Device("Cam", source)};
    TScopedCaptureBackend use(backend);
    auto& b = CaptureBackend();
    std::shared_ptr<IGraphBuilder> graph;
    std::shared_ptr<ICaptureGraphBuilder2> builder;
    std::shared_ptr<ISampleGrabber> grabber;
    std::shared_ptr<IMediaControl> control;
    ASSERT_EQ(S_OK, b.CreateFilterGraph(graph));
    ASSERT_EQ(S_OK, b.CreateCaptureGraphBuilder(builder));
    ASSERT_EQ(S_OK, builder->SetFiltergraph(graph));
    std::shared_ptr<IEnumMoniker> e;
    std::shared_ptr<IMoniker> m;
    std::shared_ptr<IBaseFilter> cam;
    ASSERT_EQ(S_OK, b.CreateClassEnumerator(CLSID_VideoInputDeviceCategory, e));
    ASSERT_EQ(S_OK, e->Next(m));
    ASSERT_EQ(S_OK, m->BindToFilter(cam));
    ASSERT_EQ(S_OK, graph->AddFilter(cam, "Video Capture"));
    // Chooses the second format, not the default first one, so a graph that ignored the choice
    // would fail both the connected type check and the StartedWith check.
    ASSERT_EQ(S_OK, ConfigOf(cam)->SetFormat(kFormats[1]));
    ASSERT_EQ(S_OK, b.CreateSampleGrabber(grabber));
    ASSERT_EQ(S_OK, graph->AddFilter(grabber, "Sample Grabber"));

    source->RenderResult = VFW_E_DEVICE_GONE; // the source has the last word on rendering
    EXPECT_EQ(VFW_E_DEVICE_GONE, builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, cam, nullptr, grabber));
    source->RenderResult = S_OK;
    // The same call succeeds once the source agrees, so the refused attempt must not leave the
    // filter or the grabber half connected.
    ASSERT_EQ(S_OK, builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, cam, nullptr, grabber));
    TMediaType connected;
    ASSERT_EQ(S_OK, grabber->GetConnectedMediaType(connected));
    EXPECT_EQ(kFormats[1], connected);

    auto cb = std::make_shared<TCollect>();
    // The 1 selects BufferCB; with 0 the grabber would call SampleCB, which records nothing here.
    ASSERT_EQ(S_OK, grabber->SetCallback(cb, 1));
    ASSERT_EQ(S_OK, graph->QueryMediaControl(control));
    ASSERT_EQ(S_OK, control->Run());
    EXPECT_EQ(1, source->StartedWith);
    // An 8x2 YUY2 frame takes 8 * 2 * 2 = 32 bytes, the size of the chosen format.
    const std::vector<uint8_t> frame(8 * 2 * 2, 77);
    ASSERT_TRUE(source->Emit(frame));
    ASSERT_EQ(1u, cb->Frames.size());
    EXPECT_EQ(frame, cb->Frames[0]);

    ASSERT_EQ(S_OK, control->Stop());
    // Stopping the graph must reach the source and take its sink away, so the second Emit finds
    // nobody to deliver to.
    EXPECT_FALSE(source->Emit(frame));
    grabber->SetCallback(nullptr, 1);
}

TEST(CaptureSource, DroppingTheFilterStopsItsSource)
{
    // A source's streaming thread must not outlive the filter that gave it its sink.
    auto source = std::make_shared<TRecordingSource>();
    HRESULT hr = E_FAIL;
    // The entry and the moniker are gone when BindOnly returns, which leaves this pointer to own
    // the filter. Another owner would keep it alive past the reset below and the source would go
    // on streaming.
    auto filter = std::dynamic_pointer_cast<TCaptureSourceFilter>(BindOnly(Device("X", source), hr));
    ASSERT_TRUE(filter);
    ASSERT_EQ(S_OK, filter->StartStreaming([](const uint8_t*, size_t, double) {}));
    // No format was set, so streaming starts with index 0, the first in the list.
    EXPECT_EQ(0, source->StartedWith);
    ASSERT_TRUE(source->Emit({1, 2, 3}));
    filter.reset();
    EXPECT_FALSE(source->Emit({1, 2, 3}));
    // Destroying the filter stops the source exactly once. The source itself lives on, as the test
    // still holds it.
    EXPECT_EQ(1, source->Stops);
}
