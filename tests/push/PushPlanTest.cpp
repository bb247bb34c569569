// The push plan's command line: what the debug log shows must be a command of the ffmpeg
// program on this desk (Linux input names and syntax), and a POSIX shell must split it into
// exactly the plan's words, whatever device names and addresses hold.
#include "platform/capture/CaptureTypes.h"
#include "platform/encoder/PushPlan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace orvel;

namespace {

// Checks how a push plan is written out as ffmpeg arguments and whether those arguments survive a
// shell. ScreenPlan builds a plain screen push, and the cases copy it and change fields, so an
// edit there reaches every expected line. The first test joins Arguments() with spaces and
// compares the start of the result with literal text. The second quotes each argument, lets a real
// shell split the line, and compares the words that come back.
std::string Joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const auto& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

TPushPlan ScreenPlan()
{
    TPushPlan plan;
    plan.Video = TPushVideoSource{};
    plan.Video->Url = ":0.0";
    plan.Video->Rate = {20, 1};
    plan.Output.VideoCodec = "libx264";
    plan.Output.PixelFormat = "yuv420p";
    // The options are expected in key order, not in the order written here: "-g 10" comes before
    // "-preset ultrafast".
    plan.Output.VideoOptions = {{"preset", "ultrafast"}, {"g", "10"}};
    plan.Output.Format = "rtsp";
    plan.Output.MuxerOptions = {{"rtsp_transport", "tcp"}};
    plan.Output.Overwrite = true;
    plan.Output.Url = "rtsp://127.0.0.1:8554/live/teacher";
    return plan;
}

} // namespace

TEST(PushPlan, PrintsTheProgramsLinuxInputsAndTheSameOutput)
{
    struct TCase {
        const char* What;
        TPushPlan Plan;
        std::string Expected;
    };
    std::vector<TCase> cases;

    cases.push_back({"whole X screen", ScreenPlan(),
                     "-f x11grab -framerate 20 -i :0.0 -c:v libx264 -pix_fmt yuv420p -g 10 -preset ultrafast "
                     "-f rtsp -rtsp_transport tcp -y rtsp://127.0.0.1:8554/live/teacher"});

    // Y is left alone, so the grab offset is expected as "+1920,0" after the display name, while
    // the size becomes its own -video_size option.
    TPushPlan area = ScreenPlan();
    area.Video->X = 1920;
    area.Video->Width = 1280;
    area.Video->Height = 1024;
    area.Video->DrawMouse = false;
    area.Video->ThreadQueueSize = 8;
    cases.push_back({"one monitor", area,
                     "-f x11grab -thread_queue_size 8 -draw_mouse 0 -framerate 20 -video_size 1280x1024 "
                     "-i :0.0+1920,0 -c:v libx264"});

    TPushPlan camera = ScreenPlan();
    camera.Video->Kind = TVideoSourceKind::Camera;
    camera.Video->Url = "/dev/video2";
    camera.Video->Width = 1280;
    camera.Video->Height = 720;
    camera.Video->PixelFormat = PixelMJPG;
    camera.Video->Rate = {30, 1};
    camera.Video->ThreadQueueSize = 256;
    // Replaces the whole set, so the screen plan's preset and g must not show up in the camera's
    // line. The stream suffix is added in printing: "profile" becomes "-profile:v", as "b" becomes
    // "-b:a" for sound.
    camera.Output.VideoOptions = {{"profile", "high"}};
    camera.Output.FrameRate = {30, 1};
    camera.Output.FormatOptions = {{"fflags", "nobuffer"}, {"max_delay", "1"}};
    camera.Audio = TPushAudioSource{};
    camera.Audio->Url = "alsa_input.usb-Mic-00.mono";
    camera.Audio->SampleRate = 48000;
    camera.Audio->Channels = 2;
    // Printed as a byte count: 48000 samples x 2 channels x 2 bytes x 0.1 s = 19200, the
    // -fragment_size expected below. A change of rate or channels changes that number too.
    camera.Audio->BufferMs = 100;
    camera.Audio->ThreadQueueSize = 256;
    camera.Output.AudioCodec = "libopus";
    camera.Output.AudioOptions = {{"b", "64k"}};
    cases.push_back({"camera and microphone", camera,
                     "-f v4l2 -thread_queue_size 256 -framerate 30 -input_format mjpeg -video_size 1280x720 "
                     "-i /dev/video2 -f pulse -thread_queue_size 256 -channels 2 -fragment_size 19200 "
                     "-sample_rate 48000 -i alsa_input.usb-Mic-00.mono -c:v libx264 -pix_fmt yuv420p "
                     "-profile:v high -r 30 -c:a libopus -b:a 64k -fflags nobuffer -max_delay 1 -f rtsp"});

    TPushPlan virtualCamera = ScreenPlan();
    virtualCamera.Video->Kind = TVideoSourceKind::TestPicture;
    virtualCamera.Video->Url = "testsrc2=size=640x360:rate=30";
    // Gives "-re": ffmpeg would otherwise generate the test picture as fast as it can encode. The
    // rate is part of the source's own description, so no -framerate is expected although Rate is
    // still set.
    virtualCamera.Video->Paced = true;
    cases.push_back({"virtual camera", virtualCamera, "-re -f lavfi -i testsrc2=size=640x360:rate=30 -c:v"});

    // One encoding for both: the network output and the file in the tee muxer's list,
    // its separators in the address and the path escaped.
    TPushPlan recorded = camera;
    recorded.Output.Url = "rtsp://127.0.0.1:8554/live|a";
    // A record plan alone switches the output to tee: the rtsp format and its options move into
    // the brackets of the first entry, and global headers and explicit maps are added.
    recorded.Record = TRecordPlan{};
    recorded.Record->Path = "/home/t/Videos/Orvel/2027-01-04 15-30-12 [x].mkv";
    cases.push_back({"recorded", recorded,
                     "-f v4l2 -thread_queue_size 256 -framerate 30 -input_format mjpeg -video_size 1280x720 "
                     "-i /dev/video2 -f pulse -thread_queue_size 256 -channels 2 -fragment_size 19200 "
                     "-sample_rate 48000 -i alsa_input.usb-Mic-00.mono -c:v libx264 -pix_fmt yuv420p "
                     "-profile:v high -r 30 -c:a libopus -b:a 64k -fflags nobuffer -max_delay 1 -flags +global_header "
                     "-map 0:v -map 1:a "
                     "-f tee [f=rtsp:rtsp_transport=tcp]rtsp://127.0.0.1:8554/live\\|a|"
                     "[f=matroska:cluster_time_limit=1000]/home/t/Videos/Orvel/2027-01-04 15-30-12 \\[x\\].mkv"});

    // rfind(text, 0) can match only at position 0, so this is a prefix test: Expected may stop
    // early, and whatever follows it goes unchecked.
    for (const auto& c : cases) {
        const std::string words = Joined(c.Plan.Arguments());
        EXPECT_EQ(words.rfind(c.Expected, 0), 0u) << c.What << "\n  got: " << words << "\n want: " << c.Expected;
        EXPECT_EQ(c.Plan.CommandLine().rfind("ffmpeg ", 0), 0u) << c.What;
        // No word of the other desk's program.
        for (const char* windows : {"gdigrab", "dshow", "desktop", "video=", "audio="})
            EXPECT_EQ(words.find(windows), std::string::npos) << c.What << ": " << windows;
    }
}

// Device names and addresses come from outside (the system, the page): the logged line,
// pasted into a shell, gives back the same words and runs nothing else.
TEST(PushPlan, TheLoggedLineSplitsBackIntoTheSameWordsInAShell)
{
    // No name holds a newline: the shell prints one word per line, so such a word would look the
    // same as two.
    const std::vector<std::string> hostile = {
        "USB Camera \"HD\"", "Cam:audio=Mic", "it's $(touch /tmp/pwned) `id`", "a;b|c&d>e<f", "tab\there",
        "*?[x]~#!{}", "back\\slash", "", "ünïcödé 摄像头",
    };
    for (const std::string& name : hostile) {
        TPushPlan plan = ScreenPlan();
        plan.Audio = TPushAudioSource{};
        // The name is tried both as a whole word and, in the address below, as the tail of a
        // longer one.
        plan.Audio->Url = name;
        plan.Output.Url = "rtsp://host/live/" + name;
        const std::vector<std::string> args = plan.Arguments();
        // printf repeats its format until the arguments run out, which puts each word on its own
        // line. %s prints backslashes as they are, so "back\slash" comes back unchanged.
        std::string line = "printf '%s\\n'";
        for (const auto& a : args)
            line += " " + ShellQuote(a);
        FILE* sh = popen(line.c_str(), "r");
        ASSERT_NE(sh, nullptr);
        std::string out;
        char buf[4096];
        // Reads to the end before pclose, so the shell is not cut off while still writing.
        while (size_t n = fread(buf, 1, sizeof buf, sh))
            out.append(buf, n);
        // A quote left open makes the shell fail with a non-zero status, which is reported here
        // with the line itself.
        ASSERT_EQ(pclose(sh), 0) << line;
        std::string want;
        for (const auto& a : args)
            want += a + "\n";
        EXPECT_EQ(out, want) << "name: " << name;
    }
}
