// Unchanged rows of the X screen go unconverted: the X server's damage account of a real
// Xvfb says which rows changed between two grabs, the pointer is drawn in where its rows
// are known, and the picture converted in part is, bit for bit, the whole picture's
// conversion. A still screen pushed through the readers costs its first picture only.
#include "platform/encoder/FFEncoder.h"
#include "platform/encoder/FFFrameQueue.h"
#include "platform/encoder/FFInput.h"
#include "platform/encoder/FFInputDamage.h"
#include "platform/encoder/FFTaskParts.h"
#include "tests/support/PushPlans.h"
#include "tests/support/PushTestUtil.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

using namespace orvel;
using namespace orvel::test;

namespace {

struct TFrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using TFramePtr = std::unique_ptr<AVFrame, TFrameFree>;

TFramePtr NewPicture(int format, int w, int h)
{
    TFramePtr f(av_frame_alloc());
    f->format = format;
    f->width = w;
    f->height = h;
    av_frame_get_buffer(f.get(), 0);
    return f;
}

bool SamePlanes(const AVFrame& a, const AVFrame& b)
{
    for (int p = 0; p < 3; ++p) {
        const int rows = p == 0 ? a.height : a.height / 2, bytes = p == 0 ? a.width : a.width / 2;
        for (int y = 0; y < rows; ++y)
            if (std::memcmp(a.data[p] + y * a.linesize[p], b.data[p] + y * b.linesize[p], size_t(bytes)) != 0)
                return false;
    }
    return true;
}

// A client of the test's Xvfb that paints a window covering the screen and reads the
// screen back as the grabber does.
class TPainter {
public:
    bool Open(const std::string& display, int width, int height)
    {
        FConn = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(FConn))
            return false;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(FConn)).data;
        FRoot = screen->root;
        FWindow = xcb_generate_id(FConn);
        const uint32_t values[] = {0x336699, 1};
        xcb_create_window(FConn, XCB_COPY_FROM_PARENT, FWindow, FRoot, 0, 0, uint16_t(width), uint16_t(height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(FConn, FWindow);
        FGc = xcb_generate_id(FConn);
        xcb_create_gc(FConn, FGc, FWindow, 0, nullptr);
        Sync();
        return !xcb_connection_has_error(FConn);
    }
    ~TPainter()
    {
        if (FConn)
            xcb_disconnect(FConn);
    }
    void Fill(int x, int y, int w, int h, uint32_t rgb)
    {
        xcb_change_gc(FConn, FGc, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t r{int16_t(x), int16_t(y), uint16_t(w), uint16_t(h)};
        xcb_poly_fill_rectangle(FConn, FWindow, FGc, 1, &r);
        Sync();
    }
    void MovePointer(int x, int y)
    {
        xcb_warp_pointer(FConn, XCB_NONE, FRoot, 0, 0, 0, 0, int16_t(x), int16_t(y));
        Sync();
    }
    // What the screen's side reads after a resize or a new layout of the screen.
    void Reconfigure()
    {
        xcb_configure_notify_event_t e{};
        e.response_type = XCB_CONFIGURE_NOTIFY;
        e.event = FRoot;
        e.window = FRoot;
        xcb_send_event(FConn, 0, FRoot, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&e));
        Sync();
    }
    // The area as bgr0.
    TFramePtr Grab(int x, int y, int w, int h)
    {
        TFramePtr f = NewPicture(AV_PIX_FMT_BGR0, w, h);
        xcb_get_image_reply_t* r = xcb_get_image_reply(
            FConn, xcb_get_image(FConn, XCB_IMAGE_FORMAT_Z_PIXMAP, FRoot, int16_t(x), int16_t(y), uint16_t(w),
                                 uint16_t(h), ~0u),
            nullptr);
        if (!r || xcb_get_image_data_length(r) < w * h * 4) {
            std::free(r);
            return nullptr;
        }
        const uint8_t* data = xcb_get_image_data(r);
        for (int row = 0; row < h; ++row)
            std::memcpy(f->data[0] + row * f->linesize[0], data + size_t(row) * w * 4, size_t(w) * 4);
        std::free(r);
        return f;
    }

private:
    void Sync() { std::free(xcb_get_input_focus_reply(FConn, xcb_get_input_focus(FConn), nullptr)); }

    xcb_connection_t* FConn = nullptr;
    xcb_window_t FRoot = 0, FWindow = 0;
    xcb_gcontext_t FGc = 0;
};

TEST(ScreenDamage, PicturesConvertedInTheChangedRowsAreTheWholeConversion)
{
    constexpr int KW = 640, KH = 480;
    TXvfb xvfb(KW, KH);
    ASSERT_TRUE(xvfb.Ok());
    // The whole screen, and an area of it whose rows and columns start elsewhere (a
    // monitor's part of the screen).
    struct TArea {
        const char* Name;
        int X, Y, W, H;
    } const areas[] = {{"whole screen", 0, 0, KW, KH}, {"an area", 96, 64, 320, 256}};
    // Each step paints (none when W is 0) or moves the pointer, then a grab: rows redone
    // are those of the 32-row strips the change touched, in this picture and the next (a
    // change the server counted after the grab read the screen is in the next one).
    struct TStep {
        const char* Name;
        int X, Y, W, H;
        bool Reconfigure;
        int PointerX = -1, PointerY = -1; // in the area; -1: not moved
    } const steps[] = {
        {"still", 0, 0, 0, 0, false},
        {"still again", 0, 0, 0, 0, false},
        {"a small change", 130, 100, 12, 3, false},
        {"the next picture", 0, 0, 0, 0, false},
        {"still", 0, 0, 0, 0, false},
        {"an odd row at the top", 100, 65, 40, 1, false},
        {"still", 0, 0, 0, 0, false},
        {"the bottom row", 100, 64 + 255, 80, 1, false},
        {"still", 0, 0, 0, 0, false},
        {"the pointer moves in", 0, 0, 0, 0, false, 200, 50},
        {"the pointer stands", 0, 0, 0, 0, false},
        {"the pointer moves down", 0, 0, 0, 0, false, 200, 200},
        {"everything", 0, 0, KW, KH, false},
        {"still", 0, 0, 0, 0, false},
        {"still", 0, 0, 0, 0, false},
        {"the screen reconfigured", 0, 0, 0, 0, true},
        {"still", 0, 0, 0, 0, false},
    };
    for (const TArea& area : areas)
        for (bool pointer : {false, true}) {
            SCOPED_TRACE(std::string(area.Name) + (pointer ? ", pointer drawn" : ", no pointer"));
            TPainter painter;
            ASSERT_TRUE(painter.Open(xvfb.Display(), KW, KH));
            painter.MovePointer(KW - 1, KH - 1);
            std::string error;
            auto damage = TX11ScreenDamage::Open(xvfb.Display(), area.X, area.Y, pointer, error);
            ASSERT_TRUE(damage) << error;
            TSameSizeConverter partial;
            TChangedRows rows;
            TFramePtr first = painter.Grab(area.X, area.Y, area.W, area.H);
            ASSERT_TRUE(first);
            damage->Next(*first, rows);
            EXPECT_TRUE(rows.All()) << "the first picture";
            TFramePtr converted = NewPicture(AV_PIX_FMT_YUV420P, area.W, area.H);
            ASSERT_TRUE(partial.Convert(*first, *converted));
            uint32_t colour = 0x102030;
            bool stillAfterStill = false;
            for (const TStep& step : steps) {
                SCOPED_TRACE(step.Name);
                if (step.W > 0)
                    painter.Fill(step.X, step.Y, step.W, step.H, colour += 0x0a1208);
                if (step.Reconfigure)
                    painter.Reconfigure();
                if (step.PointerX >= 0)
                    painter.MovePointer(area.X + step.PointerX, area.Y + step.PointerY);
                TFramePtr grab = painter.Grab(area.X, area.Y, area.W, area.H);
                ASSERT_TRUE(grab);
                damage->Next(*grab, rows);
                const int64_t before = partial.ConvertedRows();
                ASSERT_TRUE(partial.ConvertChanged(*grab, *converted, rows, *converted));
                const int64_t redone = partial.ConvertedRows() - before;
                TFramePtr whole = NewPicture(AV_PIX_FMT_YUV420P, area.W, area.H);
                ASSERT_TRUE(TSameSizeConverter().Convert(*grab, *whole));
                EXPECT_TRUE(SamePlanes(*whole, *converted)) << "a row kept from the picture before is stale";
                if (step.Reconfigure) {
                    EXPECT_TRUE(rows.All());
                }
                // Two still pictures in a row: nothing is redone.
                const bool still = step.W == 0 && !step.Reconfigure && step.PointerX < 0;
                if (still && stillAfterStill) {
                    EXPECT_EQ(redone, 0);
                }
                if (std::string(step.Name) == "a small change") {
                    EXPECT_LE(redone, 64) << "the change's strips only";
                }
                stillAfterStill = still;
            }
        }
}

TEST(ScreenDamage, StillScreenPushedThroughTheReaderIsConvertedOnce)
{
    constexpr int KW = 640, KH = 480;
    TXvfb xvfb(KW, KH);
    ASSERT_TRUE(xvfb.Ok());
    TPainter painter;
    ASSERT_TRUE(painter.Open(xvfb.Display(), KW, KH));
    painter.MovePointer(300, 200);
    TScopedEnv display("DISPLAY", xvfb.Display());
    TScopedEnv session("XDG_SESSION_TYPE", "x11");
    ASSERT_TRUE(TFFEncoder::LoadAVLib("LibAV"));

    TFFFrameQueue queue;
    TFFInterrupt interrupt;
    TFFInputs inputs(queue, interrupt);
    const TPushPlan plan = X11ScreenPlan("", NullOutput("libx264"));
    std::string error;
    ASSERT_TRUE(inputs.Open(plan, error)) << error;
    inputs.SetPictureFormat(AV_PIX_FMT_YUV420P, KW, KH);
    auto pop = [&](int count, TFramePtr& last) {
        TFFQueueItem item;
        for (int i = 0; i < count; ++i) {
            if (!queue.Pop(item, 10000) || !item.Frame)
                return false;
            last.reset(item.Frame);
        }
        return true;
    };
    auto luma = [](const TFramePtr& f, int x, int y) { return f->data[0][y * f->linesize[0] + x]; };

    inputs.StartReaders();
    TFramePtr first, last;
    ASSERT_TRUE(pop(1, first));
    ASSERT_TRUE(pop(19, last));
    inputs.StopReaders();
    // The first picture whole, the second the changes the server counted around the
    // first grab (the window's own drawing, if any); the rest none.
    EXPECT_LE(inputs.ConvertedRows(0), 2 * KH);
    EXPECT_TRUE(SamePlanes(*first, *last)) << "the still screen's pictures differ";
    // The pointer is in the pictures: the rows around it differ from the window's colour.
    const uint8_t background = luma(first, 20, 20);
    bool pointerSeen = false;
    for (int y = 200; y < 220 && !pointerSeen; ++y)
        for (int x = 295; x < 315 && !pointerSeen; ++x)
            pointerSeen = luma(last, x, y) != background;
    EXPECT_TRUE(pointerSeen);

    // A picture still held (by the encoder, the preview) is never written: the change goes
    // into another picture.
    TFramePtr held(av_frame_clone(last.get()));
    last.reset();
    inputs.StartReaders();
    painter.Fill(10, 10, 30, 30, 0xffffff);
    TFramePtr changed;
    ASSERT_TRUE(pop(10, changed));
    inputs.StopReaders();
    EXPECT_EQ(luma(held, 20, 20), background) << "a held picture was written over";
    EXPECT_NE(luma(changed, 20, 20), background) << "the change did not arrive";
    EXPECT_TRUE(SamePlanes(*first, *held));
}

} // namespace
