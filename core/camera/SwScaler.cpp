/*
 * Converts frames to YUV420P through libswscale, whose entry points are looked up at run time,
 * kept as untyped pointers and cast back to the header's types at each call. A path must be set
 * before Loaded can succeed, and Init must have made a context before Scale is called.
 * FSourceFormat records what the context reads, which tells the caller whether it takes packed
 * YUY2 or 3-byte RGB.
 */
#include "core/camera/SwScaler.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/base/DebugOut.h"
#include "platform/capture/CaptureTypes.h"

namespace orvel {

namespace {

// The entry points' types come from the library's own header; the library itself is loaded
// at run time.
using TSwsGetContext = decltype(&sws_getContext);
using TSwsScale = decltype(&sws_scale);
using TSwsFreeContext = decltype(&sws_freeContext);

// The RGB sources tried, in order: both read 3-byte pixels, as the frames arrive.
constexpr AVPixelFormat RgbSources[] = {AV_PIX_FMT_BGR24, AV_PIX_FMT_RGB24};

std::string FormatLabel(int fmt)
{
    switch (fmt) {
    case AV_PIX_FMT_BGR24:
        return "BGR24";
    case AV_PIX_FMT_RGB24:
        return "RGB24";
    default:
        return "Unknown(" + std::to_string(fmt) + ")";
    }
}

} // namespace

TSwScaler::~TSwScaler() { Unload(); }

bool TSwScaler::Loaded()
{
    // FLib is set only after all three symbols were found, so a partial load is never kept. While
    // it is set, a changed path has no effect until Unload.
    if (FLib)
        return FGetContext && FScale && FFreeContext;
    if (FPath.empty())
        return false;
    if (::access(FPath.c_str(), F_OK) != 0) {
        OutputDebug("swscale DLL 不存在: " + FPath);
        return false;
    }
    errno = 0;
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
    void* lib = ::dlopen(FPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const int code = errno;
        OutputDebug("swscale DLL 加载失败: " + FPath + "，错误=" + std::to_string(code));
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
    FLib = lib;
    FGetContext = getContext;
    FScale = scale;
    FFreeContext = freeContext;
    OutputDebug("swscale 加载成功: " + FPath);
    return true;
}

void TSwScaler::Init(int32_t w, int32_t h, bool yuy2)
{
    if (!Loaded()) {
        OutputDebug("InitSwScale: SwScaleLoaded = False");
        return;
    }
    // If every attempt below fails, the object is left with no context rather than one for the
    // former size.
    Free();
    auto getContext = reinterpret_cast<TSwsGetContext>(FGetContext);
    if (yuy2) {
        SwsContext* ctx = getContext(w, h, AV_PIX_FMT_YUYV422, w, h, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr,
                                     nullptr, nullptr);
        if (ctx) {
            FCtx = ctx;
            FSourceFormat = AV_PIX_FMT_YUYV422;
            OutputDebug(Format("swscale 初始化成功: %dx%d, 源格式=YUYV422(YUY2) -> YUV420P", w, h));
            return;
        }
        OutputDebug("swscale YUY2->YUV420P 初始化失败，尝试回退到 RGB24 路径");
    }
    for (AVPixelFormat fmt : RgbSources) {
        SwsContext* ctx = getContext(w, h, fmt, w, h, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (!ctx)
            continue;
        FCtx = ctx;
        FSourceFormat = fmt;
        TempRGBStride = static_cast<int32_t>(Rgb24Stride(w));
        // A stride of 1920 bytes and 480 rows give 921600 bytes, plus 512 of slack: 922112.
        TempRGB.resize(size_t(h) * size_t(TempRGBStride) + ScalerSlack);
        OutputDebug(Format("swscale 初始化成功: %dx%d, 源格式=%s(%d)", w, h, FormatLabel(fmt).c_str(), int(fmt)));
        return;
    }
    OutputDebug(Format("swscale 初始化失败: %dx%d", w, h));
}

bool TSwScaler::YuyvContext() const { return FCtx && FSourceFormat == AV_PIX_FMT_YUYV422; }

bool TSwScaler::RgbContext() const { return FCtx && (FSourceFormat == AV_PIX_FMT_BGR24 || FSourceFormat == AV_PIX_FMT_RGB24); }

int TSwScaler::Scale(const uint8_t* const src[], const int srcStride[], int32_t h, uint8_t* const dst[], const int dstStride[])
{
    // The slice starts at row 0 and covers h rows, a whole frame in one call. The library and a
    // context must be present.
    return reinterpret_cast<TSwsScale>(FScale)(static_cast<SwsContext*>(FCtx), src, srcStride, 0, h, dst, dstStride);
}

void TSwScaler::Free()
{
    if (FCtx && FFreeContext)
        reinterpret_cast<TSwsFreeContext>(FFreeContext)(static_cast<SwsContext*>(FCtx));
    FCtx = nullptr;
    FSourceFormat = -1;
    TempRGB.clear();
    // Clearing alone would keep the capacity, so the memory is asked back as well.
    TempRGB.shrink_to_fit();
    TempRGBStride = 0;
}

void TSwScaler::Unload()
{
    // Must come before dlclose, because the function that frees the context lives in the library.
    Free();
    if (FLib)
        ::dlclose(FLib);
    FLib = nullptr;
    FGetContext = FScale = FFreeContext = nullptr;
}

} // namespace orvel
