// Time from Start to OnOpened for a virtual camera whose first frame comes one frame
// interval after Run, with and without the remembered format, at 15 and 30 fps.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/camera/Camera.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"
#include "platform/capture/SimCapture.h"

using namespace orvel;

namespace {

void BM_StartToOnOpened(benchmark::State& state)
{
    const int fps = int(state.range(0));
    const bool remembered = state.range(1) == 1;
    SetDebugSink([](const std::string&) {});
    TManualDispatcher ui;
    TScopedUiDispatcher useUi(ui);
    std::string err;
    auto sim = TSimCaptureBackend::FromText("[camera]\nname=C\nformat=YUY2 640x480 " + std::to_string(fps) + "\n", err);
    TCamera cam({sim});
    cam.SetMinReopenInterval(0); // the pause after Stop is not what is measured
    bool opened = false, ok = false;
    cam.SetOnOpened([&](TCamera*, const std::string&, const TCameraOpenResult& r) {
        opened = true;
        ok = r.Ok();
    });
    ClearCachedFormat();
    auto openOnce = [&] {
        opened = false;
        auto t0 = std::chrono::steady_clock::now();
        cam.Start("C", 640, 480, fps);
        ui.PumpUntil([&] { return opened; }, 60000);
        auto t1 = std::chrono::steady_clock::now();
        cam.Stop();
        return std::chrono::duration<double>(t1 - t0).count();
    };
    openOnce(); // a first open fills the remembered format
    for (auto _ : state) {
        if (!remembered)
            ClearCachedFormat();
        state.SetIterationTime(openOnce());
        if (!ok)
            state.SkipWithError("open failed");
    }
    state.counters["frame_ms"] = 1000.0 / fps;
    SetDebugSink(nullptr);
}

} // namespace

// fps, remembered format (0 no, 1 yes).
BENCHMARK(BM_StartToOnOpened)
    ->Args({15, 0})->Args({15, 1})->Args({30, 0})->Args({30, 1})
    ->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
