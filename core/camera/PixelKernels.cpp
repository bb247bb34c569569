// The camera's pixel kernels (see PixelKernels.h).
#include "core/camera/PixelKernels.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

#include "platform/capture/CaptureTypes.h"

namespace orvel {

namespace {

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

} // namespace

namespace {

// The preview colour terms of every byte value, made once: R = Y + Vr, G = Y + Ug + Vg,
// B = Y + Ub, each then shifted right by 8 and clipped (clip(t) = 0 for t < 0).
struct TYuvTables {
    static constexpr int ClipBias = 384; // (t >> 8) spans about -277 .. 534 here
    int Y[256], Vr[256], Ug[256], Vg[256], Ub[256];
    uint8_t Clip[1024];
    TYuvTables()
    {
        for (int i = 0; i < 1024; ++i) {
            const int v = i - ClipBias;
            Clip[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
        for (int i = 0; i < 256; ++i) {
            Y[i] = 298 * (i - 16) + 128;
            Vr[i] = 409 * (i - 128);
            Ug[i] = -100 * (i - 128);
            Vg[i] = -208 * (i - 128);
            Ub[i] = 516 * (i - 128);
        }
    }
};
const TYuvTables YuvTables;

// clip(t) = 0 for t < 0, else min(t >> 8, 255), by table (no branches on pixel data).
inline uint32_t Clip8Shift(int t) { return YuvTables.Clip[(t >> 8) + TYuvTables::ClipBias]; }

inline uint32_t PackBgra(int c, int r, int g, int b)
{
    return Clip8Shift(c + b) | (Clip8Shift(c + g) << 8) | (Clip8Shift(c + r) << 16) | 0xFF000000u;
}

inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

#if defined(__SSE2__)
// Eight pixels (16 bytes of YUY2) to eight BGRA pixels with the same integer formula as
// the scalar loop: every term is computed exactly in 32 bits, and the 8-bit saturation of
// the final pack is the clip.
inline void Yuy2ToBgra8(const uint8_t* src, uint8_t* dst, bool mirror)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i y = _mm_and_si128(v, _mm_set1_epi16(0x00FF));             // Y per pixel
    const __m128i uv = _mm_srli_epi16(v, 8);                                // U0 V0 U1 V1 ...
    const __m128i u = _mm_and_si128(uv, _mm_set1_epi32(0x0000FFFF));
    const __m128i vv = _mm_srli_epi32(uv, 16);
    const __m128i c = _mm_sub_epi16(y, _mm_set1_epi16(16));
    const __m128i d = _mm_sub_epi16(_mm_or_si128(u, _mm_slli_epi32(u, 16)), _mm_set1_epi16(128)); // U of each pixel
    const __m128i e = _mm_sub_epi16(_mm_or_si128(vv, _mm_slli_epi32(vv, 16)), _mm_set1_epi16(128));
    const __m128i kC = _mm_set1_epi32((128 << 16) | 298);                  // 298c + 128
    const __m128i kR = _mm_set1_epi32(409);                                 // 409e
    const __m128i kG = _mm_set1_epi32((-208 * 65536) + (-100 & 0xFFFF)); // -100d - 208e
    const __m128i kB = _mm_set1_epi32(516);                                 // 516d
    const __m128i one = _mm_set1_epi16(1);
    // One channel's 32-bit terms for four pixels (half 0: pixels 0..3, half 1: 4..7).
    auto channel = [&](bool high, __m128i a, __m128i b, __m128i k) {
        const __m128i cc = _mm_madd_epi16(high ? _mm_unpackhi_epi16(c, one) : _mm_unpacklo_epi16(c, one), kC);
        const __m128i t = _mm_madd_epi16(high ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b), k);
        return _mm_srai_epi32(_mm_add_epi32(cc, t), 8);
    };
    const __m128i r16 = _mm_packs_epi32(channel(false, e, zero, kR), channel(true, e, zero, kR));
    const __m128i g16 = _mm_packs_epi32(channel(false, d, e, kG), channel(true, d, e, kG));
    const __m128i b16 = _mm_packs_epi32(channel(false, d, zero, kB), channel(true, d, zero, kB));
    const __m128i r8 = _mm_packus_epi16(r16, zero);
    const __m128i g8 = _mm_packus_epi16(g16, zero);
    const __m128i b8 = _mm_packus_epi16(b16, zero);
    const __m128i bg = _mm_unpacklo_epi8(b8, g8);
    const __m128i ra = _mm_unpacklo_epi8(r8, _mm_set1_epi8(-1));
    __m128i p0 = _mm_unpacklo_epi16(bg, ra); // pixels 0..3
    __m128i p1 = _mm_unpackhi_epi16(bg, ra); // pixels 4..7
    if (mirror) {
        const __m128i t = _mm_shuffle_epi32(p0, 0x1B);
        p0 = _mm_shuffle_epi32(p1, 0x1B);
        p1 = t;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), p0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), p1);
}
#endif

#if defined(__x86_64__)
// RGB24 rows to BGRA four pixels at a time with one byte shuffle (SSSE3, checked at run
// time). The 16-byte loads read one pixel and a byte past the four, so the loop stops two
// pixels short of the row end; returns how many pixels it did.
__attribute__((target("ssse3"))) int32_t Rgb24ToBgraRowSsse3(const uint8_t* s, uint8_t* d, int32_t w, bool mirror, bool bypassCache)
{
    const __m128i shuffle = _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    int32_t x = 0;
    // A frame larger than the cache is written around it (aligned rows only).
    const bool stream = bypassCache && (reinterpret_cast<uintptr_t>(d) & 15) == 0 && (w & 3) == 0;
    for (; x + 6 <= w; x += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * size_t(x)));
        v = _mm_or_si128(_mm_shuffle_epi8(v, shuffle), alpha);
        __m128i* to = reinterpret_cast<__m128i*>(d + size_t(mirror ? w - 4 - x : x) * 4);
        if (mirror)
            v = _mm_shuffle_epi32(v, 0x1B);
        if (stream)
            _mm_stream_si128(to, v);
        else
            _mm_storeu_si128(to, v);
    }
    if (stream)
        _mm_sfence();
    return x;
}
const bool HasSsse3 = __builtin_cpu_supports("ssse3");

// Reverses 16-byte blocks from both ends towards the middle; returns the bytes done at
// each end.
__attribute__((target("ssse3"))) size_t ReverseRowSsse3(uint8_t* row, size_t n)
{
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    size_t done = 0;
    while (n - 2 * done >= 32) {
        uint8_t* a = row + done;
        uint8_t* b = row + n - done - 16;
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(a), _mm_shuffle_epi8(vb, reverse));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(b), _mm_shuffle_epi8(va, reverse));
        done += 16;
    }
    return done;
}
#endif

// A row reversed in place (first and last byte exchanged, moving inward).
void ReverseRow(uint8_t* row, size_t n)
{
    size_t done = 0;
#if defined(__x86_64__)
    if (HasSsse3)
        done = ReverseRowSsse3(row, n);
#endif
    std::reverse(row + done, row + n - done);
}

} // namespace

namespace {

// One YUY2 row of w pixels to BGRA.
void Yuy2RowToBgra(const uint8_t* s, int32_t w, uint8_t* d, bool mirror)
{
    const TYuvTables& t = YuvTables;
    // Whole pairs first; an odd width leaves a last pixel without Y1 and V in the row.
    const int32_t pairs = w / 2;
    int32_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= pairs; i += 4, s += 16)
        Yuy2ToBgra8(s, mirror ? d + size_t(w - 8 - 2 * i) * 4 : d + size_t(2 * i) * 4, mirror);
#endif
    for (; i < pairs; ++i, s += 4) {
        const int r = t.Vr[s[3]], g = t.Ug[s[1]] + t.Vg[s[3]], b = t.Ub[s[1]];
        const uint32_t p0 = PackBgra(t.Y[s[0]], r, g, b), p1 = PackBgra(t.Y[s[2]], r, g, b);
        const int32_t x = 2 * i;
        if (!mirror) {
            Store32(d + size_t(x) * 4, p0);
            Store32(d + size_t(x + 1) * 4, p1);
        } else {
            Store32(d + size_t(w - 1 - x) * 4, p0);
            Store32(d + size_t(w - 2 - x) * 4, p1);
        }
    }
    if (w & 1) {
        const int32_t x = w - 1;
        const uint32_t p = PackBgra(t.Y[s[0]], t.Vr[128], t.Ug[s[1]] + t.Vg[128], t.Ub[s[1]]);
        Store32(d + size_t(mirror ? 0 : x) * 4, p);
    }
}

// JPEG's full-range levels in the 16..235 (luma) and 16..240 (chroma) steps of the
// preview formula: y' = 16 + (220y + 128) >> 8, c' = 128 + (225(c - 128) + 128) >> 8 (the
// shift rounding toward minus infinity), the same in the vector code.
struct TRangeTables {
    uint8_t Luma[256], Chroma[256];
    TRangeTables()
    {
        for (int i = 0; i < 256; ++i) {
            Luma[i] = static_cast<uint8_t>(16 + ((i * 220 + 128) >> 8));
            Chroma[i] = static_cast<uint8_t>(128 + (((i - 128) * 225 + 128) >> 8));
        }
    }
};
const TRangeTables RangeTables;

#if defined(__SSE2__)
inline __m128i RangeLuma(__m128i y)
{
    const __m128i zero = _mm_setzero_si128();
    auto half = [&](__m128i v) {
        v = _mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(220)), _mm_set1_epi16(128));
        return _mm_add_epi16(_mm_srli_epi16(v, 8), _mm_set1_epi16(16));
    };
    return _mm_packus_epi16(half(_mm_unpacklo_epi8(y, zero)), half(_mm_unpackhi_epi8(y, zero)));
}

inline __m128i RangeChroma(__m128i c)
{
    const __m128i zero = _mm_setzero_si128();
    auto half = [&](__m128i v) {
        v = _mm_sub_epi16(v, _mm_set1_epi16(128));
        v = _mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(225)), _mm_set1_epi16(128));
        return _mm_add_epi16(_mm_srai_epi16(v, 8), _mm_set1_epi16(128));
    };
    return _mm_packus_epi16(half(_mm_unpacklo_epi8(c, zero)), half(_mm_unpackhi_epi8(c, zero)));
}
#endif

// Picture row y of the planes as one YUY2 row (16..235 levels), into row (2w bytes, plus
// 4 when w is odd).
void PlanesRowToYuy2(const TPlanarPicture& p, int32_t w, int32_t y, uint8_t* row)
{
    const uint8_t* ys = p.Y + size_t(y) * size_t(p.StrideY);
    const uint8_t* cs = p.U + size_t(y >> p.ChromaShiftV) * size_t(p.StrideUV);
    const ptrdiff_t vOff = p.V - p.U;
    const int step = p.ChromaStep;
    const int32_t pairs = (w + 1) / 2;
    int32_t i = 0;
#if defined(__SSE2__)
    // Sixteen pixels at a time: Y bytes and U,V pairs interleaved into YUY2 order.
    if ((step == 1 || (step == 2 && vOff == 1)) && w >= 16) {
        for (; 2 * i + 16 <= w; i += 8) {
            __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ys + 2 * i));
            __m128i uv = step == 1 ? _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cs + i)),
                                                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cs + i + vOff)))
                                   : _mm_loadu_si128(reinterpret_cast<const __m128i*>(cs + 2 * i));
            if (p.FullRange) {
                y = RangeLuma(y);
                uv = RangeChroma(uv);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 4 * i), _mm_unpacklo_epi8(y, uv));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 4 * i + 16), _mm_unpackhi_epi8(y, uv));
        }
    }
#endif
    if (!p.FullRange) {
        for (; i < pairs; ++i) {
            row[4 * i] = ys[2 * i];
            row[4 * i + 1] = cs[i * step];
            row[4 * i + 2] = 2 * i + 1 < w ? ys[2 * i + 1] : 16;
            row[4 * i + 3] = cs[i * step + vOff];
        }
        return;
    }
    const TRangeTables& t = RangeTables;
    for (; i < pairs; ++i) {
        row[4 * i] = t.Luma[ys[2 * i]];
        row[4 * i + 1] = t.Chroma[cs[i * step]];
        row[4 * i + 2] = 2 * i + 1 < w ? t.Luma[ys[2 * i + 1]] : 16;
        row[4 * i + 3] = t.Chroma[cs[i * step + vOff]];
    }
}

} // namespace

void Yuy2ToBgra(const uint8_t* data, int32_t w, int32_t h, const TBitmapData& map, bool mirror)
{
    for (int32_t y = 0; y < h; ++y)
        Yuy2RowToBgra(data + size_t(y) * size_t(2 * w), w, map.ScanLine(y), mirror);
}

void PlanarToBgra(const TPlanarPicture& p, int32_t w, int32_t h, const TBitmapData& map, bool mirror,
                  std::vector<uint8_t>& scratch)
{
    scratch.resize(size_t(w + 1) * 2 + 16);
    for (int32_t y = 0; y < h; ++y) {
        PlanesRowToYuy2(p, w, y, scratch.data());
        Yuy2RowToBgra(scratch.data(), w, map.ScanLine(y), mirror);
    }
}

void PlanarToI420(const TPlanarPicture& p, int32_t w, int32_t h, uint8_t* i420)
{
    const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* u = i420 + size_t(w) * size_t(h);
    uint8_t* v = u + size_t(cw) * size_t(ch);
    const ptrdiff_t vOff = p.V - p.U;
    const TRangeTables& t = RangeTables;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = p.Y + size_t(y) * size_t(p.StrideY);
        uint8_t* d = i420 + size_t(y) * size_t(w);
        if (!p.FullRange)
            std::memcpy(d, s, size_t(w));
        else
            for (int32_t x = 0; x < w; ++x)
                d[x] = t.Luma[s[x]];
    }
    for (int32_t y = 0; y < ch; ++y) {
        // 4:2:2 keeps every other chroma row.
        const uint8_t* s = p.U + size_t(p.ChromaShiftV ? y : 2 * y) * size_t(p.StrideUV);
        for (int32_t x = 0; x < cw; ++x) {
            const uint8_t cu = s[x * p.ChromaStep], cv = s[x * p.ChromaStep + vOff];
            u[size_t(y) * cw + x] = p.FullRange ? t.Chroma[cu] : cu;
            v[size_t(y) * cw + x] = p.FullRange ? t.Chroma[cv] : cv;
        }
    }
}

void Rgb24ToBgra(const uint8_t* data, int32_t w, int32_t h, const TBitmapData& map, bool mirror)
{
    const size_t row = size_t(Rgb24Stride(w));
    // Above about 4 MB the bitmap would only push the frame out of the cache (1080p).
    const bool bypassCache = size_t(w) * size_t(h) * 4 > (size_t(4) << 20);
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = data + size_t(h - 1 - y) * row;
        uint8_t* d = map.ScanLine(y);
        // Column x of the source goes to column x, or w - 1 - x when mirrored.
        auto put = [&](int32_t x, uint32_t v) { Store32(d + size_t(mirror ? w - 1 - x : x) * 4, v); };
        int32_t x = 0;
#if defined(__x86_64__)
        if (HasSsse3) {
            x = Rgb24ToBgraRowSsse3(s, d, w, mirror, bypassCache);
            s += 3 * size_t(x);
        }
#else
        (void)bypassCache;
#endif
        // Four pixels from three 32-bit words: B0G0R0B1 G1R1B2G2 R2B3G3R3.
        for (; x + 4 <= w; x += 4, s += 12) {
            const uint32_t a = Load32(s), b = Load32(s + 4), c = Load32(s + 8);
            put(x, (a & 0x00FFFFFFu) | 0xFF000000u);
            put(x + 1, (a >> 24) | ((b & 0xFFFFu) << 8) | 0xFF000000u);
            put(x + 2, (b >> 16) | ((c & 0xFFu) << 16) | 0xFF000000u);
            put(x + 3, (c >> 8) | 0xFF000000u);
        }
        for (; x < w; ++x, s += 3)
            put(x, uint32_t(s[0]) | (uint32_t(s[1]) << 8) | (uint32_t(s[2]) << 16) | 0xFF000000u);
    }
}

void Rgb24ToI420(const uint8_t* data, int32_t w, int32_t h, uint8_t* yp)
{
    const size_t row = size_t(Rgb24Stride(w));
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* up = yp + size_t(w) * h;
    uint8_t* vp = up + size_t(cw) * ch;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = data + size_t(h - 1 - y) * row;
        uint8_t* d = yp + size_t(y) * w;
        for (int32_t x = 0; x < w; ++x) {
            const int b = s[3 * x], g = s[3 * x + 1], r = s[3 * x + 2];
            d[x] = static_cast<uint8_t>(Clamp(((66 * r + 129 * g + 25 * b + 128) / 256) + 16, 16, 235));
        }
    }
    for (int cy = 0; cy < ch; ++cy)
        for (int cx = 0; cx < cw; ++cx) {
            int su = 0, sv = 0, n = 0;
            for (int dy = 0; dy < 2; ++dy) {
                const int y = 2 * cy + dy;
                if (y >= h)
                    continue;
                const uint8_t* s = data + size_t(h - 1 - y) * row;
                for (int dx = 0; dx < 2; ++dx) {
                    const int x = 2 * cx + dx;
                    if (x >= w)
                        continue;
                    const int b = s[3 * x], g = s[3 * x + 1], r = s[3 * x + 2];
                    su += ((-38 * r - 74 * g + 112 * b + 128) / 256) + 128;
                    sv += ((112 * r - 94 * g - 18 * b + 128) / 256) + 128;
                    ++n;
                }
            }
            const int u = n ? su / n : 128, v = n ? sv / n : 128;
            up[size_t(cy) * cw + cx] = static_cast<uint8_t>(Clamp(u, 16, 240));
            vp[size_t(cy) * cw + cx] = static_cast<uint8_t>(Clamp(v, 16, 240));
        }
}

void FlipRgb24Rows(const uint8_t* data, int32_t w, int32_t h, uint8_t* dst, size_t rowLen)
{
    // The frame's own row length bounds the copy, whatever rowLen says.
    const size_t srcRow = size_t(Rgb24Stride(w));
    const size_t copy = std::min(rowLen, srcRow);
    for (int32_t y = 0; y < h; ++y)
        std::memcpy(dst + size_t(y) * rowLen, data + size_t(h - 1 - y) * srcRow, copy);
}

void MirrorI420(uint8_t* i420, int32_t w, int32_t h)
{
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    auto mirrorPlane = [](uint8_t* p, int pw, int ph) {
        for (int y = 0; y < ph; ++y)
            ReverseRow(p + size_t(y) * pw, size_t(pw));
    };
    mirrorPlane(i420, w, h);
    mirrorPlane(i420 + size_t(w) * h, cw, ch);
    mirrorPlane(i420 + size_t(w) * h + size_t(cw) * ch, cw, ch);
}

} // namespace orvel
