// The open strategy's selection rules (pure), and its rounds against virtual cameras.
#include <gtest/gtest.h>

#include "core/camera/CameraFormats.h"

using namespace orvel;

namespace {
// Any name other than YUY2, RGB24 and MJPG becomes NV12, so the "OTHER" entries below are NV12
// formats, which the last subtype pass takes.
TCameraFormat F(int32_t index, int32_t w, int32_t h, double fps, const char* sub)
{
    TCameraFormat f;
    f.FormatIndex = index;
    f.Width = w;
    f.Height = h;
    f.FrameRate = fps;
    const std::string kind = sub;
    f.PixelFormat = kind == "YUY2" ? PixelYUY2 : kind == "RGB24" ? PixelRGB24 : kind == "MJPG" ? PixelMJPG : PixelNV12;
    return f;
}
} // namespace

// Rates that reach the target come before those that miss it. Among the first the lowest wins (15
// before 30 at target 15), among the second the highest (10 before 5). Equal rates do not rank
// before each other in either direction.
TEST(Strategy, FrameRateRanksBefore)
{
    struct TCase {
        double A, B;
        int32_t Target;
        bool Before;
    } cases[] = {{15, 30, 15, true},  {30, 15, 15, false}, {15, 10, 15, true},  {10, 15, 15, false},
                 {10, 5, 15, true},   {5, 10, 15, false},  {15, 15, 15, false}, {5, 5, 15, false},
                 {3, 60, 0, true},    {60, 3, 0, false}};
    for (const auto& c : cases)
        EXPECT_EQ(c.Before, FrameRateRanksBefore(c.A, c.B, c.Target)) << c.A << " vs " << c.B << " @" << c.Target;
}

TEST(Strategy, SubTypePasses)
{
    EXPECT_TRUE(SubTypeMatchesPass(0, "YUY2"));
    EXPECT_TRUE(SubTypeMatchesPass(1, "RGB24"));
    EXPECT_TRUE(SubTypeMatchesPass(2, "MJPG"));
    EXPECT_TRUE(SubTypeMatchesPass(3, "OTHER"));
    EXPECT_FALSE(SubTypeMatchesPass(3, "MJPG"));
    EXPECT_FALSE(SubTypeMatchesPass(0, "yuy2"));
    // The lowest accepted rate is half the target but at least 3: 15 gives 7.5, while 5 would give
    // 2.5 and is raised to 3.
    EXPECT_DOUBLE_EQ(7.5, MinAcceptFPSFor(15));
    EXPECT_DOUBLE_EQ(3.0, MinAcceptFPSFor(0));
    EXPECT_DOUBLE_EQ(3.0, MinAcceptFPSFor(5));
    EXPECT_DOUBLE_EQ(30.0, MinAcceptFPSFor(60));
}

TEST(Strategy, CandidateLists)
{
    struct TCase {
        const char* Name;
        TCameraFormatArray Formats;
        int32_t W, H, Fps;
        // These are FormatIndex values, not positions: the cases without a size expect 4 from the
        // first entry. In the first case the minimum is 7.5, so index 1 at 5 fps drops out, YUY2
        // at 10 fps leads, and MJPG follows with 15 before 30. In the 64-bit case 65536 x 65536 is
        // 2^32, which 32 bits would wrap to 0 and so place nearer to the area 1 than 2 x 2. The
        // limit cases differ by 2^31 - 1 and 2^31 - 2.
        std::vector<int32_t> Expected;
    } cases[] = {
        {"subtype before rate, rate ranking inside",
         {F(0, 1280, 720, 10, "YUY2"), F(1, 1280, 720, 5, "YUY2"), F(2, 1280, 720, 30, "MJPG"), F(3, 1280, 720, 15, "MJPG")},
         1280, 720, 15, {0, 3, 2}},
        {"nearest area only",
         {F(0, 1920, 1080, 30, "YUY2"), F(1, 640, 480, 30, "MJPG"), F(2, 640, 480, 30, "YUY2")},
         1280, 720, 15, {2, 1}},
        {"every rate too low: all of the nearest size, in list order",
         {F(0, 1280, 720, 5, "MJPG"), F(1, 640, 480, 30, "YUY2"), F(2, 1280, 720, 2, "YUY2"), F(3, 1280, 720, 7, "OTHER")},
         1280, 720, 15, {0, 2, 3}},
        {"no size asked: the first format",
         {F(4, 640, 480, 30, "MJPG"), F(5, 1280, 720, 30, "YUY2")}, 0, 0, 15, {4}},
        {"no height asked: the first format", {F(4, 640, 480, 30, "MJPG"), F(5, 1280, 720, 30, "YUY2")}, 640, 0, 15, {4}},
        {"target 0: every rate meets it, lowest first",
         {F(0, 640, 480, 30, "YUY2"), F(1, 640, 480, 5, "YUY2"), F(2, 640, 480, 15, "YUY2"), F(3, 640, 480, 2, "YUY2")},
         640, 480, 0, {1, 2, 0}},
        {"below target: highest first; other subtypes last",
         {F(0, 640, 480, 8, "OTHER"), F(1, 640, 480, 10, "RGB24"), F(2, 640, 480, 12, "RGB24"), F(3, 640, 480, 60, "RGB24")},
         640, 480, 16, {3, 2, 1, 0}},
        {"area difference in 64 bits",
         {F(0, 65536, 65536, 30, "YUY2"), F(1, 2, 2, 30, "YUY2")}, 1, 1, 15, {1}},
        {"a difference of 2^31-1 never counts", {F(0, 65536, 32768, 30, "YUY2")}, 1, 1, 15, {}},
        {"one less does", {F(0, 65536, 32768, 30, "YUY2")}, 1, 2, 15, {0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.Expected, BuildCandidateList(c.Formats, c.W, c.H, c.Fps, MinAcceptFPSFor(c.Fps))) << c.Name;
}
