// A stand-in for the scaler library, loaded by the camera from a path the test chooses:
// contexts for the formats in the fail mask are refused, sws_scale returns what the test
// sets (and records what it was asked).
#include <cstdint>

namespace {
uint64_t GFailMask = 0;
int GScaleResult = 1;
int GScaleCalls = 0;
int GLastFormat = -1;
int GContexts = 0;
uint64_t GRequested = 0; // one bit per source format asked for
} // namespace

extern "C" {

__attribute__((visibility("default"))) void FakeSwsSetup(uint64_t failMask, int scaleResult)
{
    GFailMask = failMask;
    GScaleResult = scaleResult;
    GScaleCalls = 0;
    GLastFormat = -1;
    GContexts = 0;
    GRequested = 0;
}

__attribute__((visibility("default"))) int FakeSwsScaleCalls() { return GScaleCalls; }
__attribute__((visibility("default"))) int FakeSwsLiveContexts() { return GContexts; }
__attribute__((visibility("default"))) uint64_t FakeSwsRequestedFormats() { return GRequested; }

__attribute__((visibility("default"))) void* sws_getContext(int, int, int srcFormat, int, int, int, int, void*, void*,
                                                            const double*)
{
    if (srcFormat >= 0 && srcFormat < 64)
        GRequested |= uint64_t(1) << srcFormat;
    if (srcFormat >= 0 && srcFormat < 64 && (GFailMask >> srcFormat) & 1)
        return nullptr;
    GLastFormat = srcFormat;
    ++GContexts;
    return new int(srcFormat);
}

__attribute__((visibility("default"))) int sws_scale(void*, const uint8_t* const*, const int*, int, int, uint8_t* const*,
                                                     const int*)
{
    ++GScaleCalls;
    return GScaleResult;
}

#ifndef FAKE_SWS_INCOMPLETE
__attribute__((visibility("default"))) void sws_freeContext(void* ctx)
{
    if (ctx)
        --GContexts;
    delete static_cast<int*>(ctx);
}
#endif
}
