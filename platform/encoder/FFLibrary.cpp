#include "platform/encoder/FFLibrary.h"

#include "platform/base/DebugOut.h"
#include "platform/ffload/FFLoad.h"

#include <atomic>
#include <cfenv>
#include <csignal>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace orvel {

namespace {
std::atomic<bool> GLoaded{false};
std::once_flag GFpuOnce;
std::once_flag GPrepareOnce;
} // namespace

void TFFLibrary::DisableFPUExceptions()
{
    std::call_once(GFpuOnce, [] { fedisableexcept(FE_ALL_EXCEPT); });
}

bool TFFLibrary::Loaded() { return GLoaded.load(); }

void TFFLibrary::Prepare()
{
    if (OrvelFFLoad())
        return; // nothing to prepare; Load names what is missing
    std::call_once(GPrepareOnce, [] {
        avdevice_register_all();
        // The libraries' own chatter would drown our debug channel; errors reach the
        // user through the task's termination instead.
        av_log_set_level(AV_LOG_ERROR);
        // A receiver that goes away makes the next write fail with EPIPE; the default
        // action of SIGPIPE would end the whole program instead.
        struct sigaction old {};
        if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            struct sigaction ign {};
            ign.sa_handler = SIG_IGN;
            sigemptyset(&ign.sa_mask);
            sigaction(SIGPIPE, &ign, nullptr);
        }
    });
}

std::string TFFLibrary::MissingParts(const TFFNeeds& needs)
{
    std::string missing;
    auto add = [&](const std::string& what) {
        if (!missing.empty())
            missing += ", ";
        missing += what;
    };
    // A program that loads them on first use may find them missing only now.
    if (const char* error = OrvelFFLoad())
        return std::string("the libraries themselves (") + error + ")";
    // Headers and run-time libraries must agree on the major versions (the ABI).
    if (AV_VERSION_MAJOR(avcodec_version()) != LIBAVCODEC_VERSION_MAJOR)
        add("libavcodec " + std::to_string(LIBAVCODEC_VERSION_MAJOR));
    if (AV_VERSION_MAJOR(avformat_version()) != LIBAVFORMAT_VERSION_MAJOR)
        add("libavformat " + std::to_string(LIBAVFORMAT_VERSION_MAJOR));
    if (AV_VERSION_MAJOR(avdevice_version()) != LIBAVDEVICE_VERSION_MAJOR)
        add("libavdevice " + std::to_string(LIBAVDEVICE_VERSION_MAJOR));
    if (AV_VERSION_MAJOR(swscale_version()) != LIBSWSCALE_VERSION_MAJOR)
        add("libswscale " + std::to_string(LIBSWSCALE_VERSION_MAJOR));
    if (AV_VERSION_MAJOR(swresample_version()) != LIBSWRESAMPLE_VERSION_MAJOR)
        add("libswresample " + std::to_string(LIBSWRESAMPLE_VERSION_MAJOR));
    if (!missing.empty())
        return missing;
    Prepare();
    for (const auto& enc : needs.Encoders)
        if (!avcodec_find_encoder_by_name(enc.c_str()))
            add("encoder " + enc);
    for (const auto& mux : needs.Muxers)
        if (!av_guess_format(mux.c_str(), nullptr, nullptr))
            add("muxer " + mux);
    for (const auto& in : needs.Inputs)
        if (!av_find_input_format(in.c_str()))
            add("input " + in);
    return missing;
}

bool TFFLibrary::Load(const std::string& path) { return Load(path, TFFNeeds{}); }

bool TFFLibrary::Load(const std::string& path, const TFFNeeds& needs)
{
    const std::string missing = MissingParts(needs);
    if (!missing.empty()) {
        OutputDebug("LoadAVLib(" + path + "): missing " + missing);
        return false;
    }
    GLoaded = true;
    return true;
}

std::string TFFLibrary::ErrorText(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

} // namespace orvel
