/*
 * Records a push's encoded packets into a Matroska file, with the muxer writing through callbacks
 * on a descriptor opened here. Prepare and AddStream must come before Start, because the file's
 * streams are made once, from the list as it then stands. From there Write feeds copies of packets
 * to the muxer, CheckSpace watches the disk, and Finish or an early stop closes the file. Failures
 * after Prepare are not returned to the caller: they end up in FInfo and the debug log. An open
 * FOut is what marks a running recording, and the first write error stays in FWriteErrno, where
 * Write and Close consult it.
 */
#include "platform/encoder/FFRecorder.h"

#include "platform/base/DebugOut.h"
#include "platform/base/Paths.h"
#include "platform/encoder/FFLibrary.h"
#include "platform/encoder/FFTaskParts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace orvel {

namespace {
constexpr int KIoBufferBytes = 64 * 1024;
// A cluster is written out when it is complete: what a kill loses is at most this much.
constexpr const char* KClusterMs = "1000";
// Before the stream's own rate is known.
constexpr int64_t KFallbackBitsPerSecond = 4'000'000;

std::string Megabytes(int64_t bytes) { return Format("%.0f MB", double(bytes) / (1024.0 * 1024.0)); }
} // namespace

// A negative result means the space is unknown; Start and CheckSpace then go on recording instead
// of refusing.
int64_t FFFreeBytes(const std::string& path)
{
    // A file not made yet: its folder's disk.
    const int64_t free = FreeDiskBytes(path);
    return free >= 0 ? free : FreeDiskBytes(std::filesystem::path(path).parent_path().string());
}

TFFRecorder::~TFFRecorder() { Close(true); }

void TFFRecorder::Prepare(const TRecordPlan& plan, int64_t estimatedBitsPerSecond)
{
    FPlan = plan;
    // An empty path turns recording off: Start returns at once and FInfo stays as set here.
    FWanted = !plan.Path.empty();
    FEstimatedBps = estimatedBitsPerSecond > 0 ? estimatedBitsPerSecond : KFallbackBitsPerSecond;
    FInfo = {};
    FInfo.Path = plan.Path;
}

// The number returned is also the muxer's stream index, since OpenFile adds the streams in this
// same order. On -1 the list is unchanged.
int TFFRecorder::AddStream(const AVCodecContext& enc)
{
    TFFStreamParameters s;
    if (!s.CopyFrom(enc))
        return -1;
    FStreams.push_back(std::move(s));
    return static_cast<int>(FStreams.size()) - 1;
}

void TFFRecorder::ReplaceStreamEncoder(int stream, const AVCodecContext& enc)
{
    // The file's header is written by now: only the packets' time base counts from here.
    if (stream >= 0 && static_cast<size_t>(stream) < FStreams.size())
        FStreams[stream].CopyFrom(enc);
}

// The smaller of two limits, so a low-rate stream is not stopped by a large fixed floor. At
// 4,000,000 bit/s and a FloorSeconds of 60, forSeconds is 30,000,000 bytes; a FloorBytes of
// 1,000,000,000 then gives way to it.
int64_t TFFRecorder::FloorBytes() const
{
    // The stream's own rate once a few seconds are in the file.
    int64_t bps = FEstimatedBps;
    // 10,000,000 bytes in 10 s give 8,000,000 bit/s. The threshold also keeps the division away
    // from a zero duration.
    if (FInfo.DurationUs > 3'000'000)
        bps = FInfo.Bytes * 8 * 1'000'000 / FInfo.DurationUs;
    const int64_t forSeconds = bps / 8 * FPlan.FloorSeconds;
    return std::min(FPlan.FloorBytes, forSeconds);
}

void TFFRecorder::Start()
{
    if (!FWanted || FInfo.State != TRecordState::Off)
        return;
    const int64_t free = FFFreeBytes(FPlan.Path);
    FInfo.FreeBytes = free;
    if (free >= 0 && free < FloorBytes()) {
        FInfo.State = TRecordState::Failed;
        FInfo.End = TRecordEnd::LowSpace;
        FInfo.Message = Format("Not recording: only %s free on the disk of %s", Megabytes(free).c_str(),
                               std::filesystem::path(FPlan.Path).parent_path().c_str());
        OutputDebug("FFEncoder: " + FInfo.Message);
        return;
    }
    std::string error;
    if (!OpenFile(error)) {
        // OpenFile may fail half way and leaves its cleanup to this call; no trailer, because the
        // header was not completed.
        Close(false);
        FInfo.State = TRecordState::Failed;
        FInfo.End = TRecordEnd::CannotCreate;
        FInfo.Message = "Not recording: " + error;
        OutputDebug("FFEncoder: " + FInfo.Message);
        return;
    }
    FInfo.State = TRecordState::Recording;
    FNextCheckUs = FFNowUs() + int64_t(FPlan.CheckIntervalMs) * 1000;
    OutputDebug("FFEncoder: recording to " + FPlan.Path);
}

bool TFFRecorder::OpenFile(std::string& error)
{
    // O_EXCL: a recording never replaces a file.
    FFd = ::open(FPlan.Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (FFd < 0) {
        error = "cannot create " + FPlan.Path + ": " + std::strerror(errno);
        return false;
    }
    if (avformat_alloc_output_context2(&FOut, nullptr, "matroska", nullptr) < 0 || !FOut) {
        error = "no Matroska muxer";
        return false;
    }
    // libavformat may replace this buffer while it runs, so it has to come from av_malloc, and
    // Close frees FIo->buffer rather than this pointer.
    auto* buffer = static_cast<unsigned char*>(av_malloc(KIoBufferBytes));
    FIo = buffer ? avio_alloc_context(buffer, KIoBufferBytes, 1, this, nullptr, &WritePacket, &Seek) : nullptr;
    if (!FIo) {
        av_free(buffer);
        error = "out of memory";
        return false;
    }
    FOut->pb = FIo;
    FOut->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_FLUSH_PACKETS;
    for (const TFFStreamParameters& s : FStreams) {
        if (!s.AddTo(*FOut)) {
            error = "out of memory";
            return false;
        }
        // The tag copied from the encoder may not suit Matroska; zero lets the muxer choose its
        // own.
        FOut->streams[FOut->nb_streams - 1]->codecpar->codec_tag = 0;
    }
    TFFDict opts(std::map<std::string, std::string>{{"cluster_time_limit", KClusterMs}});
    const int ret = avformat_write_header(FOut, &opts.D);
    if (ret < 0) {
        error = "cannot write " + FPlan.Path + ": " +
                (FWriteErrno ? std::string(std::strerror(FWriteErrno)) : TFFLibrary::ErrorText(ret));
        return false;
    }
    return true;
}

void TFFRecorder::Write(int stream, const AVPacket* pkt)
{
    // After an early stop FOut is null, so later packets are dropped quietly and the push can go
    // on.
    if (!FOut || stream < 0 || static_cast<size_t>(stream) >= FStreams.size())
        return;
    // The times and stream index are rewritten below, so the caller's packet must stay untouched;
    // the clone shares its data by reference.
    AVPacket* copy = av_packet_clone(pkt);
    if (!copy)
        return;
    AVStream* st = FOut->streams[stream];
    const TFFStreamParameters& ours = FStreams[stream];
    av_packet_rescale_ts(copy, AVRational{ours.TimeBaseNum, ours.TimeBaseDen}, st->time_base);
    copy->stream_index = stream;
    copy->pos = -1;
    const int64_t endUs =
        copy->pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(copy->pts + copy->duration, st->time_base, AVRational{1, 1000000});
    // Size and end time are read before the write, which takes over the packet's reference and
    // leaves the copy blank.
    FInfo.Bytes += copy->size;
    const int ret = av_interleaved_write_frame(FOut, copy);
    av_packet_free(&copy);
    // Packets can arrive out of display order and from several streams, so only a later end moves
    // the duration.
    FInfo.DurationUs = std::max(FInfo.DurationUs, endUs);
    if (ret < 0 || FWriteErrno) {
        const std::string why = FWriteErrno ? std::strerror(FWriteErrno) : TFFLibrary::ErrorText(ret);
        StopEarly(TRecordEnd::WriteFailed, "Recording stopped: writing " + FPlan.Path + " failed: " + why);
    }
}

void TFFRecorder::CheckSpace(int64_t nowUs)
{
    if (!FOut || nowUs < FNextCheckUs)
        return;
    FNextCheckUs = nowUs + int64_t(FPlan.CheckIntervalMs) * 1000;
    // What is written so far goes to the disk now (a power cut keeps it), without waiting.
    if (FInfo.Bytes > FSyncedBytes) {
        ::sync_file_range(FFd, 0, 0, SYNC_FILE_RANGE_WRITE);
        FSyncedBytes = FInfo.Bytes;
    }
    const int64_t free = FFFreeBytes(FPlan.Path);
    FInfo.FreeBytes = free;
    if (free >= 0 && free < FloorBytes())
        StopEarly(TRecordEnd::LowSpace, Format("Recording stopped: only %s left on the disk of %s",
                                               Megabytes(free).c_str(),
                                               std::filesystem::path(FPlan.Path).parent_path().c_str()));
}

void TFFRecorder::StopEarly(TRecordEnd why, const std::string& message)
{
    // After a failed write a trailer would fail too; on low space the file can still be completed.
    Close(why != TRecordEnd::WriteFailed);
    FInfo.State = TRecordState::Stopped;
    FInfo.End = why;
    FInfo.Message = message;
    OutputDebug("FFEncoder: " + message);
}

void TFFRecorder::Finish()
{
    // An early stop or a failed start has already cleared FOut, so its state and message are kept.
    if (!FOut)
        return;
    Close(true);
    FInfo.State = TRecordState::Finished;
    OutputDebug(Format("FFEncoder: recording closed: %s (%s, %.1f s)", FPlan.Path.c_str(),
                       Megabytes(FInfo.Bytes).c_str(), FInfo.DurationUs / 1e6));
}

// The order matters: the trailer and the flush both reach the file through WritePacket, so the
// descriptor closes last. Each part is tested and reset on its own, which makes this work on a
// half-opened file and when called twice.
void TFFRecorder::Close(bool writeTrailer)
{
    if (FOut) {
        // The trailer adds the index and the duration; a file without them plays as well.
        if (writeTrailer && FOut->pb && !FWriteErrno)
            av_write_trailer(FOut);
        avformat_free_context(FOut);
        FOut = nullptr;
    }
    if (FIo) {
        avio_flush(FIo);
        // avio_context_free does not release the buffer, so it goes first.
        av_freep(&FIo->buffer);
        avio_context_free(&FIo);
    }
    if (FFd >= 0) {
        ::fdatasync(FFd);
        ::close(FFd);
        FFd = -1;
    }
}

int TFFRecorder::WritePacket(void* self, uint8_t* buf, int size)
{
    auto* r = static_cast<TFFRecorder*>(self);
    // Once a write has failed, nothing more is written and the first error is repeated.
    if (r->FWriteErrno)
        return AVERROR(r->FWriteErrno);
    int done = 0;
    // write may take only part: of 65536 bytes it may accept 40000, and the next round offers the
    // other 25536.
    while (done < size) {
        const ssize_t n = ::write(r->FFd, buf + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so it is reported as a full disk instead of
            // looping forever.
            r->FWriteErrno = n < 0 ? errno : ENOSPC;
            return AVERROR(r->FWriteErrno);
        }
        done += static_cast<int>(n);
    }
    return size;
}

int64_t TFFRecorder::Seek(void* self, int64_t offset, int whence)
{
    auto* r = static_cast<TFFRecorder*>(self);
    // AVSEEK_SIZE asks for the file's size and must not move the position.
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(r->FFd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is libavformat's own flag, unknown to lseek, so it is masked out.
    const off_t at = ::lseek(r->FFd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

} // namespace orvel
