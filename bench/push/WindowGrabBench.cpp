// One shared window's picture, as the screen input takes it at every tick of a window
// share: where the window is now (one round trip) and its area of the root (GetImage).
// On a private Xvfb, for the window sizes a teacher shares; compare with the whole
// screen's x11grab picture in push_bench.
#include "platform/encoder/WindowScreen.h"
#include "tests/support/TestSupport.h"

#include <benchmark/benchmark.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace {

void BM_WindowPicture(benchmark::State& state)
{
    const int w = int(state.range(0)), h = int(state.range(1));
    orvel::test::TXvfb xvfb(1920, 1080);
    if (!xvfb.Ok()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    ::setenv("DISPLAY", xvfb.Display().c_str(), 1);
    xcb_connection_t* c = xcb_connect(xvfb.Display().c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t win = xcb_generate_id(c);
    const uint32_t values[] = {0x2050d0};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, uint16_t(w), uint16_t(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_map_window(c, win);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::string error;
    auto source = orvel::OpenWindowScreen(win, error);
    if (!source) {
        state.SkipWithError(error.c_str());
        xcb_disconnect(c);
        return;
    }
    for (auto _ : state) {
        source->Take([](const orvel::TScreenPicture& p) { benchmark::DoNotOptimize(p.Data[0]); });
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
    source.reset();
    xcb_disconnect(c);
}
BENCHMARK(BM_WindowPicture)->Args({640, 360})->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
