/*
 * Holds pixel buffers and recycles them through a pool that keeps one size at a time. Acquire
 * hands out a raw pointer that the caller owns until Release takes it back. Release frees a bitmap
 * that no longer fits, so a size change need not wait for bitmaps still out.
 */
#include "core/camera/Bitmap.h"

namespace orvel {

void TBitmap::SetSize(int32_t width, int32_t height)
{
    if (width < 0 || height < 0)
        width = height = 0;
    if (width == 0 || height == 0)
        width = height = 0;
    if (width == FWidth && height == FHeight)
        return;
    FWidth = width;
    FHeight = height;
    FPixels.assign(size_t(width) * size_t(height) * 4, 0);
}

bool TBitmap::Map(TBitmapData& data)
{
    if (FWidth <= 0 || FHeight <= 0) {
        data = TBitmapData{};
        return false;
    }
    data.Bits = FPixels.data();
    data.Pitch = FWidth * 4;
    data.Width = FWidth;
    data.Height = FHeight;
    return true;
}

void TBitmap::Unmap(TBitmapData& data) { data = TBitmapData{}; }

TBitmapPool::~TBitmapPool() { Clear(); }

void TBitmapPool::SetSize(int32_t width, int32_t height)
{
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (width != FWidth.load() || height != FHeight.load()) {
        // Clear locks FLock again, hence the recursive mutex, and zeroes the size, so the new size
        // is stored after it.
        Clear();
        FWidth = width;
        FHeight = height;
    }
}

TBitmap* TBitmapPool::Acquire(int32_t width, int32_t height)
{
    if (width == 0 || height == 0)
        return nullptr;
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (width != FWidth.load() || height != FHeight.load())
        return new TBitmap(width, height);
    // A recycled bitmap still holds its old picture; the caller must overwrite it.
    if (!FList.empty()) {
        TBitmap* b = FList.back().release();
        FList.pop_back();
        return b;
    }
    return new TBitmap(FWidth.load(), FHeight.load());
}

void TBitmapPool::Release(TBitmap* bitmap)
{
    if (!bitmap)
        return;
    // Declared before the lock guard, so a misfit is freed after the lock is released.
    std::unique_ptr<TBitmap> owned(bitmap);
    std::lock_guard<std::recursive_mutex> g(FLock);
    if (bitmap->Width() == FWidth.load() && bitmap->Height() == FHeight.load() && FWidth.load() > 0)
        FList.push_back(std::move(owned));
}

void TBitmapPool::Clear()
{
    std::lock_guard<std::recursive_mutex> g(FLock);
    FList.clear();
    FWidth = 0;
    FHeight = 0;
}

size_t TBitmapPool::PooledCount()
{
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FList.size();
}

} // namespace orvel
