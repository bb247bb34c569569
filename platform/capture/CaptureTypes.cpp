/*
 * Turns format descriptions into text, frame rates and byte counts, using plain arithmetic and
 * FFmpeg's image size helper. MakeVideoFormat stores a rate as an interval fraction, and FrameRate
 * inverts it again for Description. Nothing is kept between calls.
 */
#include "platform/capture/CaptureTypes.h"

#include <cstdio>

extern "C" {
#include <libavutil/imgutils.h>
}

namespace orvel {

// The first character sits in the lowest byte, so 0x32595559 reads as YUY2.
std::string FourCCText(uint32_t fourcc)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
        // Bytes from 0x80 up fail this test whether char is signed (negative) or unsigned (above
        // 126).
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

double TCaptureFormat::FrameRate() const
{
    // Both parts must be set: a zero numerator would divide by zero, a zero denominator would give
    // 0 fps. 1000/29970 gives 29.97.
    if (IntervalNum > 0 && IntervalDen > 0)
        return double(IntervalDen) / double(IntervalNum);
    return 30.0;
}

std::string TCaptureFormat::Description() const
{
    char buf[160];
    // A nonzero sample rate alone marks a format as audio; the video fields are then ignored.
    if (SampleRate > 0) {
        std::snprintf(buf, sizeof buf, "Audio PCM %u Hz, %u channels, %u bits", SampleRate, Channels, Bits);
        return buf;
    }
    std::string name = PixelFormat == PixelRGB24 ? "RGB24" : PixelFormat == PixelRGB32 ? "RGB32" : FourCCText(PixelFormat);
    if (IntervalNum > 0 && IntervalDen > 0)
        std::snprintf(buf, sizeof buf, "Video %s %dx%d%s, %.2f fps", name.c_str(), Width, Height,
                      BottomUp ? " bottom-up" : "", FrameRate());
    else
        std::snprintf(buf, sizeof buf, "Video %s %dx%d%s", name.c_str(), Width, Height, BottomUp ? " bottom-up" : "");
    return buf;
}

TCaptureFormat MakeVideoFormat(uint32_t pixelFormat, int32_t width, int32_t height, double fps, bool bottomUp)
{
    TCaptureFormat f;
    f.PixelFormat = pixelFormat;
    f.Width = width;
    f.Height = height;
    f.BottomUp = bottomUp;
    // A rate of 0 or below leaves the interval at 0/0, which FrameRate later reports as 30.0.
    if (fps > 0) {
        // Whole rates as 1/fps; others in 1/1000 s steps (29.97 -> 1000/29970).
        const double whole = static_cast<double>(static_cast<int64_t>(fps));
        if (whole == fps) {
            f.IntervalNum = 1;
            f.IntervalDen = static_cast<uint32_t>(fps);
        } else {
            f.IntervalNum = 1000;
            // Adding 0.5 rounds to nearest, since the product may land just under the whole number
            // and the cast cuts off.
            f.IntervalDen = static_cast<uint32_t>(fps * 1000.0 + 0.5);
        }
    }
    return f;
}

size_t RawFrameSize(uint32_t pf, int width, int height)
{
    // Rejected before the casts to size_t, where a negative size would turn into a huge one.
    if (width <= 0 || height <= 0)
        return 0;
    if (pf == PixelRGB24)
        return size_t(Rgb24Stride(width)) * size_t(height);
    if (pf == PixelRGB32)
        return size_t(width) * 4 * size_t(height);
    AVPixelFormat f = AV_PIX_FMT_NONE;
    if (pf == PixelYUY2)
        f = AV_PIX_FMT_YUYV422;
    else if (pf == PixelUYVY)
        f = AV_PIX_FMT_UYVY422;
    else if (pf == PixelNV12)
        f = AV_PIX_FMT_NV12;
    else if (pf == PixelI420)
        f = AV_PIX_FMT_YUV420P;
    if (f == AV_PIX_FMT_NONE)
        return 0;
    // Alignment 1 means rows without padding: NV12 at 640x480 takes 460800 bytes, YUY2 614400. A
    // negative result is an FFmpeg error and becomes 0.
    int n = av_image_get_buffer_size(f, width, height, 1);
    return n > 0 ? size_t(n) : 0;
}

} // namespace orvel
