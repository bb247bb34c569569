#include "platform/encoder/ScreenCast.h"

#include "platform/base/DebugOut.h"

#include <dbus/dbus.h>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <unistd.h>

namespace orvel {

namespace {

std::atomic<IScreenCastTokenStore*> GTokens{nullptr};
std::mutex GOpenerLock;
TScreenOpener GOpener;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------------------------------
// The portal

constexpr const char* KPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* KPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* KScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* KRequest = "org.freedesktop.portal.Request";
constexpr int KCloseTimeoutMs = 1000;

struct TDBusError {
    DBusError E;
    TDBusError() { dbus_error_init(&E); }
    ~TDBusError() { dbus_error_free(&E); }
    bool Set() const { return dbus_error_is_set(&E); }
    std::string Text() const { return Set() ? std::string(E.message ? E.message : E.name) : std::string(); }
    bool NoReply() const
    {
        return Set() && (dbus_error_has_name(&E, DBUS_ERROR_NO_REPLY) || dbus_error_has_name(&E, DBUS_ERROR_TIMEOUT));
    }
};

struct TMessage {
    DBusMessage* M = nullptr;
    explicit TMessage(DBusMessage* m = nullptr) : M(m) {}
    ~TMessage()
    {
        if (M)
            dbus_message_unref(M);
    }
    TMessage(const TMessage&) = delete;
    TMessage& operator=(const TMessage&) = delete;
};

// Builds an a{sv} of the option kinds the portal takes.
class TOptions {
public:
    explicit TOptions(DBusMessageIter* parent)
    {
        dbus_message_iter_open_container(parent, DBUS_TYPE_ARRAY, "{sv}", &FArray);
        FParent = parent;
    }
    ~TOptions() { dbus_message_iter_close_container(FParent, &FArray); }
    void String(const char* key, const std::string& v)
    {
        const char* s = v.c_str();
        Add(key, DBUS_TYPE_STRING, "s", &s);
    }
    void UInt(const char* key, uint32_t v) { Add(key, DBUS_TYPE_UINT32, "u", &v); }
    void Bool(const char* key, bool b)
    {
        dbus_bool_t v = b;
        Add(key, DBUS_TYPE_BOOLEAN, "b", &v);
    }

private:
    void Add(const char* key, int type, const char* sig, const void* value)
    {
        DBusMessageIter entry, variant;
        dbus_message_iter_open_container(&FArray, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
        dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, sig, &variant);
        dbus_message_iter_append_basic(&variant, type, value);
        dbus_message_iter_close_container(&entry, &variant);
        dbus_message_iter_close_container(&FArray, &entry);
    }
    DBusMessageIter* FParent;
    DBusMessageIter FArray;
};

// What the answers of the portal carry that we use.
struct TResults {
    std::string SessionHandle;
    std::string RestoreToken;
    uint32_t Node = 0;
    bool HaveNode = false;
    int Width = 0, Height = 0;
};

// Reads the stream list a(ua{sv}): the first stream's node and size.
void ReadStreams(DBusMessageIter* variant, TResults& r)
{
    if (dbus_message_iter_get_arg_type(variant) != DBUS_TYPE_ARRAY)
        return;
    DBusMessageIter streams;
    dbus_message_iter_recurse(variant, &streams);
    if (dbus_message_iter_get_arg_type(&streams) != DBUS_TYPE_STRUCT)
        return;
    DBusMessageIter st;
    dbus_message_iter_recurse(&streams, &st);
    if (dbus_message_iter_get_arg_type(&st) != DBUS_TYPE_UINT32)
        return;
    dbus_message_iter_get_basic(&st, &r.Node);
    r.HaveNode = true;
    if (!dbus_message_iter_next(&st) || dbus_message_iter_get_arg_type(&st) != DBUS_TYPE_ARRAY)
        return;
    DBusMessageIter props;
    dbus_message_iter_recurse(&st, &props);
    for (; dbus_message_iter_get_arg_type(&props) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&props)) {
        DBusMessageIter e, v;
        dbus_message_iter_recurse(&props, &e);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&e, &key);
        dbus_message_iter_next(&e);
        dbus_message_iter_recurse(&e, &v);
        if (std::strcmp(key, "size") == 0 && dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_STRUCT) {
            DBusMessageIter wh;
            dbus_message_iter_recurse(&v, &wh);
            int32_t w = 0, h = 0;
            if (dbus_message_iter_get_arg_type(&wh) == DBUS_TYPE_INT32) {
                dbus_message_iter_get_basic(&wh, &w);
                if (dbus_message_iter_next(&wh) && dbus_message_iter_get_arg_type(&wh) == DBUS_TYPE_INT32)
                    dbus_message_iter_get_basic(&wh, &h);
            }
            r.Width = w;
            r.Height = h;
        }
    }
}

void ReadResults(DBusMessageIter* dict, TResults& r)
{
    for (; dbus_message_iter_get_arg_type(dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(dict)) {
        DBusMessageIter e, v;
        dbus_message_iter_recurse(dict, &e);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&e, &key);
        dbus_message_iter_next(&e);
        dbus_message_iter_recurse(&e, &v);
        const int t = dbus_message_iter_get_arg_type(&v);
        const char* s = nullptr;
        if (std::strcmp(key, "session_handle") == 0 && (t == DBUS_TYPE_STRING || t == DBUS_TYPE_OBJECT_PATH)) {
            dbus_message_iter_get_basic(&v, &s);
            r.SessionHandle = s;
        } else if (std::strcmp(key, "restore_token") == 0 && t == DBUS_TYPE_STRING) {
            dbus_message_iter_get_basic(&v, &s);
            r.RestoreToken = s;
        } else if (std::strcmp(key, "streams") == 0) {
            ReadStreams(&v, r);
        }
    }
}

class TPortal {
public:
    explicit TPortal(const TScreenCastOptions& o) : FOpt(o) {}
    ~TPortal()
    {
        if (FConn) {
            if (!FSession.empty()) {
                // Ends the screen cast. Waited for (briefly): the portal settles what it
                // keeps for the restore token on the way, and a push started right after
                // must find it.
                TMessage m(dbus_message_new_method_call(KPortalName, FSession.c_str(),
                                                        "org.freedesktop.portal.Session", "Close"));
                if (m.M)
                    TMessage(dbus_connection_send_with_reply_and_block(FConn, m.M, KCloseTimeoutMs, nullptr));
            }
            dbus_connection_close(FConn);
            dbus_connection_unref(FConn);
        }
    }
    TPortal(const TPortal&) = delete;
    TPortal& operator=(const TPortal&) = delete;

    // The whole grant: a PipeWire connection (fd) and the node of the screen.
    bool Open(int& fd, uint32_t& node, std::string& error)
    {
        // The address is read at every push (the library's own session bus lookup reads
        // it once per process).
        std::string address;
        if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a)
            address = a;
        else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
            address = std::string("unix:path=") + run + "/bus";
        if (address.empty()) {
            error = "No D-Bus session bus for the screen-cast portal (DBUS_SESSION_BUS_ADDRESS is not set)";
            return false;
        }
        TDBusError err;
        FConn = dbus_connection_open_private(address.c_str(), &err.E);
        if (!FConn) {
            error = "No D-Bus session bus for the screen-cast portal: " + err.Text();
            return false;
        }
        dbus_connection_set_exit_on_disconnect(FConn, false);
        if (!dbus_bus_register(FConn, &err.E)) {
            error = "No D-Bus session bus for the screen-cast portal: " + err.Text();
            return false;
        }
        std::string sender = dbus_bus_get_unique_name(FConn);
        sender.erase(0, 1);
        for (char& c : sender)
            if (c == '.')
                c = '_';
        FSender = sender;

        if (!CheckVersion(error))
            return false;

        TResults r;
        {
            TMessage call(NewCall("CreateSession"));
            DBusMessageIter it;
            dbus_message_iter_init_append(call.M, &it);
            const std::string token = NewToken("req");
            {
                TOptions o(&it);
                o.String("handle_token", token);
                o.String("session_handle_token", NewToken("session"));
            }
            if (!Request(call.M, token, "CreateSession", r, error))
                return false;
        }
        if (r.SessionHandle.empty()) {
            error = "The screen-cast portal gave no session";
            return false;
        }
        FSession = r.SessionHandle;
        IScreenCastTokenStore* tokens = GTokens.load();
        const std::string token = tokens ? tokens->Load() : std::string();
        {
            TMessage call(NewCall("SelectSources"));
            DBusMessageIter it;
            dbus_message_iter_init_append(call.M, &it);
            const char* path = FSession.c_str();
            dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &path);
            const std::string req = NewToken("req");
            {
                TOptions o(&it);
                o.String("handle_token", req);
                o.UInt("types", 1); // monitors
                o.Bool("multiple", false);
                if (FVersion >= 2)
                    o.UInt("cursor_mode", FOpt.Cursor ? 2 : 1); // embedded in the picture : hidden
                if (FVersion >= 4) {
                    o.UInt("persist_mode", 2); // until revoked
                    if (!token.empty())
                        o.String("restore_token", token);
                }
            }
            TResults ignored;
            if (!Request(call.M, req, "SelectSources", ignored, error))
                return false;
        }
        {
            TMessage call(NewCall("Start"));
            DBusMessageIter it;
            dbus_message_iter_init_append(call.M, &it);
            const char* path = FSession.c_str();
            dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &path);
            const char* parent = "";
            dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &parent);
            const std::string req = NewToken("req");
            {
                TOptions o(&it);
                o.String("handle_token", req);
            }
            r = {};
            if (!Request(call.M, req, "Start", r, error, FOpt.ChoiceTimeoutMs))
                return false;
        }
        if (!r.HaveNode) {
            error = "The screen-cast portal granted no screen";
            return false;
        }
        node = r.Node;
        if (tokens && !r.RestoreToken.empty() && r.RestoreToken != token)
            tokens->Save(r.RestoreToken);
        {
            TMessage call(NewCall("OpenPipeWireRemote"));
            DBusMessageIter it;
            dbus_message_iter_init_append(call.M, &it);
            const char* path = FSession.c_str();
            dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &path);
            { TOptions o(&it); }
            TMessage reply(dbus_connection_send_with_reply_and_block(FConn, call.M, FOpt.ReplyTimeoutMs, &err.E));
            if (!reply.M) {
                error = "The screen-cast portal gave no PipeWire connection: " + err.Text();
                return false;
            }
            int got = -1;
            if (!dbus_message_get_args(reply.M, &err.E, DBUS_TYPE_UNIX_FD, &got, DBUS_TYPE_INVALID) || got < 0) {
                error = "The screen-cast portal gave no PipeWire connection: " + err.Text();
                return false;
            }
            fd = got;
        }
        return true;
    }

private:
    DBusMessage* NewCall(const char* method)
    {
        return dbus_message_new_method_call(KPortalName, KPortalPath, KScreenCast, method);
    }

    std::string NewToken(const char* what)
    {
        static std::atomic<unsigned> counter{0};
        return std::string("orvel_") + what + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    }

    bool CheckVersion(std::string& error)
    {
        TDBusError err;
        TMessage call(
            dbus_message_new_method_call(KPortalName, KPortalPath, "org.freedesktop.DBus.Properties", "Get"));
        const char* iface = KScreenCast;
        const char* prop = "version";
        dbus_message_append_args(call.M, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
        TMessage reply(dbus_connection_send_with_reply_and_block(FConn, call.M, FOpt.ReplyTimeoutMs, &err.E));
        if (!reply.M) {
            error = err.NoReply() ? "The screen-cast portal did not answer in time"
                                  : "No screen-cast portal on this desktop: " + err.Text();
            return false;
        }
        DBusMessageIter it, v;
        if (dbus_message_iter_init(reply.M, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&it, &v);
            if (dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_UINT32)
                dbus_message_iter_get_basic(&v, &FVersion);
        }
        if (FVersion == 0) {
            error = "No screen-cast portal on this desktop";
            return false;
        }
        return true;
    }

    // Sends a portal call that answers through a Request object's Response signal and
    // waits for that answer.
    bool Request(DBusMessage* call, const std::string& token, const char* what, TResults& r, std::string& error,
                 int answerMs = 0)
    {
        // The Request object's path is known before the call; listening first means an
        // answer that comes quickly is not missed.
        const std::string path = "/org/freedesktop/portal/desktop/request/" + FSender + "/" + token;
        const std::string rule = "type='signal',interface='" + std::string(KRequest) + "',member='Response',path='" +
                                 path + "'";
        TDBusError err;
        dbus_bus_add_match(FConn, rule.c_str(), &err.E);
        if (err.Set()) {
            error = std::string("The screen-cast portal's ") + what + " failed: " + err.Text();
            return false;
        }
        struct TRemoveMatch {
            DBusConnection* C;
            std::string R;
            ~TRemoveMatch() { dbus_bus_remove_match(C, R.c_str(), nullptr); }
        } removeMatch{FConn, rule};

        TMessage reply(dbus_connection_send_with_reply_and_block(FConn, call, FOpt.ReplyTimeoutMs, &err.E));
        if (!reply.M) {
            error = err.NoReply() ? std::string("The screen-cast portal did not answer ") + what + " in time"
                                  : std::string("The screen-cast portal's ") + what + " failed: " + err.Text();
            return false;
        }
        const int64_t deadline = NowMs() + (answerMs > 0 ? answerMs : FOpt.ReplyTimeoutMs);
        for (;;) {
            while (DBusMessage* raw = dbus_connection_pop_message(FConn)) {
                TMessage m(raw);
                if (!dbus_message_is_signal(m.M, KRequest, "Response") || !dbus_message_get_path(m.M) ||
                    path != dbus_message_get_path(m.M))
                    continue;
                DBusMessageIter args;
                uint32_t response = 2;
                if (dbus_message_iter_init(m.M, &args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_UINT32) {
                    dbus_message_iter_get_basic(&args, &response);
                    if (dbus_message_iter_next(&args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
                        DBusMessageIter dict;
                        dbus_message_iter_recurse(&args, &dict);
                        ReadResults(&dict, r);
                    }
                }
                if (response == 0)
                    return true;
                error = response == 1 ? "The screen share was cancelled"
                                      : std::string("The screen-cast portal refused the screen share (") + what + ")";
                return false;
            }
            const int64_t left = deadline - NowMs();
            if (left <= 0) {
                error = std::string("The screen-cast portal did not answer ") + what + " in time";
                return false;
            }
            if (!dbus_connection_read_write(FConn, static_cast<int>(std::min<int64_t>(left, 200)))) {
                error = "The D-Bus session bus went away";
                return false;
            }
        }
    }

    const TScreenCastOptions FOpt;
    DBusConnection* FConn = nullptr;
    std::string FSender;
    std::string FSession;
    uint32_t FVersion = 0;
};

// ---------------------------------------------------------------------------------------
// The PipeWire stream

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

class TPortalScreen final : public IScreenSource {
public:
    explicit TPortalScreen(const TScreenCastOptions& o) : FOpt(o), FPortal(o) {}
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
        if (FFd >= 0)
            ::close(FFd);
    }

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
        struct TLeave {
            pw_loop* L;
            ~TLeave() { pw_loop_leave(L); }
        } leave{FLoop};
        // The core takes the connection; ours is closed with the core.
        FCore = pw_context_connect_fd(FContext, FFd, nullptr, 0);
        FFd = -1;
        if (!FCore) {
            error = "The portal's PipeWire connection failed";
            return false;
        }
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

        uint8_t podBuffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
        const spa_rectangle minSize{1, 1}, defSize{1920, 1080}, maxSize{16384, 16384};
        const spa_fraction noRate{0, 1};
        const spa_fraction want{static_cast<uint32_t>(FOpt.RateNum), static_cast<uint32_t>(FOpt.RateDen)};
        const spa_fraction minRate{0, 1}, maxRate{1000, 1};
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
                                   SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&noRate), SPA_FORMAT_VIDEO_maxFramerate,
            SPA_POD_CHOICE_RANGE_Fraction(&want, &minRate, &maxRate)));
        if (pw_stream_connect(FStream, PW_DIRECTION_INPUT, node,
                              static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                              params, 1) < 0) {
            error = "The screen's PipeWire stream could not connect";
            return false;
        }
        const int64_t deadline = NowMs() + FOpt.StreamTimeoutMs;
        while (!(FFormat >= 0 && FStreaming) && FEnded.empty()) {
            const int64_t left = deadline - NowMs();
            if (left <= 0) {
                error = "The screen's PipeWire stream did not start in time";
                return false;
            }
            pw_loop_iterate(FLoop, static_cast<int>(std::min<int64_t>(left, 100)));
        }
        if (!FEnded.empty()) {
            error = FEnded;
            return false;
        }
        return true;
    }

    int Width() const override { return FWidth; }
    int Height() const override { return FHeight; }

    int Wait(int timeoutMs, std::string& error) override
    {
        const bool had = FFresh;
        pw_loop_enter(FLoop);
        const int64_t deadline = NowMs() + std::max(0, timeoutMs);
        for (;;) {
            const int64_t left = deadline - NowMs();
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

    bool Take(const std::function<void(const TScreenPicture&)>& use) override
    {
        if (!FHeld)
            return false;
        const spa_buffer* buf = FHeld->buffer;
        const spa_data& d = buf->datas[0];
        if (d.data && d.chunk && !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
            TScreenPicture p;
            p.Data = static_cast<const uint8_t*>(d.data) + d.chunk->offset;
            p.Stride = d.chunk->stride > 0 ? d.chunk->stride : FWidth * 4;
            p.Width = FWidth;
            p.Height = FHeight;
            p.PixelFormat = FFormat;
            if (static_cast<int64_t>(p.Stride) * FHeight <= static_cast<int64_t>(d.maxsize) - d.chunk->offset)
                use(p);
        }
        pw_loop_enter(FLoop);
        pw_stream_queue_buffer(FStream, FHeld);
        pw_loop_leave(FLoop);
        FHeld = nullptr;
        FFresh = false;
        return true;
    }

private:
    void Ended(const std::string& why)
    {
        if (FEnded.empty())
            FEnded = why;
    }

    void StateChanged(pw_stream_state state, const char* err)
    {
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
        if (id != SPA_PARAM_Format || !param)
            return;
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0 || PixelFormatOf(info.format) < 0) {
            Ended("The screen's stream offers no picture format the push can take");
            return;
        }
        FFormat = PixelFormatOf(info.format);
        FWidth = static_cast<int>(info.size.width);
        FHeight = static_cast<int>(info.size.height);
        // Shared memory only: the pictures are read by the processor, in place.
        uint8_t podBuffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        pw_stream_update_params(FStream, params, 1);
    }

    // A stream that loses its screen takes its buffers back (their memory is unmapped):
    // the one held must not be read or queued any more.
    void Removed(pw_buffer* b)
    {
        if (b == FHeld) {
            FHeld = nullptr;
            FFresh = false;
        }
    }

    void Process()
    {
        // Only the newest picture matters: older ones go straight back.
        while (pw_buffer* b = pw_stream_dequeue_buffer(FStream)) {
            if (FHeld)
                pw_stream_queue_buffer(FStream, FHeld);
            FHeld = b;
            FFresh = true;
        }
    }

    const TScreenCastOptions FOpt;
    TPortal FPortal;
    int FFd = -1;
    pw_loop* FLoop = nullptr;
    pw_context* FContext = nullptr;
    pw_core* FCore = nullptr;
    pw_stream* FStream = nullptr;
    spa_hook FCoreListener{};
    spa_hook FStreamListener{};
    pw_buffer* FHeld = nullptr;
    bool FFresh = false;
    bool FStreaming = false;
    int FFormat = -1;
    int FWidth = 0, FHeight = 0;
    std::string FEnded;
};

} // namespace

void SetScreenCastTokenStore(IScreenCastTokenStore* store) { GTokens = store; }

std::unique_ptr<IScreenSource> OpenPortalScreen(const TScreenCastOptions& options, std::string& error)
{
    auto screen = std::make_unique<TPortalScreen>(options);
    if (!screen->Open(error))
        return nullptr;
    OutputDebug(Format("FFEncoder: screen through the screen-cast portal, %dx%d", screen->Width(), screen->Height()));
    return screen;
}

std::unique_ptr<IScreenSource> OpenScreenSource(const TScreenCastOptions& options, std::string& error)
{
    TScreenOpener opener;
    {
        std::lock_guard<std::mutex> g(GOpenerLock);
        opener = GOpener;
    }
    return opener ? opener(options, error) : OpenPortalScreen(options, error);
}

TScreenOpener SetScreenOpener(TScreenOpener opener)
{
    std::lock_guard<std::mutex> g(GOpenerLock);
    std::swap(GOpener, opener);
    return opener;
}

} // namespace orvel
