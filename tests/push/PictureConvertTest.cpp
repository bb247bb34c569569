// The same-size colour conversion of captured pictures: every layout a screen or webcam
// delivers, to both upload formats, against BT.601 limited range computed here.
#include "platform/encoder/PictureConvert.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <gtest/gtest.h>

#include <memory>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using TRgb = std::array<int, 3>;

int Y601(const TRgb& c) { return static_cast<int>(std::lround(16 + (65.481 * c[0] + 128.553 * c[1] + 24.966 * c[2]) / 255)); }
int U601(const TRgb& c) { return static_cast<int>(std::lround(128 + (-37.797 * c[0] - 74.203 * c[1] + 112.0 * c[2]) / 255)); }
int V601(const TRgb& c) { return static_cast<int>(std::lround(128 + (112.0 * c[0] - 93.786 * c[1] - 18.214 * c[2]) / 255)); }

struct TFrame {
    AVFrame* F = av_frame_alloc();
    TFrame(int format, int w, int h)
    {
        F->format = format;
        F->width = w;
        F->height = h;
        av_frame_get_buffer(F, 0);
        for (int p = 0; p < 4 && F->data[p]; ++p)
            std::fill_n(F->data[p], F->linesize[p] * (p == 0 ? h : (h + 1) / 2), uint8_t(0xEE));
    }
    ~TFrame() { av_frame_free(&F); }
    uint8_t& At(int plane, int x, int y) { return F->data[plane][y * F->linesize[plane] + x]; }
};

// Byte order of each packed RGB layout: where R, G and B sit in a pixel's four bytes.
struct TPackedCase {
    const char* Name;
    int Format;
    int R, G, B;
};

const TPackedCase KPacked[] = {
    {"bgr0", AV_PIX_FMT_BGR0, 2, 1, 0}, {"bgra", AV_PIX_FMT_BGRA, 2, 1, 0}, {"rgb0", AV_PIX_FMT_RGB0, 0, 1, 2},
    {"rgba", AV_PIX_FMT_RGBA, 0, 1, 2}, {"0rgb", AV_PIX_FMT_0RGB, 1, 2, 3}, {"argb", AV_PIX_FMT_ARGB, 1, 2, 3},
    {"0bgr", AV_PIX_FMT_0BGR, 3, 2, 1}, {"abgr", AV_PIX_FMT_ABGR, 3, 2, 1},
};

// 6x2: a block of four saturated colours (a one-pixel coloured line crosses such blocks),
// a block of a line against white, and a flat one; then 3x3, odd both ways.
const std::vector<std::vector<TRgb>> KMixed = {
    {{255, 128, 0}, {255, 128, 0}, {250, 250, 250}, {200, 20, 20}, {40, 40, 40}, {40, 40, 40}},
    {{128, 0, 255}, {0, 200, 200}, {250, 250, 250}, {200, 20, 20}, {40, 40, 40}, {40, 40, 40}}};
const std::vector<std::vector<TRgb>> KOdd(3, std::vector<TRgb>(3, TRgb{200, 120, 30}));

void Fill(TFrame& src, const TPackedCase& c, const std::vector<std::vector<TRgb>>& rgb)
{
    for (size_t y = 0; y < rgb.size(); ++y)
        for (size_t x = 0; x < rgb[y].size(); ++x) {
            uint8_t* px = &src.At(0, static_cast<int>(x * 4), static_cast<int>(y));
            px[c.R] = uint8_t(rgb[y][x][0]);
            px[c.G] = uint8_t(rgb[y][x][1]);
            px[c.B] = uint8_t(rgb[y][x][2]);
            px[6 - c.R - c.G - c.B] = 0x5A; // alpha or padding: never read as colour
        }
}

// The chroma of a block: that of the mean of its pixels (those inside the picture).
TRgb BlockMean(const std::vector<std::vector<TRgb>>& rgb, int bx, int by)
{
    TRgb sum{0, 0, 0};
    int n = 0;
    for (int y = 2 * by; y < 2 * by + 2 && y < int(rgb.size()); ++y)
        for (int x = 2 * bx; x < 2 * bx + 2 && x < int(rgb[y].size()); ++x, ++n)
            for (int i = 0; i < 3; ++i)
                sum[i] += rgb[y][x][i];
    for (int& v : sum)
        v = (v + n / 2) / n;
    return sum;
}

void ExpectPlanes(TFrame& dst, const std::vector<std::vector<TRgb>>& rgb, const std::string& what)
{
    const int h = int(rgb.size()), w = int(rgb[0].size());
    const bool nv12 = dst.F->format == AV_PIX_FMT_NV12;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            EXPECT_NEAR(dst.At(0, x, y), Y601(rgb[y][x]), 1) << what << " luma at " << x << "," << y;
    for (int by = 0; by < (h + 1) / 2; ++by)
        for (int bx = 0; bx < (w + 1) / 2; ++bx) {
            const TRgb mean = BlockMean(rgb, bx, by);
            const int u = nv12 ? dst.At(1, 2 * bx, by) : dst.At(1, bx, by);
            const int v = nv12 ? dst.At(1, 2 * bx + 1, by) : dst.At(2, bx, by);
            EXPECT_NEAR(u, U601(mean), 1) << what << " U of block " << bx << "," << by;
            EXPECT_NEAR(v, V601(mean), 1) << what << " V of block " << bx << "," << by;
        }
}

TEST(PictureConvert, PackedRgbInEveryByteOrderGivesBt601WithBlockAveragedChroma)
{
    for (const TPackedCase& c : KPacked)
        for (const auto* rgb : {&KMixed, &KOdd})
            for (int to : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
                const int w = int((*rgb)[0].size()), h = int(rgb->size());
                TFrame src(c.Format, w, h), dst(to, w, h);
                Fill(src, c, *rgb);
                const std::string what = std::string(c.Name) + (to == AV_PIX_FMT_NV12 ? " to nv12 " : " to yuv420p ") +
                                         std::to_string(w) + "x" + std::to_string(h);
                // Two of the byte orders have no direct NV12 path in the library: swscale then.
                const bool direct = to == AV_PIX_FMT_YUV420P || (c.R != 1 && c.R != 3);
                ASSERT_EQ(direct, orvel::TSameSizeConverter().Convert(*src.F, *dst.F)) << what;
                if (direct)
                    ExpectPlanes(dst, *rgb, what);
            }
}

TEST(PictureConvert, ChromaOfManyColoursIsUnbiased)
{
    // Tall enough to be converted in several strips of rows, the last one short.
    const int n = 64, rows = 70;
    // A gradient: every block within a level.
    std::vector<std::vector<TRgb>> gradient(rows, std::vector<TRgb>(n));
    // Colour noise: rounding that leans one way would shift every colour of the screen a
    // little; over many blocks the mean error of U and V stays well under a tenth of a level.
    std::vector<std::vector<TRgb>> noise(rows, std::vector<TRgb>(n));
    uint32_t seed = 12345;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < n; ++x) {
            gradient[y][x] = {x * 4, y * 3, 255 - (x + y)};
            for (int& c : noise[y][x]) {
                seed = seed * 1664525u + 1013904223u;
                c = int(seed >> 24);
            }
        }
    for (int to : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
        const bool nv12 = to == AV_PIX_FMT_NV12;
        TFrame src(AV_PIX_FMT_BGR0, n, rows), dst(to, n, rows);
        Fill(src, KPacked[0], gradient);
        ASSERT_TRUE(orvel::TSameSizeConverter().Convert(*src.F, *dst.F));
        ExpectPlanes(dst, gradient, nv12 ? "gradient to nv12" : "gradient to yuv420p");

        Fill(src, KPacked[0], noise);
        ASSERT_TRUE(orvel::TSameSizeConverter().Convert(*src.F, *dst.F));
        double biasU = 0, biasV = 0;
        for (int by = 0; by < rows / 2; ++by)
            for (int bx = 0; bx < n / 2; ++bx) {
                double r = 0, g = 0, b = 0;
                for (int i = 0; i < 4; ++i) {
                    const TRgb& c = noise[2 * by + i / 2][2 * bx + i % 2];
                    r += c[0] / 4.0;
                    g += c[1] / 4.0;
                    b += c[2] / 4.0;
                }
                biasU += (nv12 ? dst.At(1, 2 * bx, by) : dst.At(1, bx, by)) - (128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255);
                biasV += (nv12 ? dst.At(1, 2 * bx + 1, by) : dst.At(2, bx, by)) - (128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255);
            }
        EXPECT_LT(std::abs(biasU / (n * rows / 4)), 0.1) << (nv12 ? "nv12" : "yuv420p");
        EXPECT_LT(std::abs(biasV / (n * rows / 4)), 0.1) << (nv12 ? "nv12" : "yuv420p");
    }
}

TEST(PictureConvert, WebcamLayoutsKeepLumaAndAverageChromaOverTwoRows)
{
    // YUYV / UYVY 4x2: chroma per pixel pair, different on the two rows.
    for (int format : {AV_PIX_FMT_YUYV422, AV_PIX_FMT_UYVY422})
        for (int to : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
            TFrame src(format, 4, 2), dst(to, 4, 2);
            const int ys[2][4] = {{16, 60, 120, 235}, {30, 90, 150, 200}};
            const int us[2][2] = {{100, 200}, {110, 180}}, vs[2][2] = {{50, 150}, {70, 130}};
            const bool yuyv = format == AV_PIX_FMT_YUYV422;
            for (int y = 0; y < 2; ++y)
                for (int pair = 0; pair < 2; ++pair) {
                    uint8_t* p = &src.At(0, pair * 4, y);
                    p[yuyv ? 0 : 1] = uint8_t(ys[y][2 * pair]);
                    p[yuyv ? 2 : 3] = uint8_t(ys[y][2 * pair + 1]);
                    p[yuyv ? 1 : 0] = uint8_t(us[y][pair]);
                    p[yuyv ? 3 : 2] = uint8_t(vs[y][pair]);
                }
            ASSERT_TRUE(orvel::TSameSizeConverter().Convert(*src.F, *dst.F));
            const bool nv12 = to == AV_PIX_FMT_NV12;
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 4; ++x)
                    EXPECT_EQ(dst.At(0, x, y), ys[y][x]);
            for (int pair = 0; pair < 2; ++pair) {
                const int u = nv12 ? dst.At(1, 2 * pair, 0) : dst.At(1, pair, 0);
                const int v = nv12 ? dst.At(1, 2 * pair + 1, 0) : dst.At(2, pair, 0);
                EXPECT_NEAR(u, (us[0][pair] + us[1][pair]) / 2, 1) << "format " << format << " pair " << pair;
                EXPECT_NEAR(v, (vs[0][pair] + vs[1][pair]) / 2, 1) << "format " << format << " pair " << pair;
            }
        }

    // NV12 from a webcam to yuv420p: the planes as they are.
    TFrame src(AV_PIX_FMT_NV12, 4, 2), dst(AV_PIX_FMT_YUV420P, 4, 2);
    for (int x = 0; x < 4; ++x) {
        src.At(0, x, 0) = uint8_t(20 + x);
        src.At(0, x, 1) = uint8_t(40 + x);
        src.At(1, x, 0) = uint8_t(100 + x); // U V U V
    }
    ASSERT_TRUE(orvel::TSameSizeConverter().Convert(*src.F, *dst.F));
    EXPECT_EQ(dst.At(0, 3, 1), 43);
    EXPECT_EQ(dst.At(1, 0, 0), 100);
    EXPECT_EQ(dst.At(2, 0, 0), 101);
    EXPECT_EQ(dst.At(1, 1, 0), 102);
    EXPECT_EQ(dst.At(2, 1, 0), 103);
}

TEST(PictureConvert, OtherPairsAreLeftToTheScalerUntouched)
{
    struct TCase {
        const char* Name;
        int From, To, SrcW, DstW;
    } cases[] = {
        {"scaling", AV_PIX_FMT_BGR0, AV_PIX_FMT_YUV420P, 8, 4},
        {"24-bit RGB", AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV420P, 4, 4},
        {"to RGB", AV_PIX_FMT_YUYV422, AV_PIX_FMT_BGRA, 4, 4},
        {"planar source", AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, 4, 4},
    };
    for (const TCase& c : cases) {
        TFrame src(c.From, c.SrcW, 2), dst(c.To, c.DstW, 2);
        EXPECT_FALSE(orvel::TSameSizeConverter().Convert(*src.F, *dst.F)) << c.Name;
        EXPECT_EQ(dst.At(0, 0, 0), 0xEE) << c.Name << ": nothing written";
    }
}

// Planes of two pictures of the upload formats, row by row within their width.
bool SamePlanes(const AVFrame& a, const AVFrame& b)
{
    const int planes = a.format == AV_PIX_FMT_NV12 ? 2 : 3;
    for (int p = 0; p < planes; ++p) {
        const int rows = p == 0 ? a.height : a.height / 2;
        const int bytes = p == 0 || planes == 2 ? a.width : a.width / 2;
        for (int y = 0; y < rows; ++y)
            if (std::memcmp(a.data[p] + y * a.linesize[p], b.data[p] + y * b.linesize[p], size_t(bytes)) != 0)
                return false;
    }
    return true;
}

// A screen's picture that changes step by step while the converter redoes only the strips
// with changed rows: after every step the result is, bit for bit, the whole picture's
// conversion, and the rows redone are those of the strips that hold the change. Both
// with the previous result written over in place and with a fresh picture each time
// (the rest copied over).
TEST(PictureConvert, ChangedRowsGiveTheWholeConversionAndRedoOnlyTheirStrips)
{
    // 200 rows: six strips of 32 and a short one of 8.
    const int w = 256, h = 200;
    struct TStep {
        const char* Name;
        int Top, Bottom;     // the rows painted over (none when equal)
        bool LostTrack;      // the changes are not known: every row counts
        int64_t RedoneRows;
    };
    const TStep steps[] = {
        {"nothing changed", 0, 0, false, 0},
        {"a small area", 40, 43, false, 32},
        {"the first row", 0, 1, false, 32},
        {"the last row, in the short strip", 199, 200, false, 8},
        {"an odd row", 95, 96, false, 32},
        {"rows across a strip's edge", 63, 65, false, 64},
        {"nothing changed again", 0, 0, false, 0},
        {"everything", 0, 200, false, 200},
        {"a change not accounted for", 100, 150, true, 200},
    };
    for (int to : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12})
        for (bool inPlace : {true, false}) {
            const std::string mode = std::string(to == AV_PIX_FMT_NV12 ? "nv12" : "yuv420p") +
                                     (inPlace ? ", in place" : ", into a fresh picture");
            TFrame src(AV_PIX_FMT_BGR0, w, h);
            uint32_t seed = 777;
            auto paint = [&](int top, int bottom) {
                for (int y = top; y < bottom; ++y)
                    for (int x = 0; x < w * 4; ++x) {
                        seed = seed * 1664525u + 1013904223u;
                        src.At(0, x, y) = uint8_t(seed >> 24);
                    }
            };
            paint(0, h);
            orvel::TSameSizeConverter partial;
            auto previous = std::make_unique<TFrame>(to, w, h);
            ASSERT_TRUE(partial.Convert(*src.F, *previous->F));
            for (const TStep& step : steps) {
                paint(step.Top, step.Bottom);
                orvel::TChangedRows rows;
                rows.Reset(h);
                if (step.LostTrack)
                    rows.AddAll();
                else
                    rows.Add(step.Top, step.Bottom);
                auto out = inPlace ? nullptr : std::make_unique<TFrame>(to, w, h);
                AVFrame& dst = inPlace ? *previous->F : *out->F;
                const int64_t before = partial.ConvertedRows();
                ASSERT_TRUE(partial.ConvertChanged(*src.F, dst, rows, *previous->F)) << mode << ": " << step.Name;
                EXPECT_EQ(partial.ConvertedRows() - before, step.RedoneRows) << mode << ": " << step.Name;
                TFrame whole(to, w, h);
                ASSERT_TRUE(orvel::TSameSizeConverter().Convert(*src.F, *whole.F));
                EXPECT_TRUE(SamePlanes(*whole.F, dst)) << mode << ": " << step.Name;
                if (!inPlace)
                    previous = std::move(out);
            }
        }
}

TEST(PictureConvert, ChangedRowsAreRefusedWhereOnlyTheWholePictureConverts)
{
    struct TCase {
        const char* Name;
        int From, To, W, H, RowsHeight, PreviousW;
    } cases[] = {
        {"odd height", AV_PIX_FMT_BGR0, AV_PIX_FMT_YUV420P, 8, 5, 5, 8},
        {"odd width", AV_PIX_FMT_BGR0, AV_PIX_FMT_YUV420P, 7, 4, 4, 7},
        {"another byte order", AV_PIX_FMT_RGB0, AV_PIX_FMT_YUV420P, 8, 4, 4, 8},
        {"rows of another height", AV_PIX_FMT_BGRA, AV_PIX_FMT_NV12, 8, 4, 6, 8},
        {"previous picture of another size", AV_PIX_FMT_BGRA, AV_PIX_FMT_NV12, 8, 4, 4, 6},
    };
    for (const TCase& c : cases) {
        TFrame src(c.From, c.W, c.H), dst(c.To, c.W, c.H), previous(c.To, c.PreviousW, c.H);
        orvel::TChangedRows rows;
        rows.Reset(c.RowsHeight);
        rows.Add(0, 1);
        orvel::TSameSizeConverter converter;
        EXPECT_FALSE(converter.ConvertChanged(*src.F, *dst.F, rows, *previous.F)) << c.Name;
        EXPECT_EQ(dst.At(0, 0, 0), 0xEE) << c.Name << ": nothing written";
        EXPECT_EQ(converter.ConvertedRows(), 0) << c.Name;
    }
}

} // namespace
