// The encoder's command-line parser and AddTask's refusals.
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/capture/SimCapture.h"
#include "platform/encoder/FFEncoder.h"
#include "platform/encoder/FFLibrary.h"
#include "platform/encoder/FFOptions.h"
#include "tests/support/PushTestUtil.h"
#include "tests/support/SimDevices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

using namespace orvel;

namespace {

using TOpts = std::map<std::string, std::string>;

// One command line with the plan it has to give. Name becomes the gtest parameter name, so it has
// to be unique and made of letters and digits only.
struct TParseCase {
    const char* Name;
    std::string Line;
    std::vector<TFFInputPlan> Inputs;
    TFFOutputPlan Output;
};

// Builds an expected input in the member order of TFFInputPlan. The default queue of 0 stands for
// an input whose part of the line has no -thread_queue_size.
TFFInputPlan In(std::string fmt, std::string url, TOpts opts = {}, int queue = 0)
{
    return {std::move(fmt), std::move(url), std::move(opts), queue};
}

// The table is built on the first call and kept for the whole run. The lambda is there because
// each expected output is filled field by field before it is moved into its case.
const std::vector<TParseCase>& ParseCases()
{
    static const std::vector<TParseCase> cases = [] {
        std::vector<TParseCase> v;
        {
            TFFOutputPlan o;
            o.Format = "rtsp";
            o.Url = "rtsp://127.0.0.1:8554/live";
            o.VideoCodec = "libx264";
            o.AudioCodec = "libopus";
            o.PixelFormat = "yuv420p";
            // Which map an option lands in depends on its name, not on its neighbours: -fflags
            // sits between video and audio options in the line, yet belongs to FormatOptions
            // below. A stream suffix is cut from the key, so -b:a 64k is stored as b=64k in
            // AudioOptions.
            o.VideoOptions = {{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"crf", "25"}, {"bf", "0"}, {"g", "10"}};
            o.AudioOptions = {{"b", "64k"}};
            o.FormatOptions = {{"fflags", "nobuffer"}};
            o.MuxerOptions = {{"rtsp_transport", "tcp"}};
            o.Overwrite = true;
            // Options before an -i belong to that input alone: the queue size of 1024 and the
            // buffer size go to dshow, and gdigrab keeps a queue of 0. A -r in front of an input
            // is stored as its framerate option, here 20.
            v.push_back({"ScreenWithMicrophone",
                         "-f gdigrab -r 20 -i \"desktop\" -thread_queue_size 1024 -f dshow -audio_buffer_size 100 -i "
                         "\"audio=Mic (USB Audio)\" -c:v libx264 -pix_fmt yuv420p -preset ultrafast -tune zerolatency "
                         "-crf 25 -bf 0 -g 10 -fflags nobuffer -c:a libopus -b:a 64k -f rtsp -rtsp_transport tcp -y "
                         "\"rtsp://127.0.0.1:8554/live\"",
                         {In("gdigrab", "desktop", {{"framerate", "20"}}),
                          In("dshow", "audio=Mic (USB Audio)", {{"audio_buffer_size", "100"}}, 1024)},
                         o});
        }
        {
            TFFOutputPlan o;
            o.Format = "rtsp";
            o.Url = "rtsp://h/a b";
            o.VideoCodec = "libx264";
            o.AudioCodec = "libopus";
            o.PixelFormat = "yuv420p";
            // The line carries both rates: -framerate 30 before the -i stays an option of the
            // camera, while -r 30 after it is the output's rate and must not reach the input.
            o.FrameRate = "30";
            o.VideoOptions = {{"profile", "high"}, {"preset", "ultrafast"}, {"tune", "zerolatency"},
                              {"crf", "30"},       {"bf", "0"},            {"g", "10"}};
            o.AudioOptions = {{"b", "64k"}};
            o.FormatOptions = {{"fflags", "nobuffer"}, {"max_delay", "1"}};
            o.MuxerOptions = {{"rtsp_transport", "tcp"}};
            o.Overwrite = true;
            // The output options are shuffled here: -pix_fmt and -profile:v come before -c:v, and
            // -bf and -g follow -f rtsp. The plan has to be the same as in the usual order. The
            // quotes keep the blank in the address.
            v.push_back({"Camera",
                         "-f dshow -rtbufsize 512K -thread_queue_size 256 -framerate 30 -video_size 1280x720 -i "
                         "\"video=HD Cam:audio=Mic\" -pix_fmt yuv420p -fflags nobuffer -max_delay 1 -profile:v high "
                         "-preset ultrafast -tune zerolatency -c:v libx264 -crf 30 -r 30 -c:a libopus -b:a 64k -f "
                         "rtsp -bf 0 -g 10 -rtsp_transport tcp -y \"rtsp://h/a b\"",
                         {In("dshow", "video=HD Cam:audio=Mic",
                             {{"rtbufsize", "512K"}, {"framerate", "30"}, {"video_size", "1280x720"}}, 256)},
                         o});
        }
        {
            TFFOutputPlan o;
            o.Url = "out.mkv";
            // A quote may open in the middle of an argument and only its marks are dropped, so
            // sine=f"requency=440" becomes sine=frequency=440. Runs of blanks, also at both ends,
            // must not yield empty arguments. Without a second -f the output format stays unset.
            v.push_back({"QuotesInsideAnArgumentAndBlanks", "  -f lavfi   -i sine=f\"requency=440\"   out.mkv ",
                         {In("lavfi", "sine=frequency=440")}, o});
        }
        return v;
    }();
    return cases;
}

// gtest finds this overload through the namespace of the argument, so it has to stay beside the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const TParseCase& c, std::ostream* os) { *os << c.Name; }

class FFCommandLine : public ::testing::TestWithParam<TParseCase> {};

} // namespace

TEST_P(FFCommandLine, ParsesIntoInputsAndOutput)
{
    const auto& c = GetParam();
    TFFTaskPlan plan;
    std::string error;
    ASSERT_TRUE(ParseFFCommandLine(c.Line, plan, error)) << error;
    // An assertion, not an expectation: the loop below indexes plan.Inputs by the expected count
    // and would read past its end if the parser returned fewer inputs.
    ASSERT_EQ(plan.Inputs.size(), c.Inputs.size());
    for (size_t i = 0; i < c.Inputs.size(); ++i) {
        EXPECT_EQ(plan.Inputs[i].Format, c.Inputs[i].Format) << i;
        EXPECT_EQ(plan.Inputs[i].Url, c.Inputs[i].Url) << i;
        EXPECT_EQ(plan.Inputs[i].Options, c.Inputs[i].Options) << i;
        EXPECT_EQ(plan.Inputs[i].ThreadQueueSize, c.Inputs[i].ThreadQueueSize) << i;
    }
    // Fields are compared one at a time so that a failure names the field that differs.
    const auto &o = plan.Output, &e = c.Output;
    EXPECT_EQ(o.Format, e.Format);
    EXPECT_EQ(o.Url, e.Url);
    EXPECT_EQ(o.VideoCodec, e.VideoCodec);
    EXPECT_EQ(o.AudioCodec, e.AudioCodec);
    EXPECT_EQ(o.PixelFormat, e.PixelFormat);
    EXPECT_EQ(o.FrameRate, e.FrameRate);
    EXPECT_EQ(o.VideoOptions, e.VideoOptions);
    EXPECT_EQ(o.AudioOptions, e.AudioOptions);
    EXPECT_EQ(o.FormatOptions, e.FormatOptions);
    EXPECT_EQ(o.MuxerOptions, e.MuxerOptions);
    EXPECT_EQ(o.Overwrite, e.Overwrite);
}

INSTANTIATE_TEST_SUITE_P(Lines, FFCommandLine, ::testing::ValuesIn(ParseCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

// Scope is read as a bit mask, and a row with both bits set counts once under 1 and once under 2.
// Two rows may share a name if their scopes do not overlap: 1 and 2 pass, 3 and 1 fail on the
// second insert.
TEST(FFCommandLine, OptionsAreDeclaredOnceForEachScope)
{
    std::set<std::pair<std::string, int>> seen;
    for (const auto& d : FFOptionTable()) {
        for (int scope : {1, 2}) {
            if (static_cast<int>(d.Scope) & scope) {
                EXPECT_TRUE(seen.insert({d.Name, scope}).second) << d.Name;
            }
        }
    }
}

namespace {

// A line the parser has to refuse. Error is searched for in the parser's own message and again in
// the encoder's LastError, so the text must survive the way through AddTask.
struct TBadCase {
    const char* Name;
    std::string Line;
    std::string Error; // a part of the message
};

// Several cases differ only in where an argument stands. The same kind of option is refused on the
// wrong side of the -i, and with two bare file names the message has to name the first, a.mkv,
// leaving the last as the output. A quoted empty argument counts as no output or an empty input,
// depending on its place.
const std::vector<TBadCase>& BadCases()
{
    static const std::vector<TBadCase> cases = {
        {"Empty", "", "no input given"},
        {"UnknownOption", "-f lavfi -i sine -vf scale=1:1 -f rtsp \"rtsp://127.0.0.1:1/x\"", "unknown option \"-vf\""},
        {"UnterminatedQuote", "-f lavfi -i \"sine -f rtsp rtsp://127.0.0.1:1/x", "unterminated quote"},
        {"MissingValue", "-f lavfi -i sine -c:v", "missing value for option -c:v"},
        {"EmptyOutput", "-f lavfi -i sine \"\"", "no output given"},
        {"OutputOptionBeforeInput", "-c:v libx264 -f lavfi -i sine -f rtsp rtsp://127.0.0.1:1/x",
         "-c:v cannot be applied to an input"},
        {"InputOptionAfterInputs", "-f lavfi -i sine -video_size 1x1 -f rtsp rtsp://127.0.0.1:1/x",
         "-video_size cannot be applied to the output"},
        {"NoOutput", "-f lavfi -i sine -c:a libopus", "without an output"},
        {"NoInput", "-f rtsp rtsp://127.0.0.1:1/x", "no input given"},
        {"TwoOutputs", "-f lavfi -i sine a.mkv b.mkv", "unexpected argument \"a.mkv\""},
        {"BadRate", "-f lavfi -i sine -r fast out.mkv", "invalid frame rate"},
        {"BadQueueSize", "-thread_queue_size -5 -f lavfi -i sine out.mkv", "invalid value"},
        {"EmptyInput", "-f lavfi -i \"\" out.mkv", "empty input"},
    };
    return cases;
}

void PrintTo(const TBadCase& c, std::ostream* os) { *os << c.Name; }

// Guard is built from Ui, so Ui has to be declared first. Members are destroyed in reverse order,
// which ends the guard before the dispatcher it was given.
class FFBadCommandLine : public ::testing::TestWithParam<TBadCase> {
protected:
    TManualDispatcher Ui;
    TScopedUiDispatcher Guard{Ui};
};

} // namespace

// Runs each line twice, through the parser alone and through AddTask, and expects the same reason
// from both. AddTask reports failure as a negative number, since 0 is a valid task index.
TEST_P(FFBadCommandLine, IsRefusedByAddTaskWithADebugLine)
{
    const auto& c = GetParam();
    TFFTaskPlan plan;
    std::string error;
    EXPECT_FALSE(ParseFFCommandLine(c.Line, plan, error));
    EXPECT_NE(error.find(c.Error), std::string::npos) << error;

    // Has to exist before AddTask runs, or the debug line checked below would not be captured.
    TDebugCapture debug;
    TFFEncoder enc;
    EXPECT_LT(enc.AddTask(c.Line), 0);
    EXPECT_NE(enc.LastError().find(c.Error), std::string::npos) << enc.LastError();
    EXPECT_TRUE(debug.Contains("AddTask: ")) << c.Name;
    EXPECT_FALSE(enc.Working());
}

INSTANTIATE_TEST_SUITE_P(Lines, FFBadCommandLine, ::testing::ValuesIn(BadCases()),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(FFCommandLine, RatesAndSizes)
{
    int n = 0, d = 0, w = 0, h = 0;
    EXPECT_TRUE(ParseFFRate("30", n, d));
    // Compares the ratio and not the two numbers, so 30/1 and 30000/1000 would both pass.
    EXPECT_EQ(n * 1000 / d, 30000);
    EXPECT_TRUE(ParseFFRate("30000/1001", n, d));
    // A fraction keeps its denominator: 30000/1001 must not be rounded to a decimal rate.
    EXPECT_EQ(d, 1001);
    EXPECT_TRUE(ParseFFRate("29.97", n, d));
    // A decimal rate is held in thousandths, so 29.97 has the numerator 29970.
    EXPECT_EQ(n, 29970);
    // A rate has to be above zero, have a denominator other than zero and use up the whole text,
    // which is why 30fps fails although it starts with a number.
    for (const char* bad : {"", "0", "-1", "1/0", "x", "30fps"})
        EXPECT_FALSE(ParseFFRate(bad, n, d)) << bad;
    EXPECT_TRUE(ParseFFSize("1280x720", w, h));
    EXPECT_EQ(h, 720);
    // Both sides have to be present and above zero, and the separator is a lower-case x only.
    for (const char* bad : {"", "1280", "1280x", "x720", "0x720", "1280X720"})
        EXPECT_FALSE(ParseFFSize(bad, w, h)) << bad;
}

// Devices and encoders that cannot be opened fail AddTask, before anything connects.
class FFAddTask : public ::testing::Test {
protected:
    TManualDispatcher Ui;
    TScopedUiDispatcher Guard{Ui};
    // Declared before Enc, so the simulated devices outlive the encoder that may still hold them.
    // Broken Cam can be found by name but never opened, which separates the two error messages
    // below.
    TScopedCaptureBackend Sim{test::SimDevices("[camera]\nname = Cam\nformat = YUY2 320x240 30\n"
                                               "[camera]\nname = Broken Cam\nfault = always-fail\n"
                                               "[microphone]\nname = Mic\n")};
    TFFEncoder Enc;
    test::TTempDir Dir;
};

TEST_F(FFAddTask, RefusesWhatCannotBeOpened)
{
    // Most cases share this valid ending, so that the input in front of it is the only possible
    // reason for the refusal. The cases about codecs, formats and options spell out their own
    // ending.
    const std::string tail = " -c:v libx264 -c:a libopus -f rtsp \"rtsp://127.0.0.1:1/live\"";
    struct TCase {
        std::string Line;
        std::string Error;
    };
    // Device names are matched with their case, so cam does not find Cam. They are also matched
    // within their kind: Cam exists, but asking for it as audio fails. The last case is refused by
    // the parser, before any device is looked up.
    const std::vector<TCase> cases = {
        {"-f dshow -i \"video=Missing:audio=Mic\"" + tail, "Could not find video device with name [Missing]"},
        {"-f dshow -i \"video=cam:audio=Mic\"" + tail, "Could not find video device with name [cam]"},
        {"-f dshow -i \"video=Cam:audio=\"" + tail, "No audio device named"},
        {"-f dshow -i \"video=:audio=Mic\"" + tail, "No video device named"},
        {"-f dshow -i \"video=Broken Cam:audio=Mic\"" + tail, "Could not open video device [Broken Cam]"},
        {"-f dshow -i \"audio=Cam\"" + tail, "Could not find audio device with name [Cam]"},
        {"-f dshow -i \"camera=Cam\"" + tail, "Malformed device input"},
        {"-f gdigrab -i \"title=Notepad\"" + tail, "Only the whole desktop"},
        {"-f nosuchformat -i x" + tail, "Unknown input format"},
        {"-i x" + tail, "No input format given"},
        {"-f dshow -i \"video=Cam\" -c:v nosuchcodec -f rtsp \"rtsp://127.0.0.1:1/live\"", "Unknown video encoder"},
        {"-f dshow -i \"video=Cam\" -c:v libx264 -pix_fmt nosuchfmt -f rtsp \"rtsp://127.0.0.1:1/live\"",
         "Unknown pixel format"},
        {"-f dshow -i \"video=Cam\" -c:v libx264 -preset nosuchpreset -f rtsp \"rtsp://127.0.0.1:1/live\"",
         "Could not open video encoder libx264"},
        {"-f dshow -i \"video=Cam\" -c:v libx264 -f nosuchmuxer \"rtsp://127.0.0.1:1/live\"",
         "Unable to choose an output format"},
        {"-f dshow -i \"video=Cam\" -c:v libx264 -fflags nosuchflag -f rtsp \"rtsp://127.0.0.1:1/live\"",
         "Invalid value \"nosuchflag\" for option -fflags"},
        {"-f dshow -i \"video=Cam\" -video_size 640x480 -f rtsp \"rtsp://127.0.0.1:1/live\"",
         "-video_size cannot be applied to the output"},
    };
    // One encoder takes all the bad lines in turn, so LastError has to be replaced by each
    // failure, and leftovers of a failed task would show in the index checked afterwards.
    for (const auto& c : cases) {
        EXPECT_LT(Enc.AddTask(c.Line), 0) << c.Line;
        EXPECT_NE(Enc.LastError().find(c.Error), std::string::npos) << c.Line << "\n" << Enc.LastError();
    }
    // What failed left nothing behind: the next good task is task 0.
    EXPECT_EQ(Enc.AddTask("-f dshow -i \"video=Cam:audio=Mic\"" + tail), 0) << Enc.LastError();
    // The index counts the tasks held, so a second good task gets 1. After ClearTasks counting
    // starts at 0 again.
    EXPECT_EQ(Enc.AddTask("-f dshow -i \"video=Cam:audio=Mic\"" + tail), 1);
    Enc.ClearTasks();
    EXPECT_EQ(Enc.AddTask("-f dshow -i \"video=Cam:audio=Mic\"" + tail), 0);
    // Nothing runs: stop and pause do nothing.
    Enc.Pause();
    EXPECT_FALSE(Enc.Paused());
    Enc.ClearTasks();
    Enc.Stop(true);
}

TEST_F(FFAddTask, ExistingFileIsKeptWithoutOverwrite)
{
    const std::string file = Dir.File("kept.mkv");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // AddTask looks at the file.
    std::ofstream(file) << "precious";
    EXPECT_LT(Enc.AddTask("-f dshow -i \"audio=Mic\" -f matroska \"" + file + "\""), 0);
    EXPECT_NE(Enc.LastError().find("already exists"), std::string::npos) << Enc.LastError();
    // The text is 8 bytes long. A muxer that had opened the file for writing would have cut it to
    // 0 first.
    EXPECT_EQ(std::filesystem::file_size(file), 8u);
}

// Category 0 gives the cameras and 1 the microphones, each appended after what the list already
// holds. Other categories, 2 and -1 here, add nothing. Broken Cam is listed too, as a device need
// not open to be named.
TEST_F(FFAddTask, ListsCaptureDevicesByCategoryAppendingUnchanged)
{
    std::vector<std::string> list = {"first"};
    TFFEncoder::ListCaptureDevices(list, 0);
    EXPECT_EQ(list, (std::vector<std::string>{"first", "Cam", "Broken Cam"}));
    TFFEncoder::ListCaptureDevices(list, 1);
    EXPECT_EQ(list.back(), "Mic");
    const auto before = list;
    TFFEncoder::ListCaptureDevices(list, 2);
    TFFEncoder::ListCaptureDevices(list, -1);
    EXPECT_EQ(list, before);
}

// The folder given does not exist, and loading still has to succeed without a debug line. The
// repeated DisableFPUExceptions call has to stay just as quiet.
TEST(FFLibrary, LoadsWhatThePushNeeds)
{
    TDebugCapture debug;
    TFFEncoder::DisableFPUExceptions();
    TFFEncoder::DisableFPUExceptions();
    EXPECT_TRUE(TFFEncoder::LoadAVLib("/nowhere/LibAV"));
    EXPECT_TRUE(TFFEncoder::AVLibLoaded());
    EXPECT_TRUE(debug.Lines().empty());
}

// Each list pairs a name that is there with one that is not, and only the absent ones may be
// reported. The exact comparison also fixes their order, encoder, muxer, input, and that they
// share a single line.
TEST(FFLibrary, NamesWhatIsMissingInOneDebugLine)
{
    TDebugCapture debug;
    TFFNeeds needs;
    needs.Encoders = {"libx264", "libnosuchcodec"};
    needs.Muxers = {"rtsp", "nosuchmuxer"};
    needs.Inputs = {"lavfi", "nosuchdevice"};
    EXPECT_FALSE(TFFLibrary::Load("/opt/orvel/LibAV", needs));
    EXPECT_EQ(debug.Lines(), (std::vector<std::string>{"LoadAVLib(/opt/orvel/LibAV): missing encoder libnosuchcodec, "
                                                       "muxer nosuchmuxer, input nosuchdevice"}));
}

TEST_F(FFAddTask, InputThatEndsFinishesTheTaskWithoutError)
{
    const std::string file = Dir.File("short.mkv");
    std::vector<TTerminateInfo> ends;
    Enc.OnTerminate = [&](const TTerminateInfo& t) { ends.push_back(t); };
    // The source ends by itself after one second. The file is new in the test's own folder, so the
    // line needs no -y.
    ASSERT_EQ(Enc.AddTask("-f lavfi -i testsrc2=size=160x120:rate=10:d=1 -c:v libx264 -preset ultrafast -f matroska \"" +
                          file + "\""),
              0)
        << Enc.LastError();
    Enc.Start(1);
    // Asserted because ends[0] is read next, which would be out of range if the task had not ended
    // within 30 s.
    ASSERT_TRUE(Ui.PumpUntil([&] { return !ends.empty(); }, 30000));
    EXPECT_TRUE(ends[0].Finished);
    EXPECT_FALSE(ends[0].Exception) << ends[0].ExceptionMsg;
    // Waited for separately, because the encoder may still count as working at the moment the end
    // of its task is reported.
    EXPECT_TRUE(Ui.PumpUntil([&] { return !Enc.Working(); }, 5000));
    auto probe = test::Probe(file);
    ASSERT_TRUE(probe.contains("streams")) << probe.dump();
    EXPECT_EQ(probe["streams"][0]["codec_name"], "h264");
    // One second at 10 pictures a second gives 10 packets, with one either way allowed. If the
    // probe has no count, the default "0" makes this fail with a readable number instead of
    // throwing.
    EXPECT_NEAR(std::stoi(probe["streams"][0].value("nb_read_packets", "0")), 10, 1);
}

TEST(FFPlatformDevices, SystemCameraIsOpenedByItsDeviceNode)
{
    // A system camera known only by its device node: listed, its formats not readable.
    TScopedCaptureBackend backend(
        test::SimDevices("[camera]\nname = USB2.0 HD UVC WebCam\npath = /dev/video7\nfault = open\n"));
    TFFPlatformDevices devices;
    TFFDeviceInput input;
    std::string error;
    ASSERT_TRUE(devices.Resolve(TFFDeviceKind::Video, "USB2.0 HD UVC WebCam",
                                {{"video_size", "1280x720"}, {"framerate", "30"}, {"rtbufsize", "512K"}}, input, error))
        << error;
    EXPECT_EQ(input.Format, "v4l2");
    EXPECT_EQ(input.Url, "/dev/video7");
    // Options are translated for v4l2 and not just passed on: rtbufsize is dropped, and the rate
    // 30 is written as the fraction 30/1.
    EXPECT_EQ(input.Options, (std::map<std::string, std::string>{{"video_size", "1280x720"}, {"framerate", "30/1"}}));
    // A real camera delivers pictures at its own rate, so the reader need not hold it back.
    EXPECT_FALSE(input.Paced);
    // The camera's name is unknown among the audio devices, as each kind is searched on its own.
    EXPECT_FALSE(devices.Resolve(TFFDeviceKind::Audio, "USB2.0 HD UVC WebCam", {}, input, error));
    EXPECT_EQ(error, "Could not find audio device with name [USB2.0 HD UVC WebCam]");
}

TEST(FFPlatformDevices, VirtualDevicesBecomePacedLavfiSources)
{
    std::string error;
    TScopedCaptureBackend backend(test::SimDevices(
        "[camera]\nname = Cam\nformat = MJPG 1280x720 15\nformat = YUY2 640x480 30\n"
        "[camera]\nname = Twin\nfault = open\n[camera]\nname = Twin\nformat = YUY2 320x240 10\n"
        "[microphone]\nname = Mic\nformat = 44100 2 16\n"));
    TFFPlatformDevices devices;
    // The same input is passed to each Resolve below, so every success has to overwrite what the
    // previous device left in it.
    TFFDeviceInput input;
    ASSERT_TRUE(devices.Resolve(TFFDeviceKind::Video, "Cam", {}, input, error)) << error;
    EXPECT_EQ(input.Format, "lavfi");
    // A lavfi source produces frames as fast as they are read, so it has to be slowed to real time
    // to behave like a device.
    EXPECT_TRUE(input.Paced);
    EXPECT_EQ(input.Url, "testsrc2=size=1280x720:rate=15"); // the device's current format
    ASSERT_TRUE(devices.Resolve(TFFDeviceKind::Video, "Cam", {{"video_size", "640x480"}, {"framerate", "30"}}, input,
                                error));
    // Requested values take the place of the first listed format. A requested rate is written as a
    // fraction, 30/1, while one taken from the device's format stays plain, as in rate=15 above.
    EXPECT_EQ(input.Url, "testsrc2=size=640x480:rate=30/1");
    // The first "Twin" does not open; the second one is used.
    ASSERT_TRUE(devices.Resolve(TFFDeviceKind::Video, "Twin", {}, input, error)) << error;
    EXPECT_EQ(input.Url, "testsrc2=size=320x240:rate=10");
    ASSERT_TRUE(devices.Resolve(TFFDeviceKind::Audio, "Mic", {}, input, error));
    // The sine source is mono, so pan copies its channel into both sides for the microphone's 2
    // channels. A frame of 882 samples at 44100 Hz lasts 20 ms, that is 50 frames a second.
    EXPECT_EQ(input.Url, "sine=frequency=440:sample_rate=44100:samples_per_frame=882,pan=stereo|c0=c0|c1=c0");
    // The device exists, so only the unreadable size can fail this, and the message has to name
    // both the option and its value.
    EXPECT_FALSE(devices.Resolve(TFFDeviceKind::Video, "Cam", {{"video_size", "big"}}, input, error));
    EXPECT_EQ(error, "Invalid video_size \"big\"");
}
