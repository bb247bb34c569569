// Preview bitmaps: 32-bit BGRA pictures with scan lines that are mapped for writing, and
// the pool that recycles them between the streaming thread and the UI thread.
//
// TBitmap: one owner at a time, no locking. TBitmapPool: created and owned by the camera's
// frame pipeline; Acquire runs on the streaming thread, Release on the UI thread, SetSize on
// the open worker, Clear on whichever thread stops the camera; all under its own lock, a
// leaf (nothing else is taken while it is held).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace orvel {

class TBitmap;

// A mapped bitmap: Bits points at the top scan line, rows Pitch bytes apart, 4 bytes a
// pixel in the order B, G, R, A.
struct TBitmapData {
    uint8_t* Bits = nullptr;
    int32_t Pitch = 0;
    int32_t Width = 0;
    int32_t Height = 0;
    uint8_t* ScanLine(int32_t y) const { return Bits + static_cast<intptr_t>(y) * Pitch; }
};

class TBitmap {
public:
    TBitmap() = default;
    TBitmap(int32_t width, int32_t height) { SetSize(width, height); }

    int32_t Width() const { return FWidth; }
    int32_t Height() const { return FHeight; }
    // Resizes (contents undefined after a change of size); negative sizes count as 0.
    void SetSize(int32_t width, int32_t height);
    // False (and nothing mapped) for an empty bitmap.
    bool Map(TBitmapData& data);
    void Unmap(TBitmapData& data);
    const uint8_t* Pixel(int32_t x, int32_t y) const { return FPixels.data() + (size_t(y) * size_t(FWidth) + size_t(x)) * 4; }
    const std::vector<uint8_t>& Pixels() const { return FPixels; }

private:
    int32_t FWidth = 0;
    int32_t FHeight = 0;
    std::vector<uint8_t> FPixels;
};

class TBitmapPool {
public:
    TBitmapPool() = default;
    ~TBitmapPool();
    TBitmapPool(const TBitmapPool&) = delete;
    TBitmapPool& operator=(const TBitmapPool&) = delete;

    // Takes a new size (dropping the pooled bitmaps) when it differs.
    void SetSize(int32_t width, int32_t height);
    // nullptr when either side is 0. A bitmap of another size than the pool's is made
    // fresh; otherwise the most recently released one, or a new one.
    TBitmap* Acquire(int32_t width, int32_t height);
    // Bitmaps of the pool's size are kept (no upper bound), others are freed.
    void Release(TBitmap* bitmap);
    // Frees the pooled bitmaps; size 0 x 0 until the next SetSize.
    void Clear();

    int32_t Width() const { return FWidth.load(); }
    int32_t Height() const { return FHeight.load(); }
    size_t PooledCount();

private:
    std::recursive_mutex FLock;
    std::vector<std::unique_ptr<TBitmap>> FList;
    std::atomic<int32_t> FWidth{0};
    std::atomic<int32_t> FHeight{0};
};

} // namespace orvel
