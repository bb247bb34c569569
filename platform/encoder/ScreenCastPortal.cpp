// The screen-cast portal's side of the Wayland screen: a session over the D-Bus session
// bus that ends in a PipeWire connection and the node of the chosen monitor.
#include "platform/encoder/ScreenCastPortal.h"

#include "platform/base/DebugOut.h"

#include <dbus/dbus.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

namespace orvel {

namespace {

// Not owned: nothing here deletes the store, so it has to outlive an Open that uses it. Null means
// no token is loaded or saved.
std::atomic<IScreenCastTokenStore*> GTokens{nullptr};

// Steady time, so a change of the wall clock neither cuts a wait short nor stretches it. Only
// differences between two readings mean anything.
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
// The longest the destructor may block on the session's Close; the caller's options do not change
// it.
constexpr int KCloseTimeoutMs = 1000;

// Owns a libdbus error from its required initialisation to its release. libdbus must not be handed
// an error that is already set, so the methods below return as soon as one is. Text falls back to
// the error's name when it carries no message.
struct TDBusError {
    DBusError E;
    TDBusError() { dbus_error_init(&E); }
    ~TDBusError() { dbus_error_free(&E); }
    bool Set() const { return dbus_error_is_set(&E); }
    std::string Text() const { return Set() ? std::string(E.message ? E.message : E.name) : std::string(); }
    // Tells silence from a refusal: a reply that did not come in time may be reported under either
    // of these two names.
    bool NoReply() const
    {
        return Set() && (dbus_error_has_name(&E, DBUS_ERROR_NO_REPLY) || dbus_error_has_name(&E, DBUS_ERROR_TIMEOUT));
    }
};

// Holds one reference to a message and drops it at the end of the scope; null is allowed. Copying
// is forbidden because two holders would release the same reference twice.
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
    // Opens the array at the parent's append position, and the destructor closes it. Until then
    // nothing else may be appended to the parent, and the message must not be sent, which is why
    // callers keep the object in a block of its own.
    explicit TOptions(DBusMessageIter* parent)
    {
        dbus_message_iter_open_container(parent, DBUS_TYPE_ARRAY, "{sv}", &FArray);
        FParent = parent;
    }
    ~TOptions() { dbus_message_iter_close_container(FParent, &FArray); }
    void String(const char* key, const std::string& v)
    {
        // libdbus takes the address of the value, and a string's value is itself a pointer, so it
        // gets the address of this local. The characters are copied into the message.
        const char* s = v.c_str();
        Add(key, DBUS_TYPE_STRING, "s", &s);
    }
    void UInt(const char* key, uint32_t v) { Add(key, DBUS_TYPE_UINT32, "u", &v); }
    void Bool(const char* key, bool b)
    {
        // dbus_bool_t is 32 bits wide; handing over the address of the bool would make libdbus
        // read past it.
        dbus_bool_t v = b;
        Add(key, DBUS_TYPE_BOOLEAN, "b", &v);
    }

private:
    // Appends one key and its variant; the containers must close in the reverse order of opening.
    // `type` and `sig` have to name the same type, such as DBUS_TYPE_UINT32 with "u", and `value`
    // must point to one of that type.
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
    // Means something only when HaveNode is true; the 0 here is just the starting value.
    uint32_t Node = 0;
    bool HaveNode = false;
    int Width = 0, Height = 0;
};

// Reads the stream list a(ua{sv}): the first stream's node and size.
void ReadStreams(DBusMessageIter* variant, TResults& r)
{
    // Each level's type is checked before it is entered or read, because libdbus relies on the
    // caller asking for what is there. An answer of another shape leaves HaveNode false, which
    // Open turns into an error.
    if (dbus_message_iter_get_arg_type(variant) != DBUS_TYPE_ARRAY)
        return;
    DBusMessageIter streams;
    dbus_message_iter_recurse(variant, &streams);
    // An empty list ends here too: its iterator reports the invalid type, not a struct.
    if (dbus_message_iter_get_arg_type(&streams) != DBUS_TYPE_STRUCT)
        return;
    DBusMessageIter st;
    dbus_message_iter_recurse(&streams, &st);
    if (dbus_message_iter_get_arg_type(&st) != DBUS_TYPE_UINT32)
        return;
    dbus_message_iter_get_basic(&st, &r.Node);
    // The node alone is enough for a grant; missing or odd properties after it do not take it
    // back.
    r.HaveNode = true;
    if (!dbus_message_iter_next(&st) || dbus_message_iter_get_arg_type(&st) != DBUS_TYPE_ARRAY)
        return;
    DBusMessageIter props;
    dbus_message_iter_recurse(&st, &props);
    // Past the last entry the iterator reports the invalid type, which ends the loop.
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
            // Both numbers must be int32 to be taken: (1920, 1080) gives 1920 by 1080, while a
            // second member of another type leaves the height 0.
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

// Expects an iterator already inside the a{sv} array. Keys it does not know, and known keys with
// an unexpected type, are skipped, so those fields of `r` keep what they held.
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
        // The handle is accepted as a plain string or as an object path; libdbus hands out both as
        // a char pointer.
        if (std::strcmp(key, "session_handle") == 0 && (t == DBUS_TYPE_STRING || t == DBUS_TYPE_OBJECT_PATH)) {
            dbus_message_iter_get_basic(&v, &s);
            // Copied, because the characters belong to the message, which is released soon after.
            r.SessionHandle = s;
        } else if (std::strcmp(key, "restore_token") == 0 && t == DBUS_TYPE_STRING) {
            dbus_message_iter_get_basic(&v, &s);
            r.RestoreToken = s;
        } else if (std::strcmp(key, "streams") == 0) {
            ReadStreams(&v, r);
        }
    }
}

} // namespace

// Holds one bus connection and the session made on it. The steps of Open build on each other's
// state: Connect sets FConn and FSender, CheckVersion sets FVersion and FSourceTypes,
// CreateSession sets FSession, and the later calls read them. Nothing is locked, so one thread at
// a time.
struct TScreenCastPortal::TImpl {
public:
    explicit TImpl(const TScreenCastOptions& o) : FOpt(o) {}
    ~TImpl()
    {
        // Open may have stopped at any step: without a connection there is nothing to undo, and
        // without a session only the connection is closed.
        if (FConn) {
            if (!FSession.empty()) {
                // Ends the screen cast. Waited for (briefly): the portal settles what it
                // keeps for the restore token on the way, and a push started right after
                // must find it.
                TMessage m(dbus_message_new_method_call(KPortalName, FSession.c_str(),
                                                        "org.freedesktop.portal.Session", "Close"));
                // The temporary TMessage releases the reply at once. No error is collected, so a
                // failed or late Close does not hold up the rest of the teardown.
                if (m.M)
                    TMessage(dbus_connection_send_with_reply_and_block(FConn, m.M, KCloseTimeoutMs, nullptr));
            }
            // A private connection has to be closed explicitly before its last reference is
            // dropped.
            dbus_connection_close(FConn);
            dbus_connection_unref(FConn);
        }
    }
    TImpl(const TImpl&) = delete;
    TImpl& operator=(const TImpl&) = delete;

    // The whole grant: a PipeWire connection (fd) and the node of the screen.
    bool Open(int& fd, uint32_t& node, std::string& error)
    {
        if (!Connect(error) || !CheckVersion(error) || !CreateSession(error))
            return false;
        // Loaded once, so that Load and Save below go to the same store even if another is
        // installed in between.
        IScreenCastTokenStore* tokens = GTokens.load();
        const std::string token = tokens ? tokens->Load() : std::string();
        TResults r;
        if (!SelectSources(token, error) || !StartCast(r, error))
            return false;
        // Start can succeed without a stream that ReadStreams could read.
        if (!r.HaveNode) {
            error = "The screen-cast portal granted no screen";
            return false;
        }
        node = r.Node;
        // Written only when the portal gave a token that differs from the one sent. This comes
        // before the PipeWire step, so the user's choice is kept even if that step fails.
        if (tokens && !r.RestoreToken.empty() && r.RestoreToken != token)
            tokens->Save(r.RestoreToken);
        return OpenPipeWireRemote(fd, error);
    }

private:
    bool Connect(std::string& error)
    {
        // The address is read at every push (the library's own session bus lookup reads
        // it once per process).
        std::string address;
        // An empty variable counts as unset. Without it the bus is looked for in the runtime
        // directory: /run/user/1000 gives "unix:path=/run/user/1000/bus".
        if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a)
            address = a;
        else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
            address = std::string("unix:path=") + run + "/bus";
        if (address.empty()) {
            error = "No D-Bus session bus for the screen-cast portal (DBUS_SESSION_BUS_ADDRESS is not set)";
            return false;
        }
        TDBusError err;
        // Private, so the messages popped in Request are this object's alone, and the destructor
        // may close the connection without touching other users of the bus.
        FConn = dbus_connection_open_private(address.c_str(), &err.E);
        if (!FConn) {
            error = "No D-Bus session bus for the screen-cast portal: " + err.Text();
            return false;
        }
        // Losing the bus must not end the process; Request reports it as an error instead.
        dbus_connection_set_exit_on_disconnect(FConn, false);
        // Registering gives the connection its unique name, needed just below; the bus accepts no
        // other calls before it.
        if (!dbus_bus_register(FConn, &err.E)) {
            error = "No D-Bus session bus for the screen-cast portal: " + err.Text();
            return false;
        }
        // The portal builds request paths from the unique name without its colon and with dots
        // turned into underscores: ":1.42" becomes "1_42". Request has to arrive at the same path,
        // or it would listen in the wrong place.
        std::string sender = dbus_bus_get_unique_name(FConn);
        sender.erase(0, 1);
        for (char& c : sender)
            if (c == '.')
                c = '_';
        FSender = sender;
        return true;
    }

    bool CreateSession(std::string& error)
    {
        TResults r;
        TMessage call(NewCall("CreateSession"));
        DBusMessageIter it;
        dbus_message_iter_init_append(call.M, &it);
        // The same token must go into the options and to Request, which derives the path it
        // listens on from it. The session gets a token of its own.
        const std::string token = NewToken("req");
        {
            TOptions o(&it);
            o.String("handle_token", token);
            o.String("session_handle_token", NewToken("session"));
        }
        if (!Request(call.M, token, "CreateSession", r, error))
            return false;
        if (r.SessionHandle.empty()) {
            error = "The screen-cast portal gave no session";
            return false;
        }
        // From here on the destructor closes the session at the portal.
        FSession = r.SessionHandle;
        return true;
    }

    // One monitor, the pointer as asked, kept until revoked (with the choice made before
    // when its token is given).
    bool SelectSources(const std::string& token, std::string& error)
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
            o.UInt("types", FSourceTypes);
            o.Bool("multiple", false);
            // Options go only to portal versions that know them. Version 3, for instance, gets a
            // cursor mode but neither persist_mode nor the stored token; version 1 gets no cursor
            // mode, so FOpt.Cursor has no effect there.
            if (FVersion >= 2)
                o.UInt("cursor_mode", FOpt.Cursor ? 2 : 1); // embedded in the picture : hidden
            if (FVersion >= 4) {
                o.UInt("persist_mode", 2); // until revoked
                if (!token.empty())
                    o.String("restore_token", token);
            }
        }
        // Only success or failure matters for this step.
        TResults ignored;
        return Request(call.M, req, "SelectSources", ignored, error);
    }

    // May ask the user to pick the screen: the longer wait.
    bool StartCast(TResults& r, std::string& error)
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
        // Starts blank, so a node or token found afterwards can only come from this answer.
        r = {};
        // The longer limit covers only the wait for the Response signal; the method call itself
        // still has ReplyTimeoutMs.
        return Request(call.M, req, "Start", r, error, FOpt.ChoiceTimeoutMs);
    }

    // This method answers in its own reply and not through a Request object, so it is sent
    // directly, with no handle token. The options argument is empty but still has to be appended.
    bool OpenPipeWireRemote(int& fd, std::string& error)
    {
        TMessage call(NewCall("OpenPipeWireRemote"));
        DBusMessageIter it;
        dbus_message_iter_init_append(call.M, &it);
        const char* path = FSession.c_str();
        dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &path);
        { TOptions o(&it); }
        TDBusError err;
        TMessage reply(dbus_connection_send_with_reply_and_block(FConn, call.M, FOpt.ReplyTimeoutMs, &err.E));
        if (!reply.M) {
            error = "The screen-cast portal gave no PipeWire connection: " + err.Text();
            return false;
        }
        int got = -1;
        // libdbus hands out a duplicate of the descriptor, so it stays open after the reply is
        // released and belongs to whoever receives `fd`.
        if (!dbus_message_get_args(reply.M, &err.E, DBUS_TYPE_UNIX_FD, &got, DBUS_TYPE_INVALID) || got < 0) {
            error = "The screen-cast portal gave no PipeWire connection: " + err.Text();
            return false;
        }
        fd = got;
        return true;
    }

    // The new message is the caller's to release; the callers here wrap it in a TMessage at once.
    DBusMessage* NewCall(const char* method)
    {
        return dbus_message_new_method_call(KPortalName, KPortalPath, KScreenCast, method);
    }

    // The process id and a counter shared by all objects keep tokens distinct: in process 4242 the
    // first two are "orvel_req4242_1" and "orvel_session4242_2". Request puts the token into an
    // object path, so `what` may hold only letters, digits and underscores.
    std::string NewToken(const char* what)
    {
        static std::atomic<unsigned> counter{0};
        return std::string("orvel_") + what + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    }

    // A uint32 property of the portal's screen-cast interface; 0 when absent. False with
    // the reason when the portal does not answer at all.
    bool ReadProperty(const char* prop, uint32_t& value, std::string& error)
    {
        value = 0;
        TDBusError err;
        TMessage call(
            dbus_message_new_method_call(KPortalName, KPortalPath, "org.freedesktop.DBus.Properties", "Get"));
        const char* iface = KScreenCast;
        dbus_message_append_args(call.M, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
        TMessage reply(dbus_connection_send_with_reply_and_block(FConn, call.M, FOpt.ReplyTimeoutMs, &err.E));
        // An error reply also arrives as null with `err` set, so a property the portal refuses to
        // give ends here as well.
        if (!reply.M) {
            error = err.NoReply() ? "The screen-cast portal did not answer in time"
                                  : "No screen-cast portal on this desktop: " + err.Text();
            return false;
        }
        DBusMessageIter it, v;
        // A value of another type still counts as an answer: the result is true and `value` stays
        // 0.
        if (dbus_message_iter_init(reply.M, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&it, &v);
            if (dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_UINT32)
                dbus_message_iter_get_basic(&v, &value);
        }
        return true;
    }

    bool CheckVersion(std::string& error)
    {
        if (!ReadProperty("version", FVersion, error))
            return false;
        if (FVersion == 0) {
            error = "No screen-cast portal on this desktop";
            return false;
        }
        // The teacher may share one window instead of a monitor where the portal's
        // backend offers windows; asking for a type it lacks would be refused.
        uint32_t available = 0;
        // Failing to read the source types is no reason to give up: FSourceTypes then stays at a
        // monitor only.
        std::string ignored;
        // The types are bits: 3 offers monitors and windows and makes the request 3, while 1
        // leaves it at 1. Other bits are not passed on.
        if (ReadProperty("AvailableSourceTypes", available, ignored) && (available & KSourceWindow))
            FSourceTypes = KSourceMonitor | KSourceWindow;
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
        // Narrowed to this one request's path, so answers to other requests are not asked for.
        const std::string rule = "type='signal',interface='" + std::string(KRequest) + "',member='Response',path='" +
                                 path + "'";
        TDBusError err;
        // With an error to fill in, this call waits for the bus to confirm the rule, so the rule
        // is in force before the portal hears of the request.
        dbus_bus_add_match(FConn, rule.c_str(), &err.E);
        if (err.Set()) {
            error = std::string("The screen-cast portal's ") + what + " failed: " + err.Text();
            return false;
        }
        // Removes the rule on every way out below, so rules do not pile up on the connection. No
        // error is passed, so the removal does not wait for the bus.
        struct TRemoveMatch {
            DBusConnection* C;
            std::string R;
            ~TRemoveMatch() { dbus_bus_remove_match(C, R.c_str(), nullptr); }
        } removeMatch{FConn, rule};

        // This reply only says that the request was taken; the outcome comes in the signal. A
        // signal that arrives during this wait stays queued and is popped in the loop below.
        TMessage reply(dbus_connection_send_with_reply_and_block(FConn, call, FOpt.ReplyTimeoutMs, &err.E));
        if (!reply.M) {
            error = err.NoReply() ? std::string("The screen-cast portal did not answer ") + what + " in time"
                                  : std::string("The screen-cast portal's ") + what + " failed: " + err.Text();
            return false;
        }
        // The time counts from the method's reply, so the two limits add up: Start may take up to
        // 5000 + 120000 ms with the default options.
        const int64_t deadline = NowMs() + (answerMs > 0 ? answerMs : FOpt.ReplyTimeoutMs);
        for (;;) {
            // The queue is emptied before the deadline and Cancel are looked at, so an answer that
            // is already here wins over both.
            while (DBusMessage* raw = dbus_connection_pop_message(FConn)) {
                TMessage m(raw);
                // Other traffic, such as the bus's own signals, comes through the same queue and
                // is dropped. The path is checked for null before it is compared as a string.
                if (!dbus_message_is_signal(m.M, KRequest, "Response") || !dbus_message_get_path(m.M) ||
                    path != dbus_message_get_path(m.M))
                    continue;
                DBusMessageIter args;
                // A signal whose arguments cannot be read counts as a refusal: 0 is success, 1 is
                // the user's cancel, and any other number is a refusal.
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
            if (FOpt.Cancel && FOpt.Cancel->load()) {
                error = "The screen was not opened: the push was stopped";
                return false;
            }
            // Moves bytes between the socket and the queue and returns false once the connection
            // is gone. Waiting at most 200 ms a turn is what lets the loop notice Cancel soon;
            // with 35 ms left it waits only 35.
            if (!dbus_connection_read_write(FConn, static_cast<int>(std::min<int64_t>(left, 200)))) {
                error = "The D-Bus session bus went away";
                return false;
            }
        }
    }

    // A copy, but Cancel inside it is still a pointer, so the flag must live as long as Open runs.
    const TScreenCastOptions FOpt;
    DBusConnection* FConn = nullptr;
    std::string FSender;
    // Empty until CreateSession succeeds; the destructor takes a non-empty path as a session to
    // close.
    std::string FSession;
    uint32_t FVersion = 0;
    static constexpr uint32_t KSourceMonitor = 1;
    static constexpr uint32_t KSourceWindow = 2;
    uint32_t FSourceTypes = KSourceMonitor;
};

TScreenCastPortal::TScreenCastPortal(const TScreenCastOptions& options) : F(std::make_unique<TImpl>(options)) {}
TScreenCastPortal::~TScreenCastPortal() = default;

bool TScreenCastPortal::Open(int& fd, uint32_t& node, std::string& error) { return F->Open(fd, node, error); }

// An Open that has already loaded the earlier store goes on using it, and this call does not wait
// for it.
void SetScreenCastTokenStore(IScreenCastTokenStore* store) { GTokens = store; }

} // namespace orvel
