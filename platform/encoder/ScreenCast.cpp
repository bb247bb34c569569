// The Wayland screen's pictures: the PipeWire stream the portal grants, read in shared
// memory in place.
#include "platform/encoder/ScreenCast.h"

#include "platform/base/DebugOut.h"
#include "platform/encoder/ScreenCastPortal.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace orvel {

namespace {

// Guards GOpener, which can be replaced from another thread while a screen is being opened. An
// empty opener stands for the portal.
std::mutex GOpenerLock;
TScreenOpener GOpener;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The x formats carry a padding byte where the others have alpha, hence the 0 variants. These four
// are also the ones ConnectStream offers, so the two lists must change together. An unknown format
// gives AV_PIX_FMT_NONE, which is negative, and callers test for that.
int PixelFormatOf(uint32_t spaFormat)
{
    switch (spaFormat) {
    case SPA_VIDEO_FORMAT_BGRx:
        return AV_PIX_FMT_BGR0;
    case SPA_VIDEO_FORMAT_RGBx:
        return AV_PIX_FMT_RGB0;
    case SPA_VIDEO_FORMAT_BGRA:
        return AV_PIX_FMT_BGRA;
    case SPA_VIDEO_FORMAT_RGBA:
        return AV_PIX_FMT_RGBA;
    default:
        return AV_PIX_FMT_NONE;
    }
}

// Room for this many damage regions per picture is asked of the stream.
constexpr int KDamageRegions = 16;

// One screen, read through a PipeWire loop that has no thread of its own. The callbacks run while
// Open or Wait iterates the loop, or from PipeWire calls made here, so they share the fields with
// the public methods without a lock. In return, no picture arrives and no end is noticed unless
// somebody calls Wait.
class TPortalScreen final : public IScreenSource {
public:
    explicit TPortalScreen(const TScreenCastOptions& o) : FOpt(o), FPortal(o) {}
    // Takes apart in the reverse order of making, and copes with an Open that stopped halfway, as
    // each step tests its own pointer. The held buffer goes back while its stream still exists.
    // Destroying the stream can call the listeners once more, which works because the members are
    // still alive in the destructor's body.
    ~TPortalScreen() override
    {
        if (FLoop)
            pw_loop_enter(FLoop);
        if (FHeld && FStream)
            pw_stream_queue_buffer(FStream, FHeld);
        if (FStream)
            pw_stream_destroy(FStream);
        if (FCore)
            pw_core_disconnect(FCore);
        if (FContext)
            pw_context_destroy(FContext);
        if (FLoop) {
            pw_loop_leave(FLoop);
            pw_loop_destroy(FLoop);
        }
        // Still ours only when Open failed between the portal's grant and ConnectCore.
        if (FFd >= 0)
            ::close(FFd);
    }

    // A failure leaves whatever was made in the fields for the destructor, so no step cleans up
    // after itself. Call it once per object.
    bool Open(std::string& error)
    {
        uint32_t node = 0;
        if (!FPortal.Open(FFd, node, error))
            return false;
        static std::once_flag once;
        std::call_once(once, [] { pw_init(nullptr, nullptr); });
        FLoop = pw_loop_new(nullptr);
        FContext = FLoop ? pw_context_new(FLoop, nullptr, 0) : nullptr;
        if (!FContext) {
            error = "PipeWire could not be set up";
            return false;
        }
        pw_loop_enter(FLoop);
        // Leaves the loop on every return below. Wait and Take enter it themselves later, so it
        // must not stay entered.
        struct TLeave {
            pw_loop* L;
            ~TLeave() { pw_loop_leave(L); }
        } leave{FLoop};
        // Each step needs the one before: the stream is made on the core, connected to the
        // portal's node, and then waited for until its format is known.
        return ConnectCore(error) && MakeStream(error) && ConnectStream(node, error) && WaitForStream(error);
    }

private:
    bool ConnectCore(std::string& error)
    {
        // The core takes the connection; ours is closed with the core.
        FCore = pw_context_connect_fd(FContext, FFd, nullptr, 0);
        // Forgotten even when the call failed, because PipeWire closes the descriptor then too,
        // and a second close could hit a number already used for something else.
        FFd = -1;
        if (!FCore) {
            error = "The portal's PipeWire connection failed";
            return false;
        }
        // Static because the listener keeps the address of this table and not a copy. The object
        // comes back through the self pointer, as plain function pointers can't capture it.
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = [](void* self, uint32_t, int, int res, const char* message) {
                static_cast<TPortalScreen*>(self)->Ended(std::string("PipeWire error: ") +
                                                         (message ? message : spa_strerror(res)));
            };
            return e;
        }();
        pw_core_add_listener(FCore, &FCoreListener, &coreEvents, this);
        return true;
    }

    bool MakeStream(std::string& error)
    {
        // The properties are handed over to the stream, which frees them.
        FStream = pw_stream_new(FCore, "Orvel screen push",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        if (!FStream) {
            error = "The screen's PipeWire stream could not be made";
            return false;
        }
        static const pw_stream_events streamEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = [](void* self, pw_stream_state, pw_stream_state state, const char* err) {
                static_cast<TPortalScreen*>(self)->StateChanged(state, err);
            };
            e.param_changed = [](void* self, uint32_t id, const spa_pod* param) {
                static_cast<TPortalScreen*>(self)->ParamChanged(id, param);
            };
            e.process = [](void* self) { static_cast<TPortalScreen*>(self)->Process(); };
            e.remove_buffer = [](void* self, pw_buffer* b) { static_cast<TPortalScreen*>(self)->Removed(b); };
            return e;
        }();
        pw_stream_add_listener(FStream, &FStreamListener, &streamEvents, this);
        return true;
    }

    // Any size, the rate asked for at most, 32-bit RGB in one of four byte orders.
    bool ConnectStream(uint32_t node, std::string& error)
    {
        uint8_t podBuffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
        const spa_rectangle minSize{1, 1}, defSize{1920, 1080}, maxSize{16384, 16384};
        // A rate of 0/1 means a variable one: the screen delivers when something changes. The wish
        // of the options goes into the maximum rate instead, as the preferred value of a range
        // from 0 to 1000 per second.
        const spa_fraction noRate{0, 1};
        const spa_fraction want{static_cast<uint32_t>(FOpt.RateNum), static_cast<uint32_t>(FOpt.RateDen)};
        const spa_fraction minRate{0, 1}, maxRate{1000, 1};
        const spa_pod* params[1];
        // The first entry of an enum choice is the preferred value and the alternatives follow, so
        // BGRx appears twice and four formats make five entries.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
                                   SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&noRate), SPA_FORMAT_VIDEO_maxFramerate,
            SPA_POD_CHOICE_RANGE_Fraction(&want, &minRate, &maxRate)));
        // MAP_BUFFERS makes the stream map each buffer, without which Take would find no data
        // pointer. No real-time flag is given, so Process runs inside the loop's iteration like
        // the other callbacks.
        if (pw_stream_connect(FStream, PW_DIRECTION_INPUT, node,
                              static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                              params, 1) < 0) {
            error = "The screen's PipeWire stream could not connect";
            return false;
        }
        return true;
    }

    bool WaitForStream(std::string& error)
    {
        const int64_t deadline = NowMs() + FOpt.StreamTimeoutMs;
        // The format and the streaming state come in separate callbacks, and both are needed:
        // Width and Height mean nothing before the format. An end reported meanwhile also stops
        // the wait.
        while (!(FFormat >= 0 && FStreaming) && FEnded.empty()) {
            const int64_t left = deadline - NowMs();
            if (left <= 0) {
                error = "The screen's PipeWire stream did not start in time";
                return false;
            }
            if (FOpt.Cancel && FOpt.Cancel->load()) {
                error = "The screen was not opened: the push was stopped";
                return false;
            }
            // At most 100 ms at a time, so Cancel is looked at often: 250 ms left are waited as
            // 100, 100 and about 50.
            pw_loop_iterate(FLoop, static_cast<int>(std::min<int64_t>(left, 100)));
        }
        if (!FEnded.empty()) {
            error = FEnded;
            return false;
        }
        return true;
    }

public:
    int Width() const override { return FWidth; }
    int Height() const override { return FHeight; }

    // Returns 1 when a picture came, 0 when the time ran out and -1 with the reason when the
    // stream is over. A picture that was already waiting doesn't count as new: the loop then runs
    // for the full time, newer pictures replace the old one, and the result is 0.
    int Wait(int timeoutMs, std::string& error) override
    {
        const bool had = FFresh;
        pw_loop_enter(FLoop);
        const int64_t deadline = NowMs() + std::max(0, timeoutMs);
        for (;;) {
            const int64_t left = deadline - NowMs();
            // Even with a timeout of 0 the loop is iterated once, so waiting events are still
            // handled.
            pw_loop_iterate(FLoop, static_cast<int>(std::max<int64_t>(0, left)));
            if (!FEnded.empty() || (FFresh && !had) || left <= 0)
                break;
        }
        pw_loop_leave(FLoop);
        if (!FEnded.empty()) {
            error = FEnded;
            return -1;
        }
        return FFresh && !had ? 1 : 0;
    }

    // Hands the held picture to use and gives its buffer back to the stream. The pixels and the
    // Changed pointer are good only during that call, so use must copy or convert what it needs.
    // False means no picture was held; true can also mean that one was unusable and returned
    // without a call.
    bool Take(const std::function<void(const TScreenPicture&)>& use) override
    {
        if (!FHeld)
            return false;
        const spa_buffer* buf = FHeld->buffer;
        const spa_data& d = buf->datas[0];
        if (d.data && d.chunk && !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
            TScreenPicture p;
            p.Data = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
            // Some sources leave the stride at 0; rows are then taken as packed, with 4 bytes per
            // pixel in all four formats.
            p.Stride = d.chunk->stride > 0 ? d.chunk->stride : FWidth * 4;
            p.Width = FWidth;
            p.Height = FHeight;
            p.PixelFormat = FFormat;
            p.Changed = &FChanged;
            // Sizes come from the other side, so the picture must fit its mapping before it is
            // read. At 1920x1080 with a stride of 7680 that is 8294400 bytes after the offset. The
            // product is made in 64 bits so that a large stride can't overflow it.
            if (static_cast<int64_t>(p.Stride) * FHeight <= static_cast<int64_t>(d.maxsize) - d.chunk->offset) {
                use(p);
                // Its changes are with it now; a picture not handed over keeps them.
                FChanged.Reset(FHeight);
            }
        }
        // Queueing touches the stream, so the loop is entered for it. The buffer has to go back
        // even when the picture was unusable, or the stream would run out of them.
        pw_loop_enter(FLoop);
        pw_stream_queue_buffer(FStream, FHeld);
        pw_loop_leave(FLoop);
        FHeld = nullptr;
        FFresh = false;
        return true;
    }

private:
    // The first reason is kept: an error is often followed by a disconnect, whose general text
    // would hide the cause.
    void Ended(const std::string& why)
    {
        if (FEnded.empty())
            FEnded = why;
    }

    void StateChanged(pw_stream_state state, const char* err)
    {
        // A pause before the first streaming state is part of the normal start, so the last case
        // below counts only once FStreaming is set. That flag isn't cleared again.
        if (state == PW_STREAM_STATE_STREAMING)
            FStreaming = true;
        else if (state == PW_STREAM_STATE_ERROR)
            Ended(std::string("The screen's stream failed: ") + (err ? err : "unknown error"));
        else if (state == PW_STREAM_STATE_UNCONNECTED)
            Ended("The screen's stream ended (the screen was locked, removed or its share revoked)");
        else if (state == PW_STREAM_STATE_PAUSED && FStreaming)
            // The portal pauses a stream whose screen went away.
            Ended("The screen's stream stopped (the screen was locked, removed or its share revoked)");
    }

    void ParamChanged(uint32_t id, const spa_pod* param)
    {
        // Other parameters are of no interest, and a null one means that the format was withdrawn.
        if (id != SPA_PARAM_Format || !param)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0 || PixelFormatOf(info.format) < 0) {
            Ended("The screen's stream offers no picture format the push can take");
            return;
        }
        // The format can change in mid-stream, so the size may differ from one picture to the
        // next.
        FFormat = PixelFormatOf(info.format);
        FWidth = static_cast<int>(info.size.width);
        FHeight = static_cast<int>(info.size.height);
        // The rows noted so far belong to the old size. Marking everything as changed covers the
        // new one until Take resets the account to the new height.
        FChanged.AddAll();
        // Shared memory only: the pictures are read by the processor, in place.
        uint8_t podBuffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
        const spa_pod* params[2];
        // The types form a bit mask, one bit for each kind of memory. DMA buffers are left out, so
        // a source that has only those can't agree on buffers with this stream.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        // The areas of each picture that changed, where the screen's side can tell.
        const int region = static_cast<int>(sizeof(spa_meta_region));
        // Asks for 16 regions and accepts as few as one. A region takes 16 bytes, so the range
        // runs from 16 to 256.
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
            SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(region * KDamageRegions, region, region * KDamageRegions)));
        pw_stream_update_params(FStream, params, 2);
    }

    // What changed in a picture the stream delivers: its damage regions, or every row
    // when it brings none.
    void AddChanges(const spa_buffer* buf)
    {
        const spa_meta* meta = buf ? spa_buffer_find_meta(buf, SPA_META_VideoDamage) : nullptr;
        bool any = false;
        if (meta) {
            spa_meta_region* r;
            spa_meta_for_each(r, meta)
            {
                // The array has a fixed size, and an empty region marks where the filled part
                // ends.
                if (!spa_meta_region_is_valid(r))
                    break;
                // Only rows are tracked, so the horizontal extent is dropped: y = 100 with a
                // height of 20 marks rows 100 to 119 across the full width.
                FChanged.Add(r->region.position.y, r->region.position.y + static_cast<int>(r->region.size.height));
                any = true;
            }
        }
        // No damage data can mean that the source doesn't report any, so it must not be read as an
        // unchanged picture.
        if (!any)
            FChanged.AddAll();
    }

    // A stream that loses its screen takes its buffers back (their memory is unmapped):
    // the one held must not be read or queued any more.
    void Removed(pw_buffer* b)
    {
        // Buffers other than the held one aren't referred to here, so their removal needs nothing.
        // Otherwise the next picture counts as changed throughout, since this one will not be
        // handed over.
        if (b == FHeld) {
            FHeld = nullptr;
            FFresh = false;
            FChanged.AddAll();
        }
    }

    void Process()
    {
        // Only the newest picture matters: older ones go straight back.
        while (pw_buffer* b = pw_stream_dequeue_buffer(FStream)) {
            // A picture skipped here still counts with its changes.
            AddChanges(b->buffer);
            // The picture held until now goes back even if nobody took it. When A, B and C are
            // waiting, A and B are returned, C is kept, and FChanged holds the changes of all
            // three.
            if (FHeld)
                pw_stream_queue_buffer(FStream, FHeld);
            FHeld = b;
            FFresh = true;
        }
    }

    const TScreenCastOptions FOpt;
    TScreenCastPortal FPortal;
    int FFd = -1;
    pw_loop* FLoop = nullptr;
    pw_context* FContext = nullptr;
    pw_core* FCore = nullptr;
    pw_stream* FStream = nullptr;
    // The hooks are linked into PipeWire's listener lists, so they must stay at their address
    // while the core and the stream exist.
    spa_hook FCoreListener{};
    spa_hook FStreamListener{};
    // Borrowed from the stream. It is set together with FFresh in Process, and both are cleared
    // together in Take and Removed.
    pw_buffer* FHeld = nullptr;
    bool FFresh = false;
    bool FStreaming = false;
    int FFormat = -1;
    int FWidth = 0, FHeight = 0;
    // The changes since the picture handed over last.
    TChangedRows FChanged;
    // Once filled it stays, and each later Wait returns -1 with it.
    std::string FEnded;
};

} // namespace


std::unique_ptr<IScreenSource> OpenPortalScreen(const TScreenCastOptions& options, std::string& error)
{
    // If Open fails, the pointer's destructor releases what was reached, and error already holds
    // the reason.
    auto screen = std::make_unique<TPortalScreen>(options);
    if (!screen->Open(error))
        return nullptr;
    OutputDebug(Format("FFEncoder: screen through the screen-cast portal, %dx%d", screen->Width(), screen->Height()));
    return screen;
}

namespace {
// Kept per thread, so a stop flag given for one thread's opening doesn't cancel another's.
thread_local const std::atomic<bool>* GOpenCancel = nullptr;
} // namespace

// Scopes may be nested: the inner flag replaces the outer one, which the destructor puts back.
// They must therefore end in reverse order and on the thread that made them, and the flag must
// outlive its scope.
TScreenOpenCancel::TScreenOpenCancel(const std::atomic<bool>& stop) : FOuter(GOpenCancel) { GOpenCancel = &stop; }
TScreenOpenCancel::~TScreenOpenCancel() { GOpenCancel = FOuter; }

std::unique_ptr<IScreenSource> OpenScreenSource(const TScreenCastOptions& given, std::string& error)
{
    TScreenCastOptions options = given;
    // A flag given in the options takes precedence over the one set for the thread.
    if (!options.Cancel)
        options.Cancel = GOpenCancel;
    TScreenOpener opener;
    {
        // Copied under the lock but called outside it: opening can take long, and the opener may
        // itself call SetScreenOpener without a deadlock.
        std::lock_guard<std::mutex> g(GOpenerLock);
        opener = GOpener;
    }
    return opener ? opener(options, error) : OpenPortalScreen(options, error);
}

TScreenOpener SetScreenOpener(TScreenOpener opener)
{
    std::lock_guard<std::mutex> g(GOpenerLock);
    // The swap leaves the former opener in the parameter, which is returned so that a caller can
    // put it back later. An empty one brings the portal back.
    std::swap(GOpener, opener);
    return opener;
}

} // namespace orvel
