// The scaler library (libswscale), loaded at run time from a path, with the one conversion
// context the frame pipeline uses and the upright RGB work buffer that goes with it.
//
// No lock and no thread of its own: it is part of the frame pipeline, which makes every call
// under its frame lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvel {

class TSwScaler {
public:
    TSwScaler() = default;
    ~TSwScaler();
    TSwScaler(const TSwScaler&) = delete;
    TSwScaler& operator=(const TSwScaler&) = delete;

    const std::string& Path() const { return FPath; }
    void SetPath(const std::string& path) { FPath = path; }

    // Loads the library on first use (logging the outcome); later calls only answer whether
    // all three entry points are there. A failed load is tried again next time.
    bool Loaded();
    // A context for w x h into YUV420P: from YUYV422 when yuy2 (falling back to the RGB
    // sources when that fails), else from BGR24, then RGB24. Logs the outcome.
    void Init(int32_t w, int32_t h, bool yuy2);
    // Frees the context and the work buffer.
    void Free();
    // Free, then unloads the library.
    void Unload();

    bool HasContext() const { return FCtx != nullptr; }
    bool YuyvContext() const;
    bool RgbContext() const;
    // sws_scale with the current context; the rows written (above 0 means success).
    int Scale(const uint8_t* const src[], const int srcStride[], int32_t h, uint8_t* const dst[], const int dstStride[]);

    // The upright copy of an RGB24 frame that the scaler reads (RGB contexts only).
    std::vector<uint8_t> TempRGB;
    int32_t TempRGBStride = 0;

private:
    std::string FPath;
    void* FLib = nullptr;
    void* FGetContext = nullptr;
    void* FScale = nullptr;
    void* FFreeContext = nullptr;
    void* FCtx = nullptr;
    int FSourceFormat = -1; // the pixel format FCtx was made for
};

// The scaler's vector code may touch a little past the last byte of a plane.
constexpr size_t ScalerSlack = 512;

} // namespace orvel
