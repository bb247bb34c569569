// Leak checking around the application's start, for builds with LeakSanitizer (it comes
// with AddressSanitizer). In other builds this is empty.
//
// While a `TStartLeaksIgnored` lives, what this thread allocates is left out of the leak
// check at exit. It covers the construction of the QApplication only: Qt opens an OpenGL
// context there for the browser engine, and the system's GL driver, which libGLX loads and
// unloads again, keeps allocations it never frees. Once the driver is unloaded their stacks
// end in an unknown module, so no suppression can name them.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ORVEL_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define ORVEL_LEAK_CHECKS 1
#endif
#endif

#ifdef ORVEL_LEAK_CHECKS
#include <sanitizer/lsan_interface.h>
#endif

namespace orvel {

class TStartLeaksIgnored {
public:
#ifdef ORVEL_LEAK_CHECKS
    TStartLeaksIgnored() { __lsan_disable(); }
    ~TStartLeaksIgnored() { __lsan_enable(); }
#else
    TStartLeaksIgnored() {}
    ~TStartLeaksIgnored() {}
#endif
    TStartLeaksIgnored(const TStartLeaksIgnored&) = delete;
    TStartLeaksIgnored& operator=(const TStartLeaksIgnored&) = delete;
};

} // namespace orvel
