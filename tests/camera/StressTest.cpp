// Randomised sequences of Start, Stop, DelayedStop, unplug, replug and destruction from
// the UI thread and other threads against virtual cameras. After every sequence: each
// call returned within its bound, no callback reached a destroyed component, and the
// component is Idle after Stop. ORVEL_CAMERA_SOAK=<sequences> runs a longer soak;
// ORVEL_CAMERA_SEED=<n> repeats a run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "core/camera/Camera.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/capture/SimCapture.h"
#include "tests/support/SimDevices.h"

using namespace orvel;

namespace {

// Only a hang fails this; the bound is generous for a loaded machine under a sanitizer.
constexpr auto CallBound = std::chrono::seconds(20);

// Holds what the sequences share: the UI queue, the virtual cameras, the helper threads and the
// two failure counters. The counters are atomic because helper threads time their calls too.
struct TStress {
    TManualDispatcher Ui;
    TScopedUiDispatcher UseUi{Ui};
    std::shared_ptr<TSimCaptureBackend> Sim;
    std::atomic<int> LateCallbacks{0};
    std::atomic<int> SlowCalls{0};
    std::vector<std::thread> Helpers;
    // The order matters: unplug and replug pick from the first two names only, the cameras without
    // a fault, while Start picks from all four.
    const std::vector<std::string> Names{"A", "B", "Bad", "Dead"};

    TStress()
    {
        Sim = test::SimDevices("[camera]\nname=A\nformat=YUY2 160x120 60\nformat=YUY2 320x240 30\n"
                               "[camera]\nname=B\nformat=MJPG 160x120 30\n"
                               "[camera]\nname=Bad\nfault=start\nformat=YUY2 160x120 30\n"
                               "[camera]\nname=Dead\nfault=no-frames\nformat=YUY2 160x120 30\n");
    }

    // Each component gets its own alive flag, which the test sets to false once the destructor has
    // returned. The callbacks share ownership of the flag, so it can still be read after the
    // component is gone, and a call that finds it false is counted as late.
    std::unique_ptr<TCamera> Make(const std::shared_ptr<std::atomic<bool>>& alive)
    {
        auto cam = std::make_unique<TCamera>(TCameraServices{Sim});
        cam->SetVerifyDuration(200);
        cam->SetOpenFrameTimeout(300);
        cam->SetOpenRetryRounds(2);
        cam->SetOpenRetryDelay(50);
        cam->SetMinReopenInterval(50);
        cam->SetFrameTimeout(150);
        cam->SetMonitorTimings(TCameraMonitorTimings{20, 40});
        TCamera* raw = cam.get();
        auto check = [this, alive] {
            if (!alive->load())
                ++LateCallbacks;
        };
        cam->SetOnOpened([check](TCamera*, const std::string&, const TCameraOpenResult&) { check(); });
        cam->SetOnDeviceState([check](TCamera*, const std::string&, bool) { check(); });
        cam->SetOnFrame([check, raw](TCamera*, TBitmap* b) {
            check();
            raw->ReleaseFrame(b);
        });
        return cam;
    }

    // The time is compared after fn has returned, so a slow call is counted and not interrupted.
    void Timed(const std::function<void()>& fn)
    {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        if (std::chrono::steady_clock::now() - t0 > CallBound)
            ++SlowCalls;
    }

    // Must run before the camera is destroyed, since the helpers hold a plain pointer to it. The
    // list is cleared because a thread can be joined only once.
    void JoinHelpers()
    {
        for (auto& t : Helpers)
            t.join();
        Helpers.clear();
    }
};

// An unset or empty variable gives def; text that does not start with a number reads as 0.
int EnvInt(const char* name, int def)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : def;
}

} // namespace

TEST(CameraStress, RandomSequencesEndIdleWithoutLateCallbacks)
{
    const int sequences = EnvInt("ORVEL_CAMERA_SOAK", 8);
    // The mask keeps a random seed within the positive int range, so the number printed on a
    // failure can be passed back through EnvInt unchanged.
    const unsigned seed = static_cast<unsigned>(EnvInt("ORVEL_CAMERA_SEED", int(std::random_device{}() & 0x7FFFFFFF)));
    SCOPED_TRACE("ORVEL_CAMERA_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    // Yields 0 to n - 1. It is called on the test's thread only, never inside a helper, because
    // the generator is not thread-safe and the order of draws must depend on the seed alone.
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    TStress s;
    SetDebugSink([](const std::string&) {}); // thousands of lines; not what this test reads
    for (int seq = 0; seq < sequences; ++seq) {
        // The cameras outlive a sequence, so an unplug left over from the last one is undone here.
        for (auto& n : s.Names)
            s.Sim->Device(n)->Replug();
        auto alive = std::make_shared<std::atomic<bool>>(true);
        std::unique_ptr<TCamera> cam = s.Make(alive);
        const int ops = 6 + pick(10);
        for (int op = 0; op < ops; ++op) {
            TCamera* c = cam.get();
            switch (pick(9)) {
            case 0:
            case 1: {
                const std::string& name = s.Names[size_t(pick(int(s.Names.size())))];
                // 0 x 0 asks for no particular size, and no camera here lists 1920 x 1080, so that
                // request has to settle for another size.
                const int sizes[][2] = {{160, 120}, {320, 240}, {0, 0}, {1920, 1080}};
                const auto& sz = sizes[pick(4)];
                s.Timed([&] { c->Start(name, sz[0], sz[1], pick(2) ? 15 : 30); });
                break;
            }
            case 2:
                s.Timed([&] { c->Stop(); });
                break;
            case 3:
                // This Stop runs alongside the operations that follow, until JoinHelpers. The
                // pointer c is copied, as the local variable ends with this step.
                s.Helpers.emplace_back([&s, c] { s.Timed([&] { c->Stop(); }); });
                break;
            case 4:
                s.Timed([&] { c->DelayedStop(pick(60)); });
                break;
            case 5:
                s.Sim->Device(s.Names[size_t(pick(2))])->Unplug();
                break;
            case 6:
                s.Sim->Device(s.Names[size_t(pick(2))])->Replug();
                break;
            case 7:
                s.Ui.PumpUntil([] { return false; }, pick(120));
                break;
            case 8: {
                // Destroyed mid-sequence, from the UI thread or another thread.
                s.JoinHelpers();
                // Either way the destructor has returned before the flag changes. In the second
                // branch this thread waits in join without pumping, so a destructor that waited
                // for UI work would hang here.
                if (pick(2))
                    s.Timed([&] { cam.reset(); });
                else
                    s.Timed([&] { std::thread([&] { cam.reset(); }).join(); });
                alive->store(false);
                // Gives callbacks still in the queue a chance to run and be counted as late.
                s.Ui.PumpUntil([] { return false; }, 20);
                alive = std::make_shared<std::atomic<bool>>(true);
                cam = s.Make(alive);
                break;
            }
            }
            s.Ui.Pump();
        }
        s.JoinHelpers();
        s.Timed([&] { cam->Stop(); });
        // An open started before the Stop is cancelled by it: nothing reopens the camera.
        EXPECT_TRUE(s.Ui.PumpUntil([&] { return !cam->Opening(); }, 30000)) << "sequence " << seq;
        // Pumps on after the open has ended, so that a delayed reopening would show in the checks
        // below.
        s.Ui.PumpUntil([] { return false; }, 100);
        EXPECT_FALSE(cam->Connected()) << "sequence " << seq;
        EXPECT_FALSE(cam->Opening()) << "sequence " << seq;
        EXPECT_EQ("", cam->DeviceName()) << "sequence " << seq;
        s.Timed([&] { cam.reset(); });
        alive->store(false);
        s.Ui.PumpUntil([] { return false; }, 50);
    }
    // The silent sink is taken off again so that it does not swallow the output of later tests.
    SetDebugSink(nullptr);
    EXPECT_EQ(0, s.LateCallbacks.load());
    EXPECT_EQ(0, s.SlowCalls.load());
}
