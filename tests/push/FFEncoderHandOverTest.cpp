// The encoder's events on their way to the UI thread, with a real receiver on 127.0.0.1:
// a busy UI thread holds up neither the push (measured where the pictures arrive) nor
// gets a backlog afterwards (it takes the newest picture and report), a picture stays
// the handler's while newer ones come, and a stop hands over the task's last values and
// then its end.
#include "platform/base/Dispatcher.h"
#include "platform/capture/SimCapture.h"
#include "platform/encoder/FFEncoder.h"
#include "tests/support/PushPlans.h"
#include "tests/support/PushTestUtil.h"
#include "tests/support/SimDevices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using namespace orvel;
using namespace orvel::test;
using namespace std::chrono_literals;

namespace {

const char* const KDevices = "[camera]\nname = Virtual Camera\nformat = YUY2 320x180 20\n";

TPushPlan CameraPlan(const std::string& url)
{
    TFFOutputPlan out = CameraPushOutput(url);
    out.FrameRate = {20, 1};
    out.VideoOptions = {{"preset", "ultrafast"}, {"tune", "zerolatency"}, {"crf", "30"}, {"bf", "0"}, {"g", "40"}};
    out.AudioCodec.clear();
    out.AudioOptions.clear();
    out.FormatOptions.clear();
    return DevicePlan("Virtual Camera", "", 320, 180, {20, 1}, out);
}

uint64_t Sum(const TFFPicture& p)
{
    const uint8_t* end = p.Bits + size_t(p.Stride) * size_t(p.Height);
    return std::accumulate(p.Bits, end, uint64_t(0), [](uint64_t s, uint8_t b) { return s * 31 + b; });
}

class FFEncoderHandOver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));
        Encoder.OnPreviewBitmap = [this](const TPreviewInfo& p) {
            Order += 'P';
            PreviewTimes.push_back(p.PTS);
            if (OnPicture && p.Bitmap)
                OnPicture(*p.Bitmap);
        };
        Encoder.OnProgress = [this](const TProgressInfo& p) {
            Order += 'G';
            LastProgress = p;
            if (OnProgress)
                OnProgress();
        };
        Encoder.OnTerminate = [this](const TTerminateInfo& t) {
            Order += 'T';
            LastTerminate = t;
        };
    }
    void TearDown() override
    {
        // The test's own parts of the handlers are gone with its body.
        OnPicture = nullptr;
        OnProgress = nullptr;
        Encoder.Stop(true);
    }

    bool Pictures(int64_t atLeast) { return Ui.PumpUntil([&] { return LastProgress.FrameNumber >= atLeast; }, 20000); }

    TManualDispatcher Ui;
    TScopedUiDispatcher UiGuard{Ui};
    TScopedCaptureBackend Devices{test::SimDevices(KDevices)};
    TTempDir Dir;
    TFFEncoder Encoder;
    std::string Order; // P preview, G progress, T end, as handed over
    std::vector<int64_t> PreviewTimes;
    std::function<void(const TFFPicture&)> OnPicture;
    std::function<void()> OnProgress;
    TProgressInfo LastProgress;
    TTerminateInfo LastTerminate;
};

} // namespace

TEST_F(FFEncoderHandOver, ABusyUiThreadHoldsUpNoPictureAndThenGetsTheNewest)
{
    TRtspReceiver rx(Dir.Path().string(), /*arrivalTimes=*/true);
    ASSERT_TRUE(rx.Start());
    ASSERT_EQ(Encoder.AddTask(CameraPlan(rx.Url())), 0) << Encoder.LastError();
    Encoder.Start(1);
    ASSERT_TRUE(Pictures(30));
    ASSERT_FALSE(PreviewTimes.empty());
    const size_t previews = PreviewTimes.size();
    const int64_t shownBefore = PreviewTimes.back();
    const size_t events = Order.size();

    // The UI thread is busy for 2 s (a slow page message, a modal dialog's layout).
    std::this_thread::sleep_for(2s);
    // Then it gets the newest picture and report, not the first ones that came meanwhile
    // nor a backlog of them.
    Ui.Pump();
    ASSERT_GT(PreviewTimes.size(), previews);
    EXPECT_GE(PreviewTimes[previews] - shownBefore, 1500000) << "an old picture after the busy time";
    EXPECT_LE(Order.size() - events, 4u) << Order.substr(events);

    ASSERT_TRUE(Pictures(LastProgress.FrameNumber + 20));
    Encoder.Stop(true);
    EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
    ASSERT_EQ(rx.WaitExit(15000), 0) << rx.Log();

    // Where they arrived, the pictures came at their rate (20 a second, 5 in 250 ms) all
    // through the busy time: every quarter of a second brought some.
    std::vector<double> arrived = PacketTimes(rx.File(), "v:0");
    ASSERT_GT(arrived.size(), 60u);
    std::sort(arrived.begin(), arrived.end());
    ASSERT_GT(arrived.back() - arrived.front(), 3.5);
    for (double from = arrived.front() + 0.25; from + 0.5 < arrived.back(); from += 0.25) {
        const auto n = std::count_if(arrived.begin(), arrived.end(), [&](double t) { return t >= from && t < from + 0.25; });
        EXPECT_GE(n, 2) << "a gap at " << from - arrived.front() << " s of " << arrived.back() - arrived.front();
    }
}

TEST_F(FFEncoderHandOver, APictureStaysTheHandlersWhileNewerOnesCome)
{
    TRtspReceiver rx(Dir.Path().string());
    ASSERT_TRUE(rx.Start());
    int held = 0, changed = 0;
    OnPicture = [&](const TFFPicture& p) {
        if (held >= 3)
            return;
        // Held for three preview intervals: the worker makes newer pictures meanwhile,
        // never in this one.
        const uint64_t before = Sum(p);
        std::this_thread::sleep_for(300ms);
        changed += Sum(p) != before;
        ++held;
    };
    ASSERT_EQ(Encoder.AddTask(CameraPlan(rx.Url())), 0) << Encoder.LastError();
    Encoder.Start(1);
    ASSERT_TRUE(Ui.PumpUntil([&] { return held >= 3; }, 20000));
    EXPECT_EQ(0, changed);
    ASSERT_TRUE(Pictures(LastProgress.FrameNumber + 10));
}

TEST_F(FFEncoderHandOver, AStopHandsOverTheLastValuesThenTheEnd)
{
    struct TCase {
        const char* Name;
        bool FromHandler; // Stop(true) inside the progress handler
    } const cases[] = {{"a stop while the UI thread took nothing of the push", false},
                       {"a stop inside a handler", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTempDir dir;
        TRtspReceiver rx(dir.Path().string());
        ASSERT_TRUE(rx.Start());
        Order.clear();
        LastProgress = {};
        bool stoppedInHandler = false, workingAfter = true;
        OnProgress = [&] {
            if (!c.FromHandler || stoppedInHandler || LastProgress.FrameNumber < 20)
                return;
            stoppedInHandler = true;
            Encoder.Stop(true);
            // The task has ended (its worker waits for nobody); its end follows the handler.
            workingAfter = Encoder.Working();
            Order += '|';
        };
        ASSERT_EQ(Encoder.AddTask(CameraPlan(rx.Url())), 0) << Encoder.LastError();
        Encoder.Start(1);
        if (c.FromHandler) {
            ASSERT_TRUE(Ui.PumpUntil([&] { return Order.find('T') != std::string::npos; }, 20000)) << Order;
            EXPECT_FALSE(workingAfter);
            EXPECT_EQ('T', Order.back()) << Order;
            EXPECT_LT(Order.find('|'), Order.find('T')) << "the end follows the handler: " << Order;
        } else {
            // The UI thread busy for the whole push: the stop hands over the newest
            // report and picture, then the end; nothing else queued for the UI thread.
            std::this_thread::sleep_for(1500ms);
            bool foreign = false;
            std::thread([&] { Ui.Queue([&] { foreign = true; }); }).join();
            Encoder.Stop(true);
            EXPECT_EQ("GPT", Order);
            EXPECT_GE(LastProgress.FrameNumber, 20) << "not the last report";
            EXPECT_FALSE(foreign);
            Ui.Pump();
            EXPECT_EQ("GPT", Order) << "handed over twice";
        }
        EXPECT_FALSE(LastTerminate.Exception) << LastTerminate.ExceptionMsg;
        EXPECT_EQ(rx.WaitExit(15000), 0) << rx.Log();
        Encoder.ClearTasks();
        OnProgress = nullptr;
    }
}
