// The encoder component against a real RTSP receiver on 127.0.0.1.
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/encoder/FFEncoder.h"
#include "tests/push/PushTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <thread>

using namespace orvel;
using namespace orvel::test;

namespace {

const std::string KX264Part = " -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency -crf 25 -bf 0 -g 10 "
                              "-fflags nobuffer -c:a libopus -b:a 64k -f rtsp -rtsp_transport tcp -y ";

class FFEncoderE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        Devices.Cameras = {{"Virtual Camera", 640, 360, 30}};
        Devices.Microphones = {{"Virtual Microphone", 48000, 1, 440}};
        ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));
        Encoder.OnPreviewBitmap = [this](const TPreviewInfo& p) {
            ++Previews;
            if (p.Bitmap) {
                PreviewWidth = p.Bitmap->Width;
                PreviewHeight = p.Bitmap->Height;
                // The picture must be readable for the whole handler.
                volatile uint8_t last = p.Bitmap->Bits[size_t(p.Bitmap->Stride) * p.Bitmap->Height - 1];
                (void)last;
            }
        };
        Encoder.OnProgress = [this](const TProgressInfo& p) {
            ++Progresses;
            LastProgress = p;
        };
        Encoder.OnTerminate = [this](const TTerminateInfo& t) {
            ++Terminates;
            LastTerminate = t;
        };
    }

    void TearDown() override { Encoder.Stop(true); }

    // Lets the UI thread run the encoder's events for a while.
    void RunFor(int ms)
    {
        Ui.PumpUntil([] { return false; }, ms);
    }

    std::string ScreenLine(const std::string& url, bool microphone = true)
    {
        std::string line = "-f gdigrab -r 20 -i \"desktop\"";
        if (microphone)
            line += " -thread_queue_size 1024 -f dshow -audio_buffer_size 100 -i \"audio=Virtual Microphone\"";
        return line + KX264Part + "\"" + url + "\"";
    }

    std::string CameraLine(const std::string& url, const std::string& size = " -video_size 640x360")
    {
        return "-f dshow -rtbufsize 512K -thread_queue_size 256 -framerate 30" + size +
               " -i \"video=Virtual Camera:audio=Virtual Microphone\" -pix_fmt yuv420p -fflags nobuffer "
               "-max_delay 1 -profile:v high -preset ultrafast -tune zerolatency -c:v libx264 -crf 30 -r 30 "
               "-c:a libopus -b:a 64k -f rtsp -bf 0 -g 10 -rtsp_transport tcp -y \"" +
               url + "\"";
    }

    TManualDispatcher Ui;
    TScopedUiDispatcher UiGuard{Ui};
    TFFVirtualDevices Devices;
    TScopedFFCaptureDevices DevicesGuard{Devices};
    TTempDir Dir;
    TFFEncoder Encoder;
    int Previews = 0, Progresses = 0, Terminates = 0;
    int PreviewWidth = 0, PreviewHeight = 0;
    TProgressInfo LastProgress;
    TTerminateInfo LastTerminate;
};

const nlohmann::json* StreamOf(const nlohmann::json& probe, const std::string& type)
{
    if (!probe.is_object() || !probe.contains("streams"))
        return nullptr;
    for (const auto& s : probe["streams"])
        if (s.value("codec_type", "") == type)
            return &s;
    return nullptr;
}

int Packets(const nlohmann::json& s) { return std::stoi(s.value("nb_read_packets", "0")); }

} // namespace

TEST_F(FFEncoderE2E, ScreenPushWithMicrophoneArrivesAsH264AndOpus)
{
    if (!HaveDisplay())
        GTEST_SKIP() << "no X display (DISPLAY is not set): the screen push needs one";
    TRtspReceiver rx(Dir.Path());
    ASSERT_TRUE(rx.Start());
    ASSERT_EQ(Encoder.AddTask(ScreenLine(rx.Url())), 0) << Encoder.LastError();
    Encoder.Start(1);
    EXPECT_TRUE(Encoder.Working());
    RunFor(3000);
    Encoder.Stop(true);
    EXPECT_FALSE(Encoder.Working());
    EXPECT_EQ(Terminates, 1);
    EXPECT_TRUE(LastTerminate.Finished);
    EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
    ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();

    auto probe = Probe(rx.File());
    const auto* v = StreamOf(probe, "video");
    const auto* a = StreamOf(probe, "audio");
    ASSERT_TRUE(v && a) << probe.dump();
    EXPECT_EQ((*v)["codec_name"], "h264");
    EXPECT_EQ((*a)["codec_name"], "opus");
    EXPECT_EQ((*a)["sample_rate"], "48000");
    // The whole screen at its own size; the preview shows the same picture.
    EXPECT_EQ((*v)["width"], PreviewWidth);
    EXPECT_EQ((*v)["height"], PreviewHeight);
    EXPECT_GT(PreviewWidth, 0);
    // About 3 s at 20 fps; a loaded machine may lose some frames, never gain any.
    EXPECT_GE(Packets(*v), 30);
    EXPECT_LE(Packets(*v), 75);
    EXPECT_GE(Packets(*a), 80); // 20 ms Opus packets
    EXPECT_GE(Previews, 10);
    EXPECT_GE(Progresses, 3);
    EXPECT_GT(LastProgress.FrameNumber, 0);
    EXPECT_GT(LastProgress.CurrentSize, 0);
    EXPECT_GT(LastProgress.CurrentDuration, 1000000);
}
