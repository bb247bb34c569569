// Process-wide state of the FFmpeg libraries: floating-point exception mask, the check
// that the linked libraries offer what a push needs, device registration and SIGPIPE.
//
// The libraries are linked normally; a packaged build finds private copies in "LibAV"
// beside the executable first through the executable's run path. Any thread; the state
// is set once and never undone.
#pragma once

#include <string>
#include <vector>

namespace orvel {

// What a push needs of the libraries.
struct TFFNeeds {
    std::vector<std::string> Encoders{"libx264", "libopus"};
    std::vector<std::string> Muxers{"rtsp"};
    std::vector<std::string> Inputs{"x11grab", "lavfi"};
};

class TFFLibrary {
public:
    // The first call masks all floating-point exceptions of the calling thread's FPU
    // (threads started later inherit the mask); later calls change nothing.
    static void DisableFPUExceptions();

    static bool Loaded();
    // True when the libraries are usable: the versions we were built against, the
    // libx264 and libopus encoders, the rtsp muxer and the capture inputs. Otherwise
    // false and one debug line naming what is missing. `path` is the folder that
    // packaged builds carry the libraries in; it is only reported.
    static bool Load(const std::string& path);
    static bool Load(const std::string& path, const TFFNeeds& needs);

    // Device registration and SIGPIPE handling, once per process (also done by Load).
    static void Prepare();

    // What is missing, empty when nothing is.
    static std::string MissingParts(const TFFNeeds& needs = {});

    // av_strerror as a string.
    static std::string ErrorText(int err);
};

} // namespace orvel
