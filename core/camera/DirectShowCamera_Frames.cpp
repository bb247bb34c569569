// The frame pipeline: rate limit, YUV 4:2:0 output through the run-time loaded scaler
// (or the integer conversion), mirroring, motion detection, and the preview bitmap with
// at most one in flight to the UI thread.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

#include "core/camera/DirectShowCamera.h"
#include "platform/base/Clock.h"
#include "platform/base/DebugOut.h"
#include "platform/base/Dispatcher.h"

namespace orvel {

namespace {

// The scaler's entry points, declared by hand: the library is loaded at run time.
using TSwsGetContext = void* (*)(int srcW, int srcH, int srcFormat, int dstW, int dstH, int dstFormat, int flags,
                                  void* srcFilter, void* dstFilter, const double* param);
using TSwsScale = int (*)(void* ctx, const uint8_t* const srcSlice[], const int srcStride[], int srcSliceY,
                          int srcSliceH, uint8_t* const dst[], const int dstStride[]);
using TSwsFreeContext = void (*)(void* ctx);

// These values go as plain ints through the hand-declared sws_getContext signature, with no header
// to check them, so they must agree with the pixel format numbering of the library that gets
// loaded.
constexpr int PixFmtYUV420P = 0;
constexpr int PixFmtYUYV422 = 1;
constexpr int PixFmtRGB24 = 2;
constexpr int PixFmtBGR24 = 3;
constexpr int SwsFastBilinear = 1;
// The scaler's vector code may touch a little past the last byte of a plane.
constexpr size_t ScalerSlack = 512;

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

std::string SwsFormatLabel(int fmt)
{
    switch (fmt) {
    case 2:
        return "RGB24";
    case 4:
        return "BGR24";
    case 27:
        return "RGB24_v5";
    case 29:
        return "BGR24_v5";
    default:
        return "Unknown(" + std::to_string(fmt) + ")";
    }
}

// Exact pixel size of the source formats InitSwScale may pick: only 3-byte pixels may
// ever be fed RGB24 rows.
bool IsThreeBytePixel(int fmt) { return fmt == PixFmtRGB24 || fmt == PixFmtBGR24; }

} // namespace

// Copies the handler out under FEventLock, so callers invoke their copy after the lock is released
// and the handler cannot deadlock on that mutex.
TCameraFrameEvent TDirectShowCamera::OnFrameHandler()
{
    std::lock_guard<std::mutex> g(FEventLock);
    return FOnFrame;
}

// Checks the frame, applies the rate limit, refreshes the YUV buffer under FFrameLock and then
// tries to post a preview. The preview step can be skipped while YUV output and motion detection
// carry on at the full admitted rate.
void TDirectShowCamera::DoFrame(int32_t w, int32_t h, const uint8_t* data, long len)
{
    if (FStopping.load())
        return;
    // Counts the calls in progress. The guard object lowers the count on every way out, early
    // returns and exceptions included.
    FInDoFrame.fetch_add(1);
    struct TLeave {
        std::atomic<int32_t>& N;
        ~TLeave() { N.fetch_sub(1); }
    } leave{FInDoFrame};

    const bool yuy2 = FCurrentSubType == "YUY2";
    // Non-positive sizes give -1, which the next test rejects. The YUY2 product is widened to 64
    // bits before multiplying; 640x480 needs 2 * 640 * 480 = 614400 bytes.
    const int64_t need = (w > 0 && h > 0) ? (yuy2 ? int64_t(2) * w * h : Rgb24Stride(w) * h) : -1;
    if (need < 0 || !data || len < need) {
        // Never read past a short buffer; one line per open is enough to diagnose it.
        if (!FShortFrameLogged.exchange(true))
            OutputDebug(Format("帧数据长度不足: %ld 字节（%dx%d 需要 %lld 字节），已丢弃", len, w, h,
                               static_cast<long long>(need)));
        return;
    }

    // The receive time and count are updated before the rate limit, so they cover frames that are
    // dropped below, but not the short ones rejected above.
    const uint32_t now = Clock().GetTickCount();
    FLastFrameReceivedTime = now;
    FRxFrameCount.fetch_add(1);

    // An interval of 0 turns the limit off, and a last time of 0 means no frame was admitted yet.
    // With interval 66 and last 1000, a frame at 1040 is dropped and last stays 1000, so one at
    // 1080 passes (80 >= 66). Storing the time of dropped frames would starve a fast source.
    const int64_t interval = FFrameInterval.load();
    const int64_t last = FLastFrameTime.load();
    if (interval > 0 && last != 0 && int64_t(TickDiff(now, static_cast<uint32_t>(last))) < interval)
        return;
    FLastFrameTime = now;

    if (FYUVOutputEnabled.load()) {
        // GetYUVFrame takes the same lock, so a reader cannot copy a frame that is half converted
        // or half mirrored. Motion detection comes after mirroring and therefore samples the
        // mirrored picture.
        std::lock_guard<std::mutex> g(FFrameLock);
        if (yuy2)
            ConvertYUY2ToYUV420P(data, w, h);
        else
            ConvertRGB24ToYUV420P(data, w, h);
        if (FMirrorYUVOutput.load())
            MirrorYUVBuffer();
        FFrameReady = true;
        if (FMotionEnabled.load())
            DetectMotion();
    }

    // Changing 0 to 1 claims the single preview slot. HandOver gives it back on the UI side; the
    // paths below that queue nothing must reset it themselves, or previews would stop for good.
    int32_t expected = 0;
    if (!FQueuePending.compare_exchange_strong(expected, 1))
        return; // the previous preview is still on its way
    // An early test that saves the conversion when nobody listens. HandOver fetches the handler
    // again, because it may have changed by the time the queued call runs.
    if (!OnFrameHandler()) {
        FQueuePending = 0;
        return;
    }
    TBitmap* bitmap = nullptr;
    try {
        bitmap = FBitmapPool->Acquire(w, h);
        if (yuy2)
            ConvertYUY2ToBitmap(data, w, bitmap, h);
        else
            ConvertRGB24ToBitmap(data, w, bitmap, h);
        // The bitmap waits in the token, so the queued call is a single pointer.
        FAlive->InFlight.store(bitmap);
        // The lambda captures the token instead of this, so it can find out whether the owner
        // still exists before touching it. The token's lock stays held through HandOver and the
        // user's handler; being recursive, it can be taken again by that handler on the same
        // thread.
        UiDispatcher().Queue([token = FAlive] {
            std::lock_guard<std::recursive_mutex> g(token->Lock);
            TBitmap* b = token->InFlight.exchange(nullptr);
            // With the owner gone its pool cannot be used, so the bitmap is deleted directly.
            if (!token->Alive) {
                delete b;
                return;
            }
            if (b)
                token->Owner->HandOver(b);
        });
    } catch (const std::exception& e) {
        // A failed preview never reaches the capture graph: the frame just gets none.
        FQueuePending = 0;
        // If the failure came after the store, the bitmap is taken back out of the token so that a
        // queued call cannot use it too. If it came earlier, the local pointer is released
        // instead, and when Acquire itself threw both are null, which ReleaseFrame accepts.
        TBitmap* pending = FAlive->InFlight.exchange(nullptr);
        ReleaseFrame(pending ? pending : bitmap);
        OutputDebug(Format("预览帧投递失败: %s", e.what()));
    }
}

// The slot is freed before the handler runs, so the capture side can prepare the next preview
// during a slow handler. The bitmap passes to the handler, or back through ReleaseFrame when there
// is none.
void TDirectShowCamera::HandOver(TBitmap* bitmap)
{
    FQueuePending = 0;
    if (auto handler = OnFrameHandler())
        handler(this, bitmap);
    else
        ReleaseFrame(bitmap);
}

// Returns a bitmap to the pool, or deletes it when there is no pool. Null is ignored, which the
// error path in DoFrame relies on.
void TDirectShowCamera::ReleaseFrame(TBitmap* bitmap)
{
    if (!bitmap)
        return;
    if (FBitmapPool)
        FBitmapPool->Release(bitmap);
    else
        delete bitmap;
}

// Sizes the buffer for a full Y plane followed by two chroma planes, rounding odd dimensions up:
// 5x3 gives 15 + 2 * (3 * 2) = 27 bytes. FYUVSize leaves out the slack, so readers copy just the
// picture. Returns true when the layout was renewed, which tells the scaler paths to rebuild their
// context for the new size.
bool TDirectShowCamera::EnsureYUVBuffer(int32_t w, int32_t h)
{
    const size_t cw = size_t(w + 1) / 2, ch = size_t(h + 1) / 2;
    const size_t need = size_t(w) * size_t(h) + 2 * cw * ch;
    if (w == FYWidth && h == FYHeight && FYUVSize >= need)
        return false;
    FYUVBuffer.resize(need + ScalerSlack);
    FYUVSize = need;
    FYWidth = w;
    FYHeight = h;
    return true;
}

// Feeds the packed rows straight to the scaler, top row first. There is no integer path for YUY2,
// so without a YUYV422 context the method returns without converting.
void TDirectShowCamera::ConvertYUY2ToYUV420P(const uint8_t* data, int32_t w, int32_t h)
{
    // A context made for another source layout must never see YUY2 bytes.
    if (!FSwsCtx || !SwScaleLoaded() || FSwsSourceFormat != PixFmtYUYV422) {
        OutputDebug("ConvertYUY2ToYUV420P: swscale 不可用");
        return;
    }
    if (EnsureYUVBuffer(w, h))
        InitSwScale(w, h);
    // Tested again because InitSwScale drops the old context and may end with none, or with one
    // for an RGB source.
    if (!FSwsCtx || FSwsSourceFormat != PixFmtYUYV422)
        return;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* y = FYUVBuffer.data();
    const uint8_t* src[3] = {data, nullptr, nullptr};
    // The row length is exactly 2 * w with no padding, the same figure DoFrame used to check the
    // buffer length.
    const int srcStride[3] = {2 * w, 0, 0};
    uint8_t* const dst[3] = {y, y + size_t(w) * h, y + size_t(w) * h + size_t(cw) * ch};
    const int dstStride[3] = {w, cw, cw};
    int r = reinterpret_cast<TSwsScale>(FSwsScale)(FSwsCtx, src, srcStride, 0, h, dst, dstStride);
    if (r <= 0)
        OutputDebug(Format("sws_scale YUY2->YUV420P 失败，返回值=%d", r));
}

// Uses the scaler when a context for 3-byte pixels exists and falls through to the integer
// conversion in the other cases, including a failed scale call.
void TDirectShowCamera::ConvertRGB24ToYUV420P(const uint8_t* data, int32_t w, int32_t h)
{
    if (FSwsCtx && SwScaleLoaded()) {
        if (EnsureYUVBuffer(w, h))
            InitSwScale(w, h);
        // Contexts for 2- or 4-byte pixels (the last two InitSwScale tries) would read past
        // the frame: such frames take the integer path.
        if (FSwsCtx && IsThreeBytePixel(FSwsSourceFormat)) {
            // The temporary buffer is kept between frames and grown just when its stride is unset
            // or it is too small for this height plus the slack.
            int32_t rowLen = FTempRGBStride;
            if (rowLen == 0 || FTempRGB.size() < size_t(h) * size_t(rowLen) + ScalerSlack) {
                rowLen = static_cast<int32_t>(Rgb24Stride(w));
                FTempRGBStride = rowLen;
                FTempRGB.resize(size_t(h) * size_t(rowLen) + ScalerSlack);
            }
            // The frame's own row length bounds the copy, whatever rowLen says.
            const size_t srcRow = size_t(Rgb24Stride(w));
            const size_t copy = std::min(size_t(rowLen), srcRow);
            // The source stores its bottom row first, so rows are copied in reverse order: with h
            // = 480, output row 0 comes from source row 479.
            for (int32_t y = 0; y < h; ++y)
                std::memcpy(FTempRGB.data() + size_t(y) * rowLen, data + size_t(h - 1 - y) * srcRow, copy);
            const int cw = (w + 1) / 2, ch = (h + 1) / 2;
            uint8_t* yp = FYUVBuffer.data();
            const uint8_t* src[3] = {FTempRGB.data(), nullptr, nullptr};
            const int srcStride[3] = {rowLen, 0, 0};
            uint8_t* const dst[3] = {yp, yp + size_t(w) * h, yp + size_t(w) * h + size_t(cw) * ch};
            const int dstStride[3] = {w, cw, cw};
            int r = reinterpret_cast<TSwsScale>(FSwsScale)(FSwsCtx, src, srcStride, 0, h, dst, dstStride);
            if (r > 0)
                return;
            OutputDebug(Format("sws_scale RGB24->YUV420P 失败，返回值=%d，改用内置转换", r));
        }
    }
    ConvertRGB24ToYUV420PInteger(data, w, h);
}

// The conversion that needs no library. It rewrites all three planes, so whatever a failed scaler
// call left behind does not matter.
void TDirectShowCamera::ConvertRGB24ToYUV420PInteger(const uint8_t* data, int32_t w, int32_t h)
{
    EnsureYUVBuffer(w, h);
    const size_t row = size_t(Rgb24Stride(w));
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    uint8_t* yp = FYUVBuffer.data();
    uint8_t* up = yp + size_t(w) * h;
    uint8_t* vp = up + size_t(cw) * ch;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = data + size_t(h - 1 - y) * row;
        uint8_t* d = yp + size_t(y) * w;
        for (int32_t x = 0; x < w; ++x) {
            // Bytes lie in the order B, G, R.
            const int b = s[3 * x], g = s[3 * x + 1], r = s[3 * x + 2];
            // Limited-range luma. White gives (220 * 255 + 128) / 256 = 219, plus 16 is 235; black
            // gives 0 + 16 = 16.
            d[x] = static_cast<uint8_t>(Clamp(((66 * r + 129 * g + 25 * b + 128) / 256) + 16, 16, 235));
        }
    }
    for (int cy = 0; cy < ch; ++cy)
        for (int cx = 0; cx < cw; ++cx) {
            // Chroma is computed per pixel and then averaged over the 2x2 block. At an odd right
            // or bottom edge fewer pixels count: the last block of a 5x3 frame has n = 1.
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
                    // Division truncates towards zero, unlike a right shift. For pure blue the V
                    // term is -4462 / 256 = -17, giving 111, whereas a shift would give -18 and
                    // 110.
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

namespace {

// The preview colour terms of every byte value, made once: R = Y + Vr, G = Y + Ug + Vg,
// B = Y + Ub, each then shifted right by 8 and clipped (clip(t) = 0 for t < 0).
struct TYuvTables {
    // The bias makes every index non-negative: -277 + 384 = 107 and 534 + 384 = 918, both inside
    // the 1024 entries. Changing a coefficient below means checking this range again.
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
            // The rounding term 128 sits in Y alone, so it enters each channel sum once. Y = 235
            // with neutral chroma gives (298 * 219 + 128) >> 8 = 255, and Y = 16 gives 0.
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

// Blue goes in the low byte and opaque alpha in the high one, so a little-endian store writes B,
// G, R, A.
inline uint32_t PackBgra(int c, int r, int g, int b)
{
    return Clip8Shift(c + b) | (Clip8Shift(c + g) << 8) | (Clip8Shift(c + r) << 16) | 0xFF000000u;
}

// memcpy allows unaligned addresses and avoids aliasing trouble; pixel rows of 3 bytes put words
// at odd offsets.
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
    // Each 32-bit lane holds one U in its low half; or-ing in a copy shifted by 16 gives U0 U0 U1
    // U1, one value per pixel. The next line does the same for V.
    const __m128i d = _mm_sub_epi16(_mm_or_si128(u, _mm_slli_epi32(u, 16)), _mm_set1_epi16(128)); // U of each pixel
    const __m128i e = _mm_sub_epi16(_mm_or_si128(vv, _mm_slli_epi32(vv, 16)), _mm_set1_epi16(128));
    // Multiply-add works on pairs of 16-bit values: the pair (c, 1) times (298, 128) yields 298c +
    // 128 in one step.
    const __m128i kC = _mm_set1_epi32((128 << 16) | 298);                  // 298c + 128
    const __m128i kR = _mm_set1_epi32(409);                                 // 409e
    // The low half, -100, meets d and the high half, -208, meets e. The mask stops the sign bits
    // of -100 from spilling into the upper half.
    const __m128i kG = _mm_set1_epi32((-208 * 65536) + (-100 & 0xFFFF)); // -100d - 208e
    const __m128i kB = _mm_set1_epi32(516);                                 // 516d
    const __m128i one = _mm_set1_epi16(1);
    // One channel's 32-bit terms for four pixels (half 0: pixels 0..3, half 1: 4..7).
    auto channel = [&](bool high, __m128i a, __m128i b, __m128i k) {
        const __m128i cc = _mm_madd_epi16(high ? _mm_unpackhi_epi16(c, one) : _mm_unpacklo_epi16(c, one), kC);
        const __m128i t = _mm_madd_epi16(high ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b), k);
        return _mm_srai_epi32(_mm_add_epi32(cc, t), 8);
    };
    // Sums such as 516 * 127 = 65532 do not fit in a signed 16-bit value, hence the 32-bit terms.
    // After the shift they lie within -277 .. 534, so this pack loses nothing, and the unsigned
    // pack further down does the clipping to 0 .. 255.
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
        // Shuffle 0x1B reverses the four pixels in a register; swapping the two registers as well
        // turns pixels 0..7 into 7..0.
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
    // An index with its high bit set writes zero, which leaves a free fourth byte for the alpha.
    const __m128i shuffle = _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    int32_t x = 0;
    // A frame larger than the cache is written around it (aligned rows only).
    const bool stream = bypassCache && (reinterpret_cast<uintptr_t>(d) & 15) == 0 && (w & 3) == 0;
    // For w = 1920 the last block starts at x = 1912 and its load ends at byte 5752 of 5760. The
    // loop returns 1916, and the caller finishes the last four pixels.
    for (; x + 6 <= w; x += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * size_t(x)));
        v = _mm_or_si128(_mm_shuffle_epi8(v, shuffle), alpha);
        // When mirrored, the block at x = 0 of a 1920 row lands on pixels 1916..1919. Streaming
        // needs 16-byte alignment, and the width being a multiple of 4 keeps w - 4 - x aligned
        // too.
        __m128i* to = reinterpret_cast<__m128i*>(d + size_t(mirror ? w - 4 - x : x) * 4);
        if (mirror)
            v = _mm_shuffle_epi32(v, 0x1B);
        if (stream)
            _mm_stream_si128(to, v);
        else
            _mm_storeu_si128(to, v);
    }
    // Streaming stores are weakly ordered; the fence makes them visible before later stores, such
    // as the one that hands the bitmap to the UI thread.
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
    // At least 32 unprocessed bytes keep the two blocks from overlapping. With n = 40 one round
    // runs and 8 bytes remain in the middle. Both blocks are loaded before either is stored, since
    // each overwrites the other's place.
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
    // Reverses what the vector loop left in the middle, or the whole row when it did not run.
    std::reverse(row + done, row + n - done);
}

} // namespace

// Writes the preview as BGRA, reading YUY2 rows from the top down, unlike the RGB24 version.
// Mirroring is done while writing, so it costs no second pass.
void TDirectShowCamera::ConvertYUY2ToBitmap(const uint8_t* data, int32_t w, TBitmap* bitmap, int32_t h)
{
    if (!bitmap)
        return;
    bitmap->SetSize(w, h);
    TBitmapData map;
    if (!bitmap->Map(map))
        return;
    const bool mirror = FMirrorPreview.load();
    const TYuvTables& t = YuvTables;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = data + size_t(y) * size_t(2 * w);
        uint8_t* d = map.ScanLine(y);
        // Whole pairs first; an odd width leaves a last pixel without Y1 and V in the row.
        const int32_t pairs = w / 2;
        int32_t i = 0;
#if defined(__SSE2__)
        // Four pairs are eight pixels. Mirrored, the first block of a 640 wide row starts at pixel
        // 632, and blocks then move left.
        for (; i + 4 <= pairs; i += 4, s += 16)
            Yuy2ToBgra8(s, mirror ? d + size_t(w - 8 - 2 * i) * 4 : d + size_t(2 * i) * 4, mirror);
#endif
        for (; i < pairs; ++i, s += 4) {
            // Both pixels of a pair share U in s[1] and V in s[3]; their own luma is in s[0] and
            // s[2].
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
            // Here s points at the row's last two bytes, Y and U. Reading s[3] would reach into
            // the next row, or past the frame on the last one, so neutral V = 128 is used.
            const uint32_t p = PackBgra(t.Y[s[0]], t.Vr[128], t.Ug[s[1]] + t.Vg[128], t.Ub[s[1]]);
            Store32(d + size_t(mirror ? 0 : x) * 4, p);
        }
    }
    bitmap->Unmap(map);
}

void TDirectShowCamera::ConvertRGB24ToBitmap(const uint8_t* data, int32_t w, TBitmap* bitmap, int32_t h)
{
    if (!bitmap)
        return;
    bitmap->SetSize(w, h);
    TBitmapData map;
    if (!bitmap->Map(map))
        return;
    const bool mirror = FMirrorPreview.load();
    const size_t row = size_t(Rgb24Stride(w));
    // Above about 4 MB the bitmap would only push the frame out of the cache (1080p).
    const bool bypassCache = size_t(w) * size_t(h) * 4 > (size_t(4) << 20);
    for (int32_t y = 0; y < h; ++y) {
        // Rows arrive bottom first, so the bitmap's top row is read from the end of the data.
        const uint8_t* s = data + size_t(h - 1 - y) * row;
        uint8_t* d = map.ScanLine(y);
        // Column x of the source goes to column x, or w - 1 - x when mirrored.
        auto put = [&](int32_t x, uint32_t v) { Store32(d + size_t(mirror ? w - 1 - x : x) * 4, v); };
        int32_t x = 0;
#if defined(__x86_64__)
        if (HasSsse3) {
            // The vector loop may stop short of the row end; x and s move on together so that the
            // loops below continue at the same pixel.
            x = Rgb24ToBgraRowSsse3(s, d, w, mirror, bypassCache);
            s += 3 * size_t(x);
        }
#endif
        // Four pixels from three 32-bit words: B0G0R0B1 G1R1B2G2 R2B3G3R3.
        for (; x + 4 <= w; x += 4, s += 12) {
            // The three loads cover exactly the 12 bytes of four pixels, so nothing past the row
            // is read.
            const uint32_t a = Load32(s), b = Load32(s + 4), c = Load32(s + 8);
            put(x, (a & 0x00FFFFFFu) | 0xFF000000u);
            put(x + 1, (a >> 24) | ((b & 0xFFFFu) << 8) | 0xFF000000u);
            put(x + 2, (b >> 16) | ((c & 0xFFu) << 16) | 0xFF000000u);
            put(x + 3, (c >> 8) | 0xFF000000u);
        }
        for (; x < w; ++x, s += 3)
            put(x, uint32_t(s[0]) | (uint32_t(s[1]) << 8) | (uint32_t(s[2]) << 16) | 0xFF000000u);
    }
    bitmap->Unmap(map);
}

// Reverses the rows of the three planes in place. The caller holds FFrameLock, and a second call
// on the same frame would undo the first.
void TDirectShowCamera::MirrorYUVBuffer()
{
    if (FYWidth <= 0 || FYHeight <= 0 || FYUVSize == 0)
        return;
    const int cw = (FYWidth + 1) / 2, ch = (FYHeight + 1) / 2;
    auto mirrorPlane = [](uint8_t* p, int w, int h) {
        for (int y = 0; y < h; ++y)
            ReverseRow(p + size_t(y) * w, size_t(w));
    };
    uint8_t* y = FYUVBuffer.data();
    mirrorPlane(y, FYWidth, FYHeight);
    mirrorPlane(y + size_t(FYWidth) * FYHeight, cw, ch);
    mirrorPlane(y + size_t(FYWidth) * FYHeight + size_t(cw) * ch, cw, ch);
}

// Compares a sparse grid of luma samples with the previous grid: 640x480 with stride 4 gives 160 *
// 120 = 19200 samples. At a ratio threshold of 0.02, 384 changed samples raise the flag. A frame
// smaller than the stride has no samples and is skipped.
void TDirectShowCamera::DetectMotion()
{
    if (FYWidth < 1 || FYHeight < 1 || FYUVSize == 0)
        return;
    if (FSampleStride < 1)
        FSampleStride = 4;
    const int s = FSampleStride;
    const int gw = FYWidth / s, gh = FYHeight / s;
    const size_t n = size_t(gw) * size_t(gh);
    if (n < 1)
        return;
    const uint8_t* y = FYUVBuffer.data();
    // With no baseline of this sample count, the grid is stored as the new baseline and motion is
    // reported straight away.
    if (FPrevSampleY.size() != n) {
        FPrevSampleY.resize(n);
        for (int j = 0; j < gh; ++j)
            for (int k = 0; k < gw; ++k)
                FPrevSampleY[size_t(j) * gw + k] = y[size_t(j) * s * FYWidth + size_t(k) * s];
        FMotionFlag = 1;
        return;
    }
    const int thresh = FMotionPixelThresh.load();
    size_t changed = 0;
    for (int j = 0; j < gh; ++j)
        for (int k = 0; k < gw; ++k) {
            const uint8_t cur = y[size_t(j) * s * FYWidth + size_t(k) * s];
            uint8_t& prev = FPrevSampleY[size_t(j) * gw + k];
            if (std::abs(int(cur) - int(prev)) >= thresh)
                ++changed;
            // The baseline follows every compared frame, so a slow drift that stays under the
            // pixel threshold at each step is not counted.
            prev = cur;
        }
    // The flag is raised here but not lowered; it holds until ConsumeMotion, so a brief movement
    // is still seen by a slow poller.
    if (double(changed) / double(n) >= FMotionRatioThresh.load())
        FMotionFlag = 1;
}

// Loads the library on first need and afterwards answers from the stored handle, so a new path has
// no effect until UnloadSwScale has run. A failure is not remembered: the next call tries again.
bool TDirectShowCamera::SwScaleLoaded()
{
    if (FSwsDLL)
        return FSwsGetContext && FSwsScale && FSwsFreeContext;
    const std::string path = SwScaleDLLPath();
    if (path.empty())
        return false;
    if (::access(path.c_str(), F_OK) != 0) {
        OutputDebug("swscale DLL 不存在: " + path);
        return false;
    }
    errno = 0;
    // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a frame, and
    // RTLD_LOCAL keeps the library's names from other loaded modules.
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const int code = errno;
        OutputDebug("swscale DLL 加载失败: " + path + "，错误=" + std::to_string(code));
        return false;
    }
    void* getContext = ::dlsym(lib, "sws_getContext");
    void* scale = ::dlsym(lib, "sws_scale");
    void* freeContext = ::dlsym(lib, "sws_freeContext");
    if (!getContext || !scale || !freeContext) {
        OutputDebug("swscale 函数指针获取失败");
        ::dlclose(lib);
        return false;
    }
    // The members are set after all three symbols were found, so a stored handle comes with a full
    // set of entry points.
    FSwsDLL = lib;
    FSwsGetContext = getContext;
    FSwsScale = scale;
    FSwsFreeContext = freeContext;
    OutputDebug("swscale 加载成功: " + path);
    return true;
}

// Builds a context that changes the pixel format and keeps the size. The old one is freed first,
// so if no format is accepted, FSwsCtx stays null and the source format stays -1.
void TDirectShowCamera::InitSwScale(int32_t w, int32_t h)
{
    if (!SwScaleLoaded()) {
        OutputDebug("InitSwScale: SwScaleLoaded = False");
        return;
    }
    FreeSwScale();
    auto getContext = reinterpret_cast<TSwsGetContext>(FSwsGetContext);
    if (FCurrentSubType == "YUY2") {
        void* ctx = getContext(w, h, PixFmtYUYV422, w, h, PixFmtYUV420P, SwsFastBilinear, nullptr, nullptr, nullptr);
        if (ctx) {
            FSwsCtx = ctx;
            FSwsSourceFormat = PixFmtYUYV422;
            // YUY2 frames are passed to the scaler directly, so the temporary RGB rows are not
            // needed.
            FTempRGBStride = 0;
            FTempRGB.clear();
            OutputDebug(Format("swscale 初始化成功: %dx%d, 源格式=YUYV422(YUY2) -> YUV420P", w, h));
            return;
        }
        OutputDebug("swscale YUY2->YUV420P 初始化失败，尝试回退到 RGB24 路径");
    }
    // The first format the library accepts wins, so the order of this list decides which source
    // layout is used.
    for (int fmt : {PixFmtBGR24, PixFmtRGB24, 29, 27}) {
        void* ctx = getContext(w, h, fmt, w, h, PixFmtYUV420P, SwsFastBilinear, nullptr, nullptr, nullptr);
        if (!ctx)
            continue;
        FSwsCtx = ctx;
        FSwsSourceFormat = fmt;
        FTempRGBStride = static_cast<int32_t>(Rgb24Stride(w));
        FTempRGB.resize(size_t(h) * size_t(FTempRGBStride) + ScalerSlack);
        OutputDebug(Format("swscale 初始化成功: %dx%d, 源格式=%s(%d)", w, h, SwsFormatLabel(fmt).c_str(), fmt));
        return;
    }
    OutputDebug(Format("swscale 初始化失败: %dx%d", w, h));
}

void TDirectShowCamera::FreeSwScale()
{
    if (FSwsCtx && FSwsFreeContext)
        reinterpret_cast<TSwsFreeContext>(FSwsFreeContext)(FSwsCtx);
    FSwsCtx = nullptr;
    // -1 equals none of the formats tested by the converters, so a stale value cannot match.
    FSwsSourceFormat = -1;
    FTempRGB.clear();
    FTempRGB.shrink_to_fit();
    FTempRGBStride = 0;
}

// The context must be freed before dlclose, because freeing it calls into the library. Clearing
// the pointers lets SwScaleLoaded load again later.
void TDirectShowCamera::UnloadSwScale()
{
    FreeSwScale();
    if (FSwsDLL)
        ::dlclose(FSwsDLL);
    FSwsDLL = nullptr;
    FSwsGetContext = FSwsScale = FSwsFreeContext = nullptr;
}

// Copies the latest frame under the lock, so the caller can work on it while new frames arrive.
// The plane pointers lead into the caller's buffer and are valid as long as that is not resized or
// destroyed. For 640x480 it holds 460800 bytes, with chroma planes at 307200 and 384000. The ready
// flag is left set, so the same frame may be returned twice.
bool TDirectShowCamera::GetYUVFrame(std::vector<uint8_t>& buffer, TYUVFrame& frame)
{
    std::lock_guard<std::mutex> g(FFrameLock);
    if (!FFrameReady || FYUVSize == 0)
        return false;
    buffer.assign(FYUVBuffer.begin(), FYUVBuffer.begin() + static_cast<ptrdiff_t>(FYUVSize));
    const int32_t cw = (FYWidth + 1) / 2, ch = (FYHeight + 1) / 2;
    frame.Width = FYWidth;
    frame.Height = FYHeight;
    frame.StrideY = FYWidth;
    frame.StrideU = cw;
    frame.StrideV = cw;
    frame.Y = buffer.data();
    uint8_t* u = frame.Y + size_t(FYWidth) * FYHeight;
    uint8_t* v = u + size_t(cw) * ch;
    // Swapping the pointers is enough, since both chroma planes have the same size and stride.
    if (FSwapUV.load())
        std::swap(u, v);
    frame.U = u;
    frame.V = v;
    return true;
}

// Reads and clears the flag in one atomic step, so motion raised in between is not lost.
bool TDirectShowCamera::ConsumeMotion() { return FMotionFlag.exchange(0) != 0; }

// Returns a copy made under the lock, so a concurrent SetSwScaleDLLPath cannot change the string
// during use.
std::string TDirectShowCamera::SwScaleDLLPath() const
{
    std::lock_guard<std::mutex> g(FSwsPathLock);
    return FSwScaleDLLPath;
}

void TDirectShowCamera::SetSwScaleDLLPath(const std::string& path)
{
    std::lock_guard<std::mutex> g(FSwsPathLock);
    FSwScaleDLLPath = path;
}

} // namespace orvel
