#pragma once

#include <cstdint>
#include <vector>

struct AVFrame;
struct SwsContext;

namespace orvel {

// Which rows of a picture changed since the one before. Until told otherwise every row
// counts as changed, so a picture with no account of its changes is converted whole.
class TChangedRows {
public:
    // `height` rows, none of them changed.
    void Reset(int height);
    void AddAll() { FAll = true; }
    // Rows [top, bottom), cut to the picture.
    void Add(int top, int bottom);
    void Add(const TChangedRows& other);
    int Height() const { return FHeight; }
    bool All() const { return FAll; }
    bool Any() const;
    // Whether a row of [top, bottom) changed.
    bool Changed(int top, int bottom) const;

private:
    int FHeight = 0;
    bool FAll = true;
    std::vector<uint8_t> FRows; // 1: changed
};

// The colour conversion of captured pictures to the encoder's upload format at the same
// size, for the layouts that screens and webcams deliver: 32-bit RGB in any byte order,
// YUYV, UYVY and NV12, to yuv420p or NV12. BT.601 limited range like swscale's default.
// From RGB, chroma comes from each 2x2 block's mean colour, so thin lines of text keep
// their colour instead of taking one pixel's; from the webcam layouts it is the mean of
// the block's two rows. One converter per thread (it keeps its scratch pictures).
class TSameSizeConverter {
public:
    TSameSizeConverter() = default;
    ~TSameSizeConverter();
    TSameSizeConverter(const TSameSizeConverter&) = delete;
    TSameSizeConverter& operator=(const TSameSizeConverter&) = delete;

    // `dst` has its format, size and planes set. False when the pair is not one of the
    // above (the caller then uses swscale); nothing is written then.
    bool Convert(const AVFrame& src, AVFrame& dst);
    // Converts only the strips of rows that hold a changed row; the other rows of `dst` are
    // those of `previous` (the conversion of the picture before, copied unless it is `dst`
    // itself). False when the pair or the size has no such path (32-bit RGB to either
    // format, even width and height): the caller converts the whole picture then.
    // The result is the same, bit for bit, as converting the whole picture.
    bool ConvertChanged(const AVFrame& src, AVFrame& dst, const TChangedRows& rows, const AVFrame& previous);
    // The rows converted so far (a picture's rows each time it is converted whole).
    int64_t ConvertedRows() const { return FConvertedRows; }

private:
    bool ConvertWhole(const AVFrame& src, AVFrame& dst);
    bool BgraStrips(const AVFrame& src, AVFrame& dst, const TChangedRows* rows, const AVFrame* previous);
    SwsContext* StripSws(int format, int width, int height);
    bool RgbChroma(const AVFrame& src, AVFrame& dst);
    bool HalfToChroma(const AVFrame& src, AVFrame& dst);

    std::vector<uint8_t> FHalf;   // the picture at half size, each pixel a 2x2 block's mean
    std::vector<uint8_t> FPlanes; // its full-resolution Y, U, V (Y unused; U, V for NV12)
    SwsContext* FSws = nullptr;
    // The chroma of a strip of rows and of the last, shorter one.
    SwsContext* FStripSws[2] = {nullptr, nullptr};
    int64_t FConvertedRows = 0;
};

} // namespace orvel
