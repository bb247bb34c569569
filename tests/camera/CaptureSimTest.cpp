// The capture device layer against the simulated backend: the lists, the devices file,
// streams in the device's own layout, typed errors, one stream per device, loss reported
// by the capture loop; the merged list; the frame converter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/capture/Capture.h"
#include "platform/capture/FrameConverter.h"
#include "platform/capture/MergedCapture.h"
#include "platform/capture/SimCapture.h"
#include "tests/support/SimDevices.h"

using namespace orvel;
using test::SimDevices;

namespace {

using Clock = std::chrono::steady_clock;

// What a stream delivered: frames (the last one's bytes) and the loss report.
class TCollector {
public:
    // Both callbacks hold a bare pointer to this collector, so the stream must be stopped before
    // the collector is destroyed. They share FLock with the accessors below, because frames may
    // arrive on another thread while the test reads.
    TCaptureSink Sink()
    {
        return {[this](const TCaptureFrame& f) {
                    std::lock_guard<std::mutex> g(FLock);
                    ++FFrames;
                    // The bytes are copied out of the frame, so Last() can still be compared after
                    // the callback has returned and the device has stopped.
                    FLast.assign(f.Data, f.Data + f.Length);
                    FLastTime = f.CaptureTimeUs;
                    FWake.notify_all();
                },
                [this](const TCaptureError& e) {
                    std::lock_guard<std::mutex> g(FLock);
                    FLost.push_back(e);
                    // The time is taken inside the callback rather than when a waiter wakes, so
                    // the unplug test measures the report itself and not the wake-up of the test
                    // thread.
                    FLostAt = Clock::now();
                    FWake.notify_all();
                }};
    }
    // Waits for a total counted since the collector was made, not for n further frames. After a
    // restart into the same collector, a caller has to pass the old count plus one. Gives false if
    // the total is not reached in 20 seconds.
    bool WaitFrames(int n)
    {
        std::unique_lock<std::mutex> l(FLock);
        // The condition is checked under the lock before sleeping, so frames that came before the
        // call count at once and a notification sent early is not missed.
        return FWake.wait_for(l, std::chrono::seconds(20), [&] { return FFrames >= n; });
    }
    bool WaitLost()
    {
        std::unique_lock<std::mutex> l(FLock);
        return FWake.wait_for(l, std::chrono::seconds(20), [&] { return !FLost.empty(); });
    }
    int Frames()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FFrames;
    }
    std::vector<uint8_t> Last()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FLast;
    }
    int64_t LastTime()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FLastTime;
    }
    std::vector<TCaptureError> Lost()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FLost;
    }
    Clock::time_point LostAt()
    {
        std::lock_guard<std::mutex> g(FLock);
        return FLostAt;
    }

private:
    std::mutex FLock;
    std::condition_variable FWake;
    int FFrames = 0;
    std::vector<uint8_t> FLast;
    int64_t FLastTime = 0;
    std::vector<TCaptureError> FLost;
    Clock::time_point FLostAt;
};

// Gives a null pointer on failure. The error is copied out whether or not the open succeeded, so
// one variable can be reused from call to call without keeping a stale code.
std::shared_ptr<ICaptureDevice> Open(const std::string& name, TCaptureError* why = nullptr)
{
    TCaptureError error;
    auto d = OpenDeviceByName(TCaptureKind::Video, name, error);
    if (why)
        *why = error;
    return d;
}

// The result of ListDevices is dropped here; a failed listing shows up as a list that differs from
// the expected paths.
std::vector<std::string> Paths(TCaptureKind kind)
{
    std::vector<TCaptureDeviceInfo> devices;
    CaptureBackend().ListDevices(kind, devices);
    std::vector<std::string> out;
    for (auto& d : devices)
        out.push_back(d.Path);
    return out;
}

} // namespace

TEST(CaptureSim, ListsCamerasAndMicrophonesInFileOrderWithTheirPaths)
{
    // A camera without a path is named after its position among the cameras. The one with its own
    // path still takes a position, so the third becomes sim:2 and not sim:1, while the microphone
    // in between does not count and has numbering of its own.
    TScopedCaptureBackend use(SimDevices("[camera]\nname=B\n[microphone]\nname=M\n[camera]\nname=A\npath=/dev/fake9\n"
                                         "[camera]\nname=B\n"));
    // The two cameras called B both stay in the list; equal names are not merged.
    EXPECT_EQ((std::vector<std::string>{"B", "A", "B"}), EnumDeviceNames(TCaptureKind::Video));
    EXPECT_EQ((std::vector<std::string>{"M"}), EnumDeviceNames(TCaptureKind::Audio));
    EXPECT_EQ((std::vector<std::string>{"sim:0", "/dev/fake9", "sim:2"}), Paths(TCaptureKind::Video));
    EXPECT_EQ((std::vector<std::string>{"sim:mic:0"}), Paths(TCaptureKind::Audio));
}

TEST(CaptureSim, MalformedFilesNameTheLine)
{
    // The first six texts break one rule apiece: a key before any section, a size without a
    // height, an unknown fault, an unknown section, an unknown format option, and a camera without
    // a name.
    const char* bad[] = {"name=x\n", "[camera]\nname=x\nformat=YUY2 640 30\n", "[camera]\nname=x\nfault=explode\n",
                         "[tv]\n", "[camera]\nname=x\nformat=YUY2 640x480 30 colour=red\n", "[camera]\nformat=YUY2 64x48 5\n",
                         // Frame rates whose frame time no clock holds, or no number at all.
                         "[camera]\nname=x\nformat=YUY2 64x48 1e-300\n", "[camera]\nname=x\nformat=YUY2 64x48 nan\n",
                         "[camera]\nname=x\nformat=YUY2 64x48 30 rate=inf\n",
                         "[camera]\nname=x\nformat=YUY2 64x48 30 rate=1e-15\n",
                         // Words of the old graph imitation are refused, not ignored.
                         "[camera]\nname=x\nformat=YUY2 64x48 30 info=vi2\n", "[camera]\nname=x\nfault=no-pins\n"};
    for (const char* text : bad) {
        std::string err;
        EXPECT_FALSE(TSimCaptureBackend::FromText(text, err)) << text;
        // This looks for the word "line" in the message; the line number itself is not compared.
        EXPECT_NE(std::string::npos, err.find("line")) << text;
    }
}

TEST(CaptureSim, FormatsKeepTheFilesOrderSizeRateAndRowOrder)
{
    TScopedCaptureBackend use(SimDevices("[camera]\nname=C\nformat=YUY2 1280x720 30\nformat=RGB24 64x-48 15\n"
                                         "format=RGB24 64x48 7.5\nformat=MJPG 640x480 30 interval=0\n"));
    auto dev = Open("C");
    ASSERT_TRUE(dev);
    const auto& f = dev->Formats();
    ASSERT_EQ(4u, f.size());
    EXPECT_EQ(PixelYUY2, f[0].PixelFormat);
    EXPECT_EQ(1280, f[0].Width);
    EXPECT_EQ(720, f[0].Height);
    EXPECT_DOUBLE_EQ(30.0, f[0].FrameRate());
    EXPECT_EQ(48, f[1].Height); // a negative height in the file: rows top-down
    EXPECT_FALSE(f[1].BottomUp);
    EXPECT_TRUE(f[2].BottomUp);
    EXPECT_NEAR(7.5, f[2].FrameRate(), 1e-9);
    EXPECT_EQ(0u, f[3].IntervalDen); // no interval named: listed at 30
    EXPECT_DOUBLE_EQ(30.0, f[3].FrameRate());
}

TEST(CaptureSim, StreamsEachFormatInItsOwnLayoutWithACaptureTime)
{
    TScopedCaptureBackend use(SimDevices("[camera]\nname=C\nformat=YUY2 64x48 60\nformat=RGB24 66x48 60\n"
                                         "format=NV12 64x48 60\nformat=MJPG 64x48 60\n"));
    // YUY2 takes two bytes a pixel, 64 * 48 * 2 = 6144. NV12 takes 3072 bytes of luma and half as
    // many of chroma, 4608 together. The RGB24 format is 66 wide because its 198 bytes of pixels
    // are not a multiple of four, so row padding shows up in the length; 64 pixels would take 192
    // bytes and hide it.
    struct TCase {
        int Index;
        size_t Length; // 0: a JPEG picture
    } cases[] = {{0, 64 * 48 * 2}, {1, size_t(Rgb24Stride(66)) * 48}, {2, 64 * 48 * 3 / 2}, {3, 0}};
    auto dev = Open("C");
    ASSERT_TRUE(dev);
    for (const TCase& c : cases) {
        TCollector got;
        // Read from the steady clock in microseconds, the scale on which the capture time is
        // compared below. A stream that stamped its frames from the wall clock would not be
        // comparable with it.
        const int64_t before = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
        // An error object tests true when it holds an error, so ASSERT_FALSE means that the start
        // succeeded.
        ASSERT_FALSE(dev->Start(c.Index, got.Sink())) << c.Index;
        ASSERT_TRUE(got.WaitFrames(2)) << c.Index;
        dev->Stop();
        const int n = got.Frames();
        // At 60 fps a frame is due about every 17 ms, so 40 ms gives a loop that is still running
        // time for two more.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        EXPECT_EQ(n, got.Frames()) << "no frame after Stop returned";
        const std::vector<uint8_t> last = got.Last();
        // A compressed picture has no fixed size, so it is recognised by the start-of-image marker
        // FF D8 that opens a JPEG stream.
        if (c.Length)
            EXPECT_EQ(c.Length, last.size()) << c.Index;
        else
            EXPECT_TRUE(last.size() > 4 && last[0] == 0xFF && last[1] == 0xD8) << "a JPEG picture";
        EXPECT_GE(got.LastTime(), before);
    }
}

TEST(CaptureSim, FaultsGiveTypedErrors)
{
    struct TCase {
        const char* Text;
        TCaptureErrc Expected;
    } cases[] = {
        {"[camera]\nname=C\nfault=setformat\n", TCaptureErrc::FormatRejected},
        {"[camera]\nname=C\nformat=YUY2 64x48 30 setformat=fail\n", TCaptureErrc::FormatRejected},
        {"[camera]\nname=C\nfault=start\n", TCaptureErrc::StartFailed},
        {"[camera]\nname=C\nfault=always-fail\n", TCaptureErrc::FormatRejected},
        {"[microphone]\nname=C\n", TCaptureErrc::Unsupported},
    };
    for (const TCase& c : cases) {
        TScopedCaptureBackend use(SimDevices(c.Text));
        // The last case has a microphone in place of a camera, so both lists are joined and the
        // single entry is opened whichever kind it is.
        std::vector<TCaptureDeviceInfo> all, mics;
        CaptureBackend().ListDevices(TCaptureKind::Video, all);
        CaptureBackend().ListDevices(TCaptureKind::Audio, mics);
        all.insert(all.end(), mics.begin(), mics.end());
        ASSERT_EQ(1u, all.size()) << c.Text;
        TCaptureError error;
        auto dev = CaptureBackend().OpenDevice(all[0], error);
        // Opening has to succeed even for the faulty devices: these faults belong to Start, and a
        // failure here would test the wrong step.
        ASSERT_TRUE(dev) << c.Text;
        TCollector got;
        const TCaptureError started = dev->Start(0, got.Sink());
        EXPECT_EQ(c.Expected, started.Code) << c.Text;
        EXPECT_FALSE(started.Text.empty());
        // Stop is also called after a start that failed, so it must cope with a device that has no
        // stream running.
        dev->Stop();
    }
}

TEST(CaptureSim, OpenFailuresAndTheBackendsSwitches)
{
    auto sim = SimDevices("[camera]\nname=Good\n[camera]\nname=Closed\nfault=open\n[camera]\nname=Hidden\nfault=hidden\n");
    TScopedCaptureBackend use(sim);
    // The two faults differ in what the user sees: a camera with fault=open is still listed but
    // cannot be opened, while a hidden one is missing from the list.
    EXPECT_EQ((std::vector<std::string>{"Good", "Closed"}), EnumDeviceNames(TCaptureKind::Video));
    TCaptureError why;
    EXPECT_FALSE(Open("Closed", &why));
    EXPECT_EQ(TCaptureErrc::NotFound, why.Code);
    EXPECT_FALSE(Open("Nobody", &why));
    EXPECT_EQ(TCaptureErrc::NotFound, why.Code);
    // The switches act on a backend that is already installed. FailOpen is cleared again before
    // FailListing is set, so the two failures are observed separately.
    sim->FailOpen = true;
    EXPECT_FALSE(Open("Good"));
    sim->FailOpen = false;
    sim->FailListing = true;
    std::vector<TCaptureDeviceInfo> devices;
    EXPECT_TRUE(CaptureBackend().ListDevices(TCaptureKind::Video, devices));
    EXPECT_TRUE(devices.empty());
}

TEST(CaptureSim, ASecondStreamOfAStreamingDeviceIsRefusedAsBusy)
{
    auto sim = SimDevices("[camera]\nname=C\nformat=YUY2 64x48 30\n");
    TScopedCaptureBackend use(sim);
    // Two handles to one device may exist side by side; the device is claimed by Start, not by
    // opening it.
    auto first = Open("C"), second = Open("C");
    ASSERT_TRUE(first && second);
    TCollector a, b;
    ASSERT_FALSE(first->Start(0, a.Sink()));
    const TCaptureError refused = second->Start(0, b.Sink());
    EXPECT_EQ(TCaptureErrc::Busy, refused.Code);
    EXPECT_EQ(1, sim->Device("C")->BusyCount());
    // The refused start must leave the running stream alone: the first collector goes on receiving
    // and the second has seen nothing.
    EXPECT_TRUE(a.WaitFrames(2));
    EXPECT_EQ(0, b.Frames());
    // Restarting the stream that holds the device is no second stream.
    EXPECT_FALSE(first->Start(0, a.Sink()));
    first->Stop();
    // Stopping the first stream releases the claim, so the handle that was refused earlier can now
    // start without being opened again.
    EXPECT_FALSE(second->Start(0, b.Sink()));
    EXPECT_TRUE(b.WaitFrames(1));
    second->Stop();
}

TEST(CaptureSim, UnplugIsReportedByTheCaptureLoopWithinOneFrameInterval)
{
    // 10 fps: one frame interval is 100 ms.
    auto sim = SimDevices("[camera]\nname=C\nformat=YUY2 64x48 10\n[camera]\nname=M\nframes=manual\n");
    TScopedCaptureBackend use(sim);
    auto dev = Open("C");
    ASSERT_TRUE(dev);
    TCollector got;
    ASSERT_FALSE(dev->Start(0, got.Sink()));
    ASSERT_TRUE(got.WaitFrames(1));
    // Taken before Unplug, so the measured span covers the whole call and cannot come out too
    // short.
    const auto unplugged = Clock::now();
    sim->Device("C")->Unplug();
    ASSERT_TRUE(got.WaitLost());
    const auto lost = got.Lost();
    ASSERT_EQ(1u, lost.size());
    EXPECT_EQ(TCaptureErrc::DeviceLost, lost[0].Code);
    // One interval plus scheduling slack on a shared machine; far below any frame time-out.
    EXPECT_LT(got.LostAt() - unplugged, std::chrono::milliseconds(100 + 400));
    const int frames = got.Frames();
    // 250 ms covers two full intervals at 10 fps, long enough for a stray frame to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(frames, got.Frames()) << "nothing after the loss";
    EXPECT_TRUE(EnumDeviceNames(TCaptureKind::Video) == std::vector<std::string>{"M"});
    dev->Stop();
    // The handle outlives the unplugging. Starting it gives NotFound while the device is away, and
    // the same handle works again after Replug without a new open.
    EXPECT_EQ(TCaptureErrc::NotFound, dev->Start(0, got.Sink()).Code);
    sim->Device("C")->Replug();
    ASSERT_FALSE(dev->Start(0, got.Sink()));
    // The collector still holds the count from before the loss, so one more than that proves a new
    // frame.
    EXPECT_TRUE(got.WaitFrames(frames + 1));
    dev->Stop();

    // A device whose frames a test pushes reports its loss too.
    auto manual = Open("M");
    TCollector m;
    // No frame is pushed to this camera, so the loss report cannot depend on a frame being
    // delivered first.
    ASSERT_FALSE(manual->Start(0, m.Sink()));
    sim->Device("M")->Unplug();
    EXPECT_TRUE(m.WaitLost());
    manual->Stop();
}

TEST(CaptureSim, ManualFramesArePushedByTheTest)
{
    auto sim = SimDevices("[camera]\nname=C\nformat=YUY2 4x2 30\nframes=manual\n");
    TScopedCaptureBackend use(sim);
    auto dev = Open("C");
    TCollector got;
    // PushFrame gives 0 while no stream is running, before Start as well as after Stop, and 1 when
    // a stream took the frame.
    EXPECT_EQ(0, sim->Device("C")->PushFrame());
    ASSERT_FALSE(dev->Start(0, got.Sink()));
    // 100 ms is about three intervals at 30 fps, so a camera that ignored frames=manual would have
    // delivered by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(0, got.Frames());
    // A 4x2 YUY2 picture takes 4 * 2 * 2 = 16 bytes. The frame has reached the sink when PushFrame
    // returns, which is why Last() is read without waiting.
    EXPECT_EQ(1, sim->Device("C")->PushFrame(std::vector<uint8_t>(16, 7)));
    EXPECT_EQ(std::vector<uint8_t>(16, 7), got.Last());
    // Without bytes from the test the simulator supplies a frame itself, again 16 bytes long to
    // suit the format.
    EXPECT_EQ(1, sim->Device("C")->PushFrame());
    EXPECT_EQ(16u, got.Last().size());
    dev->Stop();
    EXPECT_EQ(0, sim->Device("C")->PushFrame());
}

TEST(CaptureSim, DefaultsAndTheExampleFile)
{
    {
        // The camera window takes the first camera, the camera push the last one: both
        // must open with the default set.
        TScopedCaptureBackend use(TSimCaptureBackend::Defaults());
        EXPECT_EQ((std::vector<std::string>{"Orvel Virtual Camera"}), EnumDeviceNames(TCaptureKind::Video));
        EXPECT_EQ((std::vector<std::string>{"Orvel Virtual Microphone"}), EnumDeviceNames(TCaptureKind::Audio));
        auto dev = Open("Orvel Virtual Camera");
        ASSERT_TRUE(dev);
        EXPECT_EQ(5u, dev->Formats().size());
        TCollector got;
        ASSERT_FALSE(dev->Start(0, got.Sink()));
        EXPECT_TRUE(got.WaitFrames(1));
        dev->Stop();
    }
    std::string err;
    // The example file is read from the source tree, so the device counts and the camera name
    // below have to change together with it.
    auto b = TSimCaptureBackend::FromFile(ORVEL_SOURCE_DIR "/platform/capture/sim-devices.example", err);
    ASSERT_TRUE(b) << err;
    TScopedCaptureBackend use(b);
    EXPECT_EQ(3u, EnumDeviceNames(TCaptureKind::Video).size());
    EXPECT_EQ(1u, EnumDeviceNames(TCaptureKind::Audio).size());
    EXPECT_EQ(10000, b->Device("Orvel Flaky Camera")->Spec().UnplugAtMs);
}

TEST(MergedCapture, ListsEveryPartInOrderAndOpensThroughThePartThatKnowsThePath)
{
    auto system = SimDevices("[camera]\nname=USB Camera\npath=/dev/video0\n[microphone]\nname=Mic\npath=pulse:mic\n");
    auto broken = SimDevices("[camera]\nname=Broken\n");
    broken->FailListing = true;
    auto virt = SimDevices("[camera]\nname=Virtual\npath=virt:0\n");
    TMergedCaptureBackend merged({system, broken, virt});
    std::vector<TCaptureDeviceInfo> cams;
    // One part fails to list, yet the call succeeds and the devices of the other two keep their
    // order.
    EXPECT_FALSE(merged.ListDevices(TCaptureKind::Video, cams));
    ASSERT_EQ(2u, cams.size());
    EXPECT_EQ("USB Camera", cams[0].Name);
    EXPECT_EQ("Virtual", cams[1].Name);
    TCaptureError error;
    // The path virt:0 is known to the last part alone, so the open has to get past the parts that
    // do not have it.
    auto dev = merged.OpenDevice(cams[1], error);
    ASSERT_TRUE(dev);
    EXPECT_EQ("Virtual", dev->Info().Name);
    EXPECT_FALSE(merged.OpenDevice({"Nobody", "none:0", TCaptureKind::Video}, error));
    EXPECT_EQ(TCaptureErrc::NotFound, error.Code);
    // Every part failing is an error; some failing is not.
    TMergedCaptureBackend allBroken({broken});
    EXPECT_TRUE(allBroken.ListDevices(TCaptureKind::Video, cams));
    // Both parts are simulated backends, and the search is expected to give the later one, not the
    // first it meets.
    EXPECT_EQ(virt, FindSimulatedBackend(std::make_shared<TMergedCaptureBackend>(
                        std::vector<std::shared_ptr<ICaptureBackend>>{system, virt})));
}

TEST(FrameConverter, DecodesMjpegAndConvertsRawLayoutsToBottomUpRgb24)
{
    // A JPEG picture from the simulated camera, decoded and converted in one step.
    TScopedCaptureBackend use(SimDevices("[camera]\nname=C\nformat=MJPG 64x48 60\nformat=RGB24 64x-48 60\n"));
    auto dev = Open("C");
    ASSERT_TRUE(dev);
    // Format 0 is a JPEG and format 1 is RGB24 with rows top-down. Both must come out bottom-up,
    // so the same pixel checks serve for both.
    for (int index : {0, 1}) {
        TCollector got;
        ASSERT_FALSE(dev->Start(index, got.Sink()));
        ASSERT_TRUE(got.WaitFrames(1));
        dev->Stop();
        TFrameConverter conv(dev->Formats()[size_t(index)], PixelRGB24);
        ASSERT_TRUE(conv.Ok());
        const std::vector<uint8_t> in = got.Last();
        size_t len = 0;
        const uint8_t* out = conv.Convert(in.data(), in.size(), len);
        ASSERT_TRUE(out) << index;
        EXPECT_EQ(size_t(Rgb24Stride(64)) * 48, len);
        // The pattern's stripe of frame-number bits runs along the top; in bottom-up rows it
        // is at the end of the buffer. Its last bit (x 56-63) is dark for the first 128
        // frames, where the ramp below it is at its brightest. (The stripe's first bit is the
        // frame number's lowest: dark or bright by which frame came last.)
        const size_t stride = size_t(Rgb24Stride(64));
        // A row takes 192 bytes and the picture 9216, so this reads byte 9204: pixel 60 of the
        // last row in the buffer, which is the top row of the picture.
        EXPECT_LT(out[len - stride + 3 * 60], 60) << index << ": the top row is the stripe";
        EXPECT_GT(out[3 * 60], 120) << index << ": the bottom row is the ramp";
        // Compares the first pixel of the bottom row with pixel 31 of the top row, so a buffer
        // filled with one value would fail.
        EXPECT_GT(std::abs(int(out[0]) - int(out[len - 1 - 3 * 32])), 0);
    }
    // Short input and unknown layouts are refused, not read past.
    TFrameConverter yuy2(MakeVideoFormat(PixelYUY2, 64, 48, 30), PixelRGB24);
    size_t len = 0;
    std::vector<uint8_t> shortFrame(100);
    // 100 bytes are far fewer than the 6144 that a 64x48 YUY2 picture needs, and the answer is a
    // null pointer. An unknown layout is turned down earlier, when the converter is built, and
    // shows in Ok().
    EXPECT_EQ(nullptr, yuy2.Convert(shortFrame.data(), shortFrame.size(), len));
    EXPECT_FALSE(TFrameConverter(MakeVideoFormat(FourCC('H', '2', '6', '4'), 64, 48, 30), PixelRGB24).Ok());
}
