#include "platform/encoder/FFOutput.h"

#include "platform/base/DebugOut.h"
#include "platform/encoder/FFLibrary.h"
#include "platform/encoder/RtspTls.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace orvel {

namespace {
constexpr AVRational KMicro{1, 1000000};

// What a push connection may keep unsent in the kernel (beyond the bytes in flight): on a
// link slower than the stream the writes block early, the pictures wait in the task's
// queue, where the late ones are left out, instead of piling up seconds of stream in a
// send buffer that grows to megabytes. In-flight data (the link's own capacity) is not
// limited.
constexpr int KUnsentBytes = 32 * 1024;

// The process's open sockets.
std::set<int> OpenSockets()
{
    std::set<int> fds;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        const auto target = std::filesystem::read_symlink(e.path(), lec);
        if (!lec && target.native().rfind("socket:", 0) == 0)
            fds.insert(std::atoi(e.path().filename().c_str()));
    }
    return fds;
}

// The muxer opens its connection out of our reach: the TCP sockets that appeared while
// it connected are its (and the TLS tunnel's).
void LimitUnsent(const std::set<int>& before)
{
    for (int fd : OpenSockets()) {
        if (before.count(fd))
            continue;
        int type = 0, domain = 0;
        socklen_t len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
            continue;
        len = sizeof domain;
        if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || (domain != AF_INET && domain != AF_INET6))
            continue;
        const int lowat = KUnsentBytes;
        setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
    }
}
} // namespace

TFFOutput::TFFOutput(TFFInterrupt& interrupt) : FInterrupt(interrupt) {}

TFFOutput::~TFFOutput() { Close(); }

bool TFFOutput::Create(const TFFOutputPlan& out, std::string& error)
{
    FPlan = out;
    return CreateContext(error);
}

bool TFFOutput::CreateContext(std::string& error)
{
    const TFFOutputPlan& out = FPlan;
    int ret = avformat_alloc_output_context2(&FOut, nullptr, out.Format.empty() ? nullptr : out.Format.c_str(),
                                             out.Url.c_str());
    if (ret < 0 || !FOut) {
        error = "Unable to choose an output format for \"" + out.Url + "\"";
        return false;
    }
    FOut->interrupt_callback = {&TFFInterrupt::Callback, &FInterrupt};
    for (const auto& [key, value] : out.FormatOptions) {
        if (av_opt_set(FOut, key.c_str(), value.c_str(), 0) < 0) {
            error = "Invalid value \"" + value + "\" for option -" + key;
            return false;
        }
    }
    if (!(FOut->oformat->flags & AVFMT_NOFILE) && !out.Overwrite) {
        std::error_code ec;
        if (std::filesystem::exists(out.Url, ec)) {
            error = "File \"" + out.Url + "\" already exists";
            return false;
        }
    }
    FUrl = out.Url;
    FMuxerOptions = out.MuxerOptions;
    return true;
}

int TFFOutput::VideoCodecId() const { return FOut ? FOut->oformat->video_codec : AV_CODEC_ID_NONE; }
int TFFOutput::AudioCodecId() const { return FOut ? FOut->oformat->audio_codec : AV_CODEC_ID_NONE; }
bool TFFOutput::GlobalHeader() const { return FOut && (FOut->oformat->flags & AVFMT_GLOBALHEADER); }

bool TFFOutput::IsNetwork() const { return FOut && (FOut->oformat->flags & AVFMT_NOFILE); }

int TFFOutput::AddStream(const AVCodecContext& enc)
{
    TFFStreamParameters stream;
    if (!stream.CopyFrom(enc) || !stream.AddTo(*FOut))
        return -1;
    FStreams.push_back(std::move(stream));
    return static_cast<int>(FStreams.size()) - 1;
}

bool TFFOutput::ReplaceStreamEncoder(int stream, const AVCodecContext& enc)
{
    if (stream < 0 || static_cast<size_t>(stream) >= FStreams.size())
        return false;
    return FStreams[stream].CopyFrom(enc);
}

TFFError TFFOutput::Connect(int timeoutMs, const std::string& extraCAFile)
{
    FInterrupt.DeadlineUs = FFNowUs() + int64_t(timeoutMs) * 1000;
    auto failed = [&](const std::string& why) {
        const bool timedOut = FInterrupt.PastDeadline();
        FInterrupt.DeadlineUs = 0;
        // An interrupted handshake reports all sorts of errors; our own flags say why.
        if (timedOut)
            return TFFError{TFFStopReason::ConnectTimedOut, "Connection to the server timed out"};
        return TFFError{TFFStopReason::ConnectFailed, "Could not connect to the server: " + why};
    };
    const std::set<int> socketsBefore = IsNetwork() ? OpenSockets() : std::set<int>();
    if (IsRtspsAddress(FUrl) && std::strcmp(FOut->oformat->name, "rtsp") == 0) {
        // The muxer's own TLS would check nothing: it gets a verified connection instead.
        FTunnel = std::make_unique<TRtspTlsTunnel>();
        std::string localUrl, error;
        if (!FTunnel->Open(FUrl, extraCAFile, [this] { return FInterrupt.ShouldInterrupt(); }, localUrl, error)) {
            FTunnel.reset();
            return failed(error);
        }
        char* url = av_strdup(localUrl.c_str());
        if (!url) {
            FInterrupt.DeadlineUs = 0;
            return {TFFStopReason::ConnectFailed, "Out of memory"};
        }
        av_free(FOut->url);
        FOut->url = url;
    }
    int ret = 0;
    if (!(FOut->oformat->flags & AVFMT_NOFILE))
        ret = avio_open2(&FOut->pb, FUrl.c_str(), AVIO_FLAG_WRITE, &FOut->interrupt_callback, nullptr);
    if (ret >= 0) {
        TFFDict opts(FMuxerOptions);
        ret = avformat_write_header(FOut, &opts.D);
    }
    if (ret < 0)
        return failed(TFFLibrary::ErrorText(ret));
    if (IsNetwork())
        LimitUnsent(socketsBefore);
    FInterrupt.DeadlineUs = 0;
    FHeaderWritten = true;
    return {};
}

TFFError TFFOutput::Write(int stream, AVPacket* pkt)
{
    AVStream* st = FOut->streams[stream];
    const TFFStreamParameters& ours = FStreams[stream];
    av_packet_rescale_ts(pkt, AVRational{ours.TimeBaseNum, ours.TimeBaseDen}, st->time_base);
    pkt->stream_index = stream;
    FBytes += pkt->size;
    if (pkt->pts != AV_NOPTS_VALUE)
        FOutTimeUs = std::max(FOutTimeUs.load(), av_rescale_q(pkt->pts, st->time_base, KMicro));
    if (FBroken) {
        av_packet_unref(pkt);
        return {};
    }
    // A server that takes no data for a while is as lost as one that resets: the write
    // has a deadline of its own (the nearer one wins when closing has one).
    const int64_t writeDeadline = FWriteTimeoutMs > 0 ? FFNowUs() + int64_t(FWriteTimeoutMs) * 1000 : 0;
    FInterrupt.WriteDeadlineUs = writeDeadline;
    // A network stream sends each packet at once: interleaving would hold pictures back
    // until the sound encoder (with its look-ahead) has caught up. Files get interleaved.
    const int ret =
        (FOut->oformat->flags & AVFMT_NOFILE) ? av_write_frame(FOut, pkt) : av_interleaved_write_frame(FOut, pkt);
    // The RTSP muxer over TCP does not report its interrupted writes (it goes on with the
    // packet's next piece): the time it took tells.
    const bool timedOut = writeDeadline && FFNowUs() > writeDeadline && !FInterrupt.Stop;
    FInterrupt.WriteDeadlineUs = 0;
    if (ret < 0 || timedOut) {
        FBroken = true;
        if (timedOut)
            return {TFFStopReason::WriteFailed,
                    Format("Error sending the stream: the server took nothing for %d s", (FWriteTimeoutMs + 999) / 1000)};
        return {TFFStopReason::WriteFailed, "Error sending the stream: " + TFFLibrary::ErrorText(ret)};
    }
    return {};
}

void TFFOutput::WriteTrailer()
{
    if (!FHeaderWritten)
        return;
    const int ret = av_write_trailer(FOut);
    if (ret < 0 && !FBroken)
        OutputDebug("FFEncoder: closing the output failed: " + TFFLibrary::ErrorText(ret));
    FHeaderWritten = false;
}

void TFFOutput::Close()
{
    if (FOut) {
        if (!(FOut->oformat->flags & AVFMT_NOFILE))
            avio_closep(&FOut->pb);
        avformat_free_context(FOut);
        FOut = nullptr;
    }
    // The muxer has let go of its end by now; what it sent last (the TEARDOWN) still
    // goes out, within what is left of the stop's time.
    if (FTunnel) {
        const int64_t deadline = FInterrupt.DeadlineUs.load();
        FTunnel->Close(deadline ? static_cast<int>(std::max<int64_t>(0, (deadline - FFNowUs()) / 1000)) : 0);
        FTunnel.reset();
    }
}

void TFFOutput::Drop(int closeMs)
{
    if (FHeaderWritten) {
        // The trailer frees the muxer's sessions; its TEARDOWN may go nowhere.
        FInterrupt.DeadlineUs = FFNowUs() + int64_t(closeMs) * 1000;
        av_write_trailer(FOut);
        FHeaderWritten = false;
    }
    Close();
    FInterrupt.DeadlineUs = 0;
}

TFFError TFFOutput::Reconnect(int timeoutMs, const std::string& extraCAFile)
{
    Close();
    FBroken = false;
    std::string error;
    if (!CreateContext(error))
        return {TFFStopReason::ConnectFailed, error};
    for (const TFFStreamParameters& stream : FStreams)
        if (!stream.AddTo(*FOut))
            return {TFFStopReason::ConnectFailed, "Out of memory"};
    return Connect(timeoutMs, extraCAFile);
}

} // namespace orvel
