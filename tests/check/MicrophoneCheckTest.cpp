// The microphones section against the test sound server: the source the push would use
// (the saved one, ASCII case aside, else the first) captured for exactly one second, its
// level measured, and a silent source named as silence.
#include "client/check/CheckSections.h"
#include "platform/capture/AudioCapture.h"
#include "platform/capture/Capture.h"
#include "tests/check/CheckItems.h"
#include "tests/support/PushTestUtil.h"

#include <gtest/gtest.h>

using namespace orvel;
using namespace orvel::test;

TEST(MicrophoneCheck, TheSavedSourceIsMeasuredAndSilenceIsNamed)
{
    TTempDir dir("orvel-mic");
    TPulseServer pulse(dir);
    ASSERT_TRUE(pulse.Start()) << pulse.Log();
    // A second source that delivers only zeros.
    ASSERT_EQ(RunProgram({"pactl", "-s", pulse.Address(), "load-module", "module-null-source", "source_name=quiet",
                          "description=Quiet"}),
              0);
    TScopedEnv server("PULSE_SERVER", pulse.Address()); // the FFmpeg input finds it so
    TScopedCaptureBackend use(std::make_shared<TAudioCaptureBackend>(pulse.Address()));

    struct TCase {
        const char* Saved;
        const char* Used;
        TCheckStatus Status;
        double MeanDb, PeakDb; // the sine's amplitude is one half: -6 dB peaks, -9 dB RMS
    } cases[] = {
        {"", "Sine source at 440 Hz", TCheckStatus::Ok, -9.0, -6.0},
        {"QUIET", "Quiet", TCheckStatus::Warn, -200, -200},
        {"gone since", "Sine source at 440 Hz", TCheckStatus::Ok, -9.0, -6.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Saved);
        TCheckContext context;
        context.SavedAudioDevice = c.Saved;
        const TCheckSection s = CheckMicrophones(context);
        EXPECT_EQ(ItemNamed(s, "sound server")->Data["sources"], 2);
        const TCheckItem* push = ItemNamed(s, "push microphone");
        ASSERT_NE(push, nullptr);
        EXPECT_TRUE(push->Needed);
        EXPECT_EQ(push->Data["name"], c.Used);
        EXPECT_EQ(push->Status, c.Status) << push->Value << " " << push->Reason;
        EXPECT_EQ(push->Data["samples"], 48000); // one second at 48 kHz, no more
        if (c.Status == TCheckStatus::Ok) {
            EXPECT_NEAR(push->Data["mean_db"].get<double>(), c.MeanDb, 1.0);
            EXPECT_NEAR(push->Data["peak_db"].get<double>(), c.PeakDb, 1.0);
            EXPECT_EQ(push->Data["silence"], false);
        } else {
            EXPECT_EQ(push->Data["silence"], true);
            EXPECT_NE(push->Value.find("(silence)"), std::string::npos) << push->Value;
            EXPECT_FALSE(push->Action.empty());
        }
    }
}
