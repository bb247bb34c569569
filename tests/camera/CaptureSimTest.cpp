// The capture platform layer against the simulated backend: enumeration, file switches,
// graphs that really stream and convert.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/capture/Capture.h"
#include "platform/capture/FrameConverter.h"
#include "platform/capture/SimCapture.h"
#include "tests/support/SimDevices.h"

using namespace orvel;
using test::SimDevices;

namespace {

class TCollectCB final : public ISampleGrabberCB {
public:
    HRESULT SampleCB(double, void*) override { return S_OK; }
    HRESULT BufferCB(double, uint8_t* buffer, long len) override
    {
        std::lock_guard<std::mutex> g(Lock);
        ++Count;
        Last.assign(buffer, buffer + len);
        return S_OK;
    }
    int Frames()
    {
        std::lock_guard<std::mutex> g(Lock);
        return Count;
    }
    std::mutex Lock;
    int Count = 0;
    std::vector<uint8_t> Last;
};

std::shared_ptr<IBaseFilter> Bind(const std::string& name)
{
    std::shared_ptr<IEnumMoniker> e;
    if (CaptureBackend().CreateClassEnumerator(CLSID_VideoInputDeviceCategory, e) != S_OK)
        return nullptr;
    for (std::shared_ptr<IMoniker> m; e->Next(m) == S_OK;) {
        std::shared_ptr<IPropertyBag> bag;
        std::string n;
        std::shared_ptr<IBaseFilter> f;
        if (Succeeded(m->BindToStorage(bag)) && Succeeded(bag->Read("FriendlyName", n)) && n == name &&
            Succeeded(m->BindToFilter(f)))
            return f;
    }
    return nullptr;
}

struct TGraph {
    std::shared_ptr<IGraphBuilder> Graph;
    std::shared_ptr<ICaptureGraphBuilder2> Builder;
    std::shared_ptr<ISampleGrabber> Grabber;
    std::shared_ptr<IMediaControl> Control;
    std::shared_ptr<TCollectCB> CB = std::make_shared<TCollectCB>();

    // Opens `name` in format `index`, asking the grabber for `want`; returns RenderStream's result.
    HRESULT Open(const std::string& name, int index, const TGuid& want)
    {
        auto& b = CaptureBackend();
        EXPECT_EQ(S_OK, b.CreateFilterGraph(Graph));
        EXPECT_EQ(S_OK, b.CreateCaptureGraphBuilder(Builder));
        Builder->SetFiltergraph(Graph);
        auto cam = Bind(name);
        if (!cam)
            return E_FAIL;
        Graph->AddFilter(cam, "Video Capture");
        TPinList pins(cam);
        auto pin = pins.Items(pins.FirstOutput());
        TEnumMediaType types(pin);
        std::shared_ptr<IAMStreamConfig> cfg;
        EXPECT_EQ(S_OK, pin->QueryStreamConfig(cfg));
        EXPECT_EQ(S_OK, cfg->SetFormat(types.Items(index)));
        EXPECT_EQ(S_OK, b.CreateSampleGrabber(Grabber));
        Graph->AddFilter(Grabber, "Sample Grabber");
        TMediaType req;
        req.MajorType = MEDIATYPE_Video;
        req.SubType = want;
        req.FormatType = FORMAT_VideoInfo;
        HRESULT hr = Grabber->SetMediaType(req);
        if (Failed(hr))
            return hr;
        hr = Builder->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, cam, nullptr, Grabber);
        if (Failed(hr))
            hr = Builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, cam, nullptr, Grabber);
        if (Failed(hr))
            return hr;
        Grabber->SetCallback(CB, 1);
        Graph->QueryMediaControl(Control);
        return Control->Run();
    }

    bool WaitFrames(int n)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (CB->Frames() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return CB->Frames() >= n;
    }

    ~TGraph()
    {
        if (Grabber)
            Grabber->SetCallback(nullptr, 1);
        if (Control)
            Control->Stop();
    }
};

} // namespace

TEST(CaptureSim, EnumeratesCamerasAndMicrophonesInFileOrder)
{
    TScopedCaptureBackend use(SimDevices("[camera]\nname=Cam B\n[microphone]\nname=Mic 1\n[camera]\nname=Cam A\n"
                                  "[camera]\nname=Cam B\n[camera]\nname=Gone\nfault=hidden\n[microphone]\nname=Mic 2\n"));
    EXPECT_EQ((std::vector<std::string>{"Cam B", "Cam A", "Cam B"}), EnumDeviceNames(CLSID_VideoInputDeviceCategory));
    EXPECT_EQ((std::vector<std::string>{"Mic 1", "Mic 2"}), EnumDeviceNames(CLSID_AudioInputDeviceCategory));
}

TEST(CaptureSim, PropertyBagsGiveNamePathAndTheFilesExtraValues)
{
    // Paths count the devices of one category, present or not; the file may set its own
    // path and extra values, but never another name.
    TScopedCaptureBackend use(SimDevices("[camera]\nname=Gone\nfault=hidden\n[microphone]\nname=Mic\n[camera]\nname=A\n"
                                         "[camera]\nname=B\nprop.DevicePath=/dev/video7\nprop.Vendor=Orvel\n"
                                         "prop.FriendlyName=Other\n"));
    struct TCase {
        TGuid Category;
        const char* Name;
        const char* Key;
        HRESULT Result;
        const char* Value;
    } cases[] = {
        {CLSID_VideoInputDeviceCategory, "A", "DevicePath", S_OK, "sim:1"},
        {CLSID_VideoInputDeviceCategory, "A", "Vendor", E_INVALIDARG, ""},
        {CLSID_VideoInputDeviceCategory, "B", "DevicePath", S_OK, "/dev/video7"},
        {CLSID_VideoInputDeviceCategory, "B", "Vendor", S_OK, "Orvel"},
        {CLSID_AudioInputDeviceCategory, "Mic", "DevicePath", S_OK, "sim:0"},
    };
    for (auto& c : cases) {
        std::shared_ptr<IEnumMoniker> e;
        ASSERT_EQ(S_OK, CaptureBackend().CreateClassEnumerator(c.Category, e));
        bool found = false;
        for (std::shared_ptr<IMoniker> m; e->Next(m) == S_OK;) {
            std::shared_ptr<IPropertyBag> bag;
            std::string name, value;
            ASSERT_EQ(S_OK, m->BindToStorage(bag));
            ASSERT_EQ(S_OK, bag->Read("FriendlyName", name));
            if (name != c.Name)
                continue;
            found = true;
            EXPECT_EQ(c.Result, bag->Read(c.Key, value)) << c.Name << " " << c.Key;
            EXPECT_EQ(c.Value, value) << c.Name << " " << c.Key;
        }
        EXPECT_TRUE(found) << c.Name;
    }
}

TEST(CaptureSim, EmptyCategoryGivesNoEnumerator)
{
    TScopedCaptureBackend use(SimDevices("[microphone]\nname=Mic\n"));
    std::shared_ptr<IEnumMoniker> e;
    EXPECT_EQ(S_FALSE, CaptureBackend().CreateClassEnumerator(CLSID_VideoInputDeviceCategory, e));
    EXPECT_FALSE(e);
}

TEST(CaptureSim, MalformedFilesNameTheLine)
{
    const char* bad[] = {"name=x\n", "[camera]\nname=x\nformat=YUY2 640 30\n", "[camera]\nname=x\nfault=explode\n",
                         "[tv]\n", "[camera]\nname=x\nformat=YUY2 640x480 30 colour=red\n", "[camera]\nformat=YUY2 64x48 5\n",
                         // Frame rates whose frame time no clock holds, or no number at all.
                         "[camera]\nname=x\nformat=YUY2 64x48 1e-300\n", "[camera]\nname=x\nformat=YUY2 64x48 nan\n",
                         "[camera]\nname=x\nformat=YUY2 64x48 30 rate=inf\n",
                         "[camera]\nname=x\nformat=YUY2 64x48 30 rate=1e-15\n"};
    for (const char* text : bad) {
        std::string err;
        EXPECT_FALSE(TSimCaptureBackend::FromText(text, err)) << text;
        EXPECT_NE(std::string::npos, err.find("line")) << text;
    }
}

TEST(CaptureSim, FormatBlocksHaveTheirRealSizes)
{
    TScopedCaptureBackend use(SimDevices("[camera]\nname=C\nformat=YUY2 1280x720 30\nformat=MJPG 640x-480 0 info=vi2\n"
                                  "format=RGB24 320x240 15 block=40\nformat=NV12 320x240 15 info=none\n"));
    auto f = Bind("C");
    ASSERT_TRUE(f);
    TPinList pins(f);
    ASSERT_EQ(0, pins.FirstOutput());
    TEnumMediaType types(pins.Items(0));
    ASSERT_EQ(4, types.Count());
    EXPECT_EQ(88u, types.Items(0).Format.size());
    EXPECT_EQ(112u, types.Items(1).Format.size());
    EXPECT_EQ(40u, types.Items(2).Format.size());
    EXPECT_TRUE(types.Items(3).Format.empty());
    TVideoInfoHeader vih;
    ASSERT_TRUE(ReadVideoInfo(types.Items(0), vih));
    EXPECT_EQ(333333, vih.AvgTimePerFrame);
    EXPECT_EQ(1280, vih.bmiHeader.biWidth);
    EXPECT_EQ(720, vih.bmiHeader.biHeight);
    TVideoInfoHeader2 vih2;
    ASSERT_TRUE(ReadVideoInfo2(types.Items(1), vih2));
    EXPECT_EQ(-480, vih2.bmiHeader.biHeight);
    EXPECT_EQ(0, vih2.AvgTimePerFrame);
    EXPECT_FALSE(ReadVideoInfo(types.Items(2), vih)); // cut short: never read
    EXPECT_NE(std::string::npos, types.MediaDescription(0).find("YUY2 1280x720, 16 bits"));
    std::shared_ptr<IAMStreamConfig> cfg;
    ASSERT_EQ(S_OK, pins.Items(0)->QueryStreamConfig(cfg));
    int n = 0;
    cfg->GetNumberOfCapabilities(n);
    EXPECT_EQ(4, n);
    TMediaType caps;
    ASSERT_EQ(S_OK, cfg->GetStreamCaps(1, caps));
    EXPECT_EQ(types.Items(1), caps);
}

TEST(CaptureSim, YuY2PassesThroughAndOthersArriveAsBottomUpRgb24)
{
    TScopedCaptureBackend use(SimDevices("[camera]\nname=C\nformat=YUY2 64x48 60\nformat=MJPG 66x50 60\nformat=NV12 64x48 60\n"));
    struct TCase {
        int Index;
        TGuid Want;
        TGuid Got;
        size_t Bytes;
    } cases[] = {{0, MEDIASUBTYPE_YUY2, MEDIASUBTYPE_YUY2, 64 * 48 * 2},
                 {0, MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB24, 192 * 48},
                 {1, MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB24, 200 * 50}, // 3*66=198 padded to 200
                 {2, MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB24, 192 * 48}};
    for (auto& c : cases) {
        TGraph g;
        ASSERT_EQ(S_OK, g.Open("C", c.Index, c.Want)) << c.Index;
        TMediaType mt;
        ASSERT_EQ(S_OK, g.Grabber->GetConnectedMediaType(mt));
        EXPECT_EQ(c.Got, mt.SubType);
        TVideoInfoHeader vih;
        ASSERT_TRUE(ReadVideoInfo(mt, vih));
        EXPECT_GT(vih.bmiHeader.biHeight, 0);
        ASSERT_TRUE(g.WaitFrames(3)) << c.Index;
        std::lock_guard<std::mutex> lock(g.CB->Lock);
        EXPECT_EQ(c.Bytes, g.CB->Last.size()) << c.Index;
    }
}

TEST(CaptureSim, RgbConversionKeepsRowsBottomUp)
{
    // A top row of white over black: converted bottom-up, the last stored row is white.
    TFrameConverter conv(MakeVideoMediaType(MEDIASUBTYPE_YUY2, 4, 2, 0), MEDIASUBTYPE_RGB24);
    ASSERT_TRUE(conv.Ok());
    std::vector<uint8_t> yuy2 = {235, 128, 235, 128, 235, 128, 235, 128, 16, 128, 16, 128, 16, 128, 16, 128};
    size_t len = 0;
    const uint8_t* out = conv.Convert(yuy2.data(), yuy2.size(), len);
    ASSERT_TRUE(out);
    ASSERT_EQ(24u, len);
    EXPECT_LT(out[0], 10);
    EXPECT_GT(out[12], 245);
    EXPECT_FALSE(conv.Convert(yuy2.data(), yuy2.size() - 1, len)); // short frame: dropped
}

TEST(CaptureSim, FaultSwitches)
{
    TScopedCaptureBackend use(SimDevices("[camera]\nname=Preview\nfault=render-preview\nformat=YUY2 64x48 30\n"
                                  "[camera]\nname=Both\nfault=render-preview,render-capture\nformat=YUY2 64x48 30\n"
                                  "[camera]\nname=Picky\ngrabber-rejects=RGB24\nformat=MJPG 64x48 30\n"
                                  "[camera]\nname=Run\nfault=run\nformat=YUY2 64x48 30\n"
                                  "[camera]\nname=Odd\nformat=ABCD 64x48 30\n"));
    {
        TGraph g;
        EXPECT_EQ(S_OK, g.Open("Preview", 0, MEDIASUBTYPE_YUY2)); // capture category still works
    }
    {
        TGraph g;
        EXPECT_EQ(VFW_E_CANNOT_CONNECT, g.Open("Both", 0, MEDIASUBTYPE_YUY2));
    }
    {
        TGraph g;
        EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, g.Open("Picky", 0, MEDIASUBTYPE_RGB24));
    }
    {
        TGraph g;
        EXPECT_EQ(E_FAIL, g.Open("Run", 0, MEDIASUBTYPE_YUY2));
    }
    {
        TGraph g;
        EXPECT_EQ(VFW_E_CANNOT_CONNECT, g.Open("Odd", 0, MEDIASUBTYPE_RGB24));
    }
}

TEST(CaptureSim, UnplugStopsFramesAndLeavesEnumerationReplugResumes)
{
    auto sim = SimDevices("[camera]\nname=C\nformat=YUY2 64x48 100\n");
    TScopedCaptureBackend use(sim);
    TGraph g;
    ASSERT_EQ(S_OK, g.Open("C", 0, MEDIASUBTYPE_YUY2));
    ASSERT_TRUE(g.WaitFrames(2));
    sim->Device("C")->Unplug();
    EXPECT_TRUE(EnumDeviceNames(CLSID_VideoInputDeviceCategory).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a frame in flight may still land
    int n = g.CB->Frames();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(n, g.CB->Frames());
    sim->Device("C")->Replug();
    EXPECT_EQ(1u, EnumDeviceNames(CLSID_VideoInputDeviceCategory).size());
    EXPECT_TRUE(g.WaitFrames(n + 2));
}

TEST(CaptureSim, ManualFramesArePushedByTheTest)
{
    auto sim = SimDevices("[camera]\nname=C\nframes=manual\nformat=RGB24 8x2 30\n");
    TScopedCaptureBackend use(sim);
    TGraph g;
    ASSERT_EQ(S_OK, g.Open("C", 0, MEDIASUBTYPE_RGB24));
    EXPECT_EQ(0, g.CB->Frames());
    std::vector<uint8_t> frame(24 * 2, 7);
    EXPECT_EQ(1, sim->Device("C")->PushFrame(frame));
    EXPECT_EQ(1, sim->Device("C")->PushFrame());
    EXPECT_EQ(2, g.CB->Frames());
    g.Control->Stop();
    EXPECT_EQ(0, sim->Device("C")->PushFrame());
    int state = -1;
    g.Control->GetState(200, state);
    EXPECT_EQ(0, state);
}

TEST(CaptureSim, DefaultDevicesAllWork)
{
    // The camera window takes the first camera, the camera push the last one: both must
    // open with the default set.
    TScopedCaptureBackend use(TSimCaptureBackend::Defaults());
    EXPECT_EQ((std::vector<std::string>{"Orvel Virtual Camera"}), EnumDeviceNames(CLSID_VideoInputDeviceCategory));
    EXPECT_EQ((std::vector<std::string>{"Orvel Virtual Microphone"}), EnumDeviceNames(CLSID_AudioInputDeviceCategory));
    auto f = Bind("Orvel Virtual Camera");
    ASSERT_TRUE(f);
    TPinList pins(f);
    std::shared_ptr<IAMStreamConfig> cfg;
    ASSERT_EQ(S_OK, pins.Items(0)->QueryStreamConfig(cfg));
    TEnumMediaType types(pins.Items(0));
    EXPECT_EQ(S_OK, cfg->SetFormat(types.Items(0)));
}

TEST(CaptureSim, AlwaysFailingDeviceEnumeratesButNeverOpens)
{
    std::string error;
    auto sim = TSimCaptureBackend::FromText("[camera]\nname = Orvel Virtual Camera\n"
                                            "[camera]\nname = Orvel Failing Camera\nfault = always-fail\n",
                                            error);
    ASSERT_TRUE(sim) << error;
    TScopedCaptureBackend use(sim);
    EXPECT_EQ((std::vector<std::string>{"Orvel Virtual Camera", "Orvel Failing Camera"}),
              EnumDeviceNames(CLSID_VideoInputDeviceCategory));
    auto f = Bind("Orvel Failing Camera");
    ASSERT_TRUE(f);
    TPinList pins(f);
    std::shared_ptr<IAMStreamConfig> cfg;
    ASSERT_EQ(S_OK, pins.Items(0)->QueryStreamConfig(cfg));
    TEnumMediaType types(pins.Items(0));
    EXPECT_TRUE(Failed(cfg->SetFormat(types.Items(0))));
}

TEST(CaptureSim, TheExampleFileParses)
{
    std::string err;
    auto b = TSimCaptureBackend::FromFile(ORVEL_SOURCE_DIR "/platform/capture/sim-devices.example", err);
    ASSERT_TRUE(b) << err;
    TScopedCaptureBackend use(b);
    EXPECT_EQ(3u, EnumDeviceNames(CLSID_VideoInputDeviceCategory).size());
    EXPECT_EQ(1u, EnumDeviceNames(CLSID_AudioInputDeviceCategory).size());
    EXPECT_EQ(10000, b->Device("Orvel Flaky Camera")->Spec().UnplugAtMs);
}
