/*
 * Starts child processes and talks to an X server through xcb so that tests can watch real
 * windows. TMiniWm claims the window manager role on one connection and answers requests on its
 * own thread, while TXQuery uses a second connection to read server state and send the messages a
 * desktop tool would send. The two meet only in the server: a message sent to the root by TXQuery
 * reaches TMiniWm as an event, and the result is read back from window properties. Because that
 * happens asynchronously, a test should poll for the result with WaitUntil.
 */
#include "tests/startup/XTestSupport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvel::test {

namespace {
// The zero argument makes the server create the atom if it does not exist yet. Each call waits for
// a reply, which the caller must free; a failed request gives a null reply and so XCB_ATOM_NONE.
xcb_atom_t InternAtom(xcb_connection_t* c, const std::string& name)
{
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr);
    xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

// Takes the first screen of the connection, so the setup must have succeeded before this is
// called.
xcb_window_t RootOf(xcb_connection_t* c)
{
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

// Asking for the focus is just a cheap request with a reply. The server handles one connection's
// requests in order, so once the reply arrives it has processed everything sent earlier on this
// connection.
void SyncConn(xcb_connection_t* c)
{
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}
} // namespace

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The condition is tested before the deadline, so even a timeout of 0 checks it once. A
        // sleep already begun is finished, so the call can overrun by about 50 ms plus the time
        // pred takes.
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// --- TProcess ---------------------------------------------------------------------

TProcess::TProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env)
{
    // The child inherits the parent's environment with changes. The map keeps one value per name,
    // so entries from env replace inherited ones.
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        // Splits at the first equals sign, so a value may itself contain more of them: A=b=c gives
        // name A and value b=c.
        const char* eq = std::strchr(*e, '=');
        if (eq)
            all[std::string(*e, size_t(eq - *e))] = eq + 1;
    }
    // Removed before env is applied, so the child does not inherit the test runner's Qt platform
    // but a test can still set one.
    all.erase("QT_QPA_PLATFORM");
    for (const auto& [k, v] : env)
        all[k] = v;
    std::vector<std::string> envStore;
    for (const auto& [k, v] : all)
        envStore.push_back(k + "=" + v);
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());

    // These arrays point into the strings of argStore and envStore. Both stores must be complete
    // before the pointers are taken and stay unchanged until execve, because growing a vector
    // would move its strings.
    std::vector<char*> argv, envp;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // All memory is prepared before the fork, so the child calls only execve and _exit, which is
    // allowed even if the parent has other threads. If fork fails, FPid is -1, and Wait and Kill
    // then do nothing.
    FPid = ::fork();
    // execve returns only on failure. _exit then ends the child without running the parent's exit
    // handlers or flushing its copied output buffers, and Wait reports 127.
    if (FPid == 0) {
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
}

TProcess::~TProcess()
{
    if (FPid > 0 && !FExit) {
        ::kill(FPid, SIGKILL);
        // SIGKILL cannot be caught, so this wait normally ends quickly; it collects the child so
        // that no zombie remains.
        Wait(30000);
    }
}

std::optional<int> TProcess::Wait(int timeoutMs)
{
    // A child can be reaped only once, so its result is kept in FExit and later calls return it
    // without asking the system again.
    if (FExit || FPid <= 0)
        return FExit;
    WaitUntil(
        [&] {
            int st = 0;
            // WNOHANG makes waitpid return 0 while the child is running, which leaves FExit empty
            // and the polling going. Exit code 3 is stored as 3, and a death by SIGKILL as 128 + 9
            // = 137.
            pid_t r = ::waitpid(FPid, &st, WNOHANG);
            if (r == FPid)
                FExit = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return FExit.has_value();
        },
        timeoutMs);
    return FExit;
}

void TProcess::Kill(int sig)
{
    // After the child has been reaped the system may give its number to another process, so no
    // signal is sent once FExit is set.
    if (FPid > 0 && !FExit)
        ::kill(FPid, sig);
}

// --- TMiniWm ----------------------------------------------------------------------

TMiniWm::TMiniWm(const std::string& display)
{
    FConn = xcb_connect(display.c_str(), nullptr);
    if (!FConn || xcb_connection_has_error(FConn))
        return;
    FRoot = RootOf(FConn);
    // Every atom used by this class must be listed here. Later lookups use operator[], which would
    // silently insert a zero atom for a name that is absent.
    for (const char* name : {"_NET_SUPPORTED", "_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST", "_NET_ACTIVE_WINDOW",
                             "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_CLOSE_WINDOW", "_NET_WM_NAME",
                             "UTF8_STRING", "WM_STATE", "WM_CHANGE_STATE", "WM_PROTOCOLS", "WM_DELETE_WINDOW"})
        FAtoms[name] = InternAtom(FConn, name);

    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // Only one client at a time may select substructure redirect on the root. The checked request
    // waits for the server's answer; if another window manager holds the role, FOk stays false and
    // no thread starts.
    auto* err = xcb_request_check(FConn, xcb_change_window_attributes_checked(FConn, FRoot, XCB_CW_EVENT_MASK, &mask));
    if (err) {
        std::free(err);
        return;
    }
    // EWMH clients recognise a running window manager by this small window: the root's property
    // names it, and the same property on the window must name the window itself.
    FCheck = xcb_generate_id(FConn);
    xcb_create_window(FConn, 0, FCheck, FRoot, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      0, nullptr);
    xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, FCheck, FAtoms["_NET_SUPPORTING_WM_CHECK"], XCB_ATOM_WINDOW, 32,
                        1, &FCheck);
    xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, FCheck, FAtoms["_NET_WM_NAME"], FAtoms["UTF8_STRING"], 8, 6,
                        "miniwm");
    xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, FRoot, FAtoms["_NET_SUPPORTING_WM_CHECK"], XCB_ATOM_WINDOW, 32,
                        1, &FCheck);
    std::vector<uint32_t> supported{FAtoms["_NET_SUPPORTED"],    FAtoms["_NET_SUPPORTING_WM_CHECK"],
                                    FAtoms["_NET_CLIENT_LIST"],  FAtoms["_NET_ACTIVE_WINDOW"],
                                    FAtoms["_NET_WM_STATE"],     FAtoms["_NET_WM_STATE_HIDDEN"],
                                    FAtoms["_NET_CLOSE_WINDOW"]};
    xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, FRoot, FAtoms["_NET_SUPPORTED"], XCB_ATOM_ATOM, 32,
                        uint32_t(supported.size()), supported.data());
    UpdateClientList();
    // Makes sure the server has the properties before Ok() can return true, so a program started
    // afterwards finds a complete window manager.
    SyncConn(FConn);
    FOk = true;
    // Started last, because from here on the thread uses FConn, FAtoms and FClients without a
    // lock. Other threads may read only the atomic counter and FOk, which no longer changes.
    FThread = std::thread([this] { Run(); });
}

TMiniWm::~TMiniWm()
{
    // The order matters: Run still uses the connection until the join returns, so disconnecting
    // comes last.
    FStop = true;
    if (FThread.joinable())
        FThread.join();
    if (FConn)
        xcb_disconnect(FConn);
}

void TMiniWm::Run()
{
    const int fd = xcb_get_file_descriptor(FConn);
    while (!FStop && !xcb_connection_has_error(FConn)) {
        // The 50 ms limit lets the loop notice FStop even when no events arrive.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 50);
        // Empties xcb's own queue, not just one event. One read may bring in several events, and
        // the descriptor would not signal again for those already read.
        while (xcb_generic_event_t* ev = xcb_poll_for_event(FConn)) {
            Handle(ev);
            std::free(ev);
        }
        // Requests made by Handle may still sit in the output buffer; without this flush they
        // could wait there while the loop polls.
        xcb_flush(FConn);
    }
}

void TMiniWm::UpdateClientList()
{
    // Replaces the whole list, which is in order of first mapping. Call it after each change to
    // FClients.
    xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, FRoot, FAtoms["_NET_CLIENT_LIST"], XCB_ATOM_WINDOW, 32,
                        uint32_t(FClients.size()), FClients.data());
}

void TMiniWm::SetState(xcb_window_t w, bool iconic)
{
    // In WM_STATE, 3 means iconic and 1 means normal; the second value names an icon window, and
    // there is none.
    const uint32_t wmState[2] = {iconic ? 3u : 1u, XCB_WINDOW_NONE};
    xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, w, FAtoms["WM_STATE"], FAtoms["WM_STATE"], 32, 2, wmState);
    // The current states are read first so that others set on the window survive. Only the hidden
    // state is changed.
    std::vector<uint32_t> states;
    auto* r = xcb_get_property_reply(
        FConn, xcb_get_property(FConn, 0, w, FAtoms["_NET_WM_STATE"], XCB_ATOM_ATOM, 0, 64), nullptr);
    if (r && r->format == 32) {
        auto* v = static_cast<uint32_t*>(xcb_get_property_value(r));
        // The length is in bytes and each atom takes four, so 8 bytes give two states.
        states.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    // Removing it first prevents a duplicate when the window is iconified twice, and it clears the
    // state when restoring.
    std::erase(states, FAtoms["_NET_WM_STATE_HIDDEN"]);
    if (iconic)
        states.push_back(FAtoms["_NET_WM_STATE_HIDDEN"]);
    xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, w, FAtoms["_NET_WM_STATE"], XCB_ATOM_ATOM, 32,
                        uint32_t(states.size()), states.data());
}

void TMiniWm::Handle(xcb_generic_event_t* ev)
{
    // The top bit marks events sent by another client with SendEvent. Client messages arrive that
    // way, so the bit is masked off before comparing.
    switch (ev->response_type & 0x7f) {
    // With redirect selected, the server does not map the window itself but passes the request
    // here, so the window stays invisible until xcb_map_window is called. A window mapped again is
    // not listed twice.
    case XCB_MAP_REQUEST: {
        auto* e = reinterpret_cast<xcb_map_request_event_t*>(ev);
        if (std::find(FClients.begin(), FClients.end(), e->window) == FClients.end()) {
            FClients.push_back(e->window);
            UpdateClientList();
        }
        SetState(e->window, false);
        xcb_map_window(FConn, e->window);
        break;
    }
    case XCB_CONFIGURE_REQUEST: {
        auto* e = reinterpret_cast<xcb_configure_request_event_t*>(ev);
        // The server reads one value per set mask bit, in ascending bit order, so these tests must
        // keep their order. A request with only width and stack mode yields two values.
        std::vector<uint32_t> values;
        const uint16_t m = e->value_mask;
        if (m & XCB_CONFIG_WINDOW_X) values.push_back(uint32_t(e->x));
        if (m & XCB_CONFIG_WINDOW_Y) values.push_back(uint32_t(e->y));
        if (m & XCB_CONFIG_WINDOW_WIDTH) values.push_back(e->width);
        if (m & XCB_CONFIG_WINDOW_HEIGHT) values.push_back(e->height);
        if (m & XCB_CONFIG_WINDOW_BORDER_WIDTH) values.push_back(e->border_width);
        if (m & XCB_CONFIG_WINDOW_SIBLING) values.push_back(e->sibling);
        if (m & XCB_CONFIG_WINDOW_STACK_MODE) values.push_back(e->stack_mode);
        xcb_configure_window(FConn, e->window, m, values.data());
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        auto* e = reinterpret_cast<xcb_destroy_notify_event_t*>(ev);
        // std::erase returns the number removed, so the list is published only when a known client
        // was destroyed.
        if (std::erase(FClients, e->window))
            UpdateClientList();
        break;
    }
    case XCB_CLIENT_MESSAGE: {
        auto* e = reinterpret_cast<xcb_client_message_event_t*>(ev);
        const xcb_window_t w = e->window;
        // 3 is the iconic state, as in SetState. The window stays in the client list while
        // unmapped, since only destruction removes it.
        if (e->type == FAtoms["WM_CHANGE_STATE"] && e->data.data32[0] == 3) {
            SetState(w, true);
            xcb_unmap_window(FConn, w);
        } else if (e->type == FAtoms["_NET_ACTIVE_WINDOW"]) {
            // Counts every activation request, even one for a window that is already active.
            ++FActivations;
            SetState(w, false);
            // Mapping must come before the focus request, because X refuses focus for a window
            // that is not viewable.
            xcb_map_window(FConn, w);
            const uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb_configure_window(FConn, w, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            xcb_set_input_focus(FConn, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
            xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, FRoot, FAtoms["_NET_ACTIVE_WINDOW"], XCB_ATOM_WINDOW, 32,
                                1, &w);
        } else if (e->type == FAtoms["_NET_CLOSE_WINDOW"]) {
            // Closing is only a request: the client receives WM_DELETE_WINDOW and decides itself.
            // With an empty event mask the event goes to the client that created the window.
            xcb_client_message_event_t del{};
            del.response_type = XCB_CLIENT_MESSAGE;
            del.format = 32;
            del.window = w;
            del.type = FAtoms["WM_PROTOCOLS"];
            del.data.data32[0] = FAtoms["WM_DELETE_WINDOW"];
            del.data.data32[1] = XCB_CURRENT_TIME;
            xcb_send_event(FConn, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&del));
        }
        break;
    }
    default:
        break;
    }
}

// --- TXQuery ----------------------------------------------------------------------

TXQuery::TXQuery(const std::string& display)
{
    FConn = xcb_connect(display.c_str(), nullptr);
    if (FConn && !xcb_connection_has_error(FConn))
        FRoot = RootOf(FConn);
}

TXQuery::~TXQuery()
{
    if (FConn)
        xcb_disconnect(FConn);
}

xcb_atom_t TXQuery::Atom(const std::string& name) { return InternAtom(FConn, name); }

bool TXQuery::Viewable(xcb_window_t w)
{
    auto* r = xcb_get_window_attributes_reply(FConn, xcb_get_window_attributes(FConn, w), nullptr);
    // Viewable means that the window and all its ancestors are mapped, not that it is uncovered;
    // StackIndex helps with the latter. A missing window gives no reply and so false.
    const bool v = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(r);
    return v;
}

int TXQuery::StackIndex(xcb_window_t w)
{
    auto* r = xcb_query_tree_reply(FConn, xcb_query_tree(FConn, FRoot), nullptr);
    int index = -1;
    if (r) {
        // The server lists children from bottom to top, so a larger index is nearer the top. Only
        // direct children of the root are found.
        auto* c = xcb_query_tree_children(r);
        for (int i = 0; i < xcb_query_tree_children_length(r); ++i)
            if (c[i] == w)
                index = i;
    }
    std::free(r);
    return index;
}

xcb_window_t TXQuery::Focus()
{
    auto* r = xcb_get_input_focus_reply(FConn, xcb_get_input_focus(FConn), nullptr);
    xcb_window_t w = r ? r->focus : xcb_window_t(XCB_WINDOW_NONE);
    std::free(r);
    return w;
}

std::vector<uint32_t> TXQuery::Cardinals(xcb_window_t w, const std::string& prop, xcb_atom_t type)
{
    std::vector<uint32_t> out;
    auto* r = xcb_get_property_reply(FConn, xcb_get_property(FConn, 0, w, Atom(prop), type, 0, 1024), nullptr);
    // A missing property or one of another type gives an empty result. At most 1024 values are
    // read.
    if (r && r->format == 32) {
        auto* v = static_cast<uint32_t*>(xcb_get_property_value(r));
        out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
}

xcb_window_t TXQuery::ActiveWindow()
{
    auto v = Cardinals(FRoot, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    return v.empty() ? xcb_window_t(XCB_WINDOW_NONE) : v[0];
}

xcb_window_t TXQuery::CreateCover(int width, int height)
{
    const xcb_window_t w = xcb_generate_id(FConn);
    // Values must follow the order of their mask bits, background before override-redirect. The
    // latter makes the server map the window without asking the window manager.
    const uint32_t values[2] = {0x00FF00FF, 1}; // background, override-redirect
    xcb_create_window(FConn, XCB_COPY_FROM_PARENT, w, FRoot, 0, 0, uint16_t(width), uint16_t(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(FConn, w);
    Sync();
    return w;
}

void TXQuery::SendToRoot(xcb_window_t w, const std::string& type, std::vector<uint32_t> data)
{
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = Atom(type);
    // A client message carries exactly five 32-bit values; shorter data is padded with zeros and
    // longer data is cut, so the 20-byte copy stays in range.
    data.resize(5);
    std::memcpy(ev.data.data32, data.data(), sizeof(ev.data.data32));
    // The event goes to clients that selected these masks on the root, which is how TMiniWm
    // receives it. Sync confirms that the server has processed the send, not that the window
    // manager has acted.
    xcb_send_event(FConn, 0, FRoot, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    Sync();
}

void TXQuery::SetTitle(xcb_window_t w, const std::string& title)
{
    xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, w, Atom("_NET_WM_NAME"), Atom("UTF8_STRING"), 8,
                        uint32_t(title.size()), title.data());
    xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, uint32_t(title.size()),
                        title.data());
    Sync();
}

void TXQuery::SetProperty(xcb_window_t w, const std::string& prop, xcb_atom_t type, std::vector<uint32_t> values)
{
    xcb_change_property(FConn, XCB_PROP_MODE_REPLACE, w, Atom(prop), type, 32, uint32_t(values.size()),
                        values.data());
    Sync();
}

void TXQuery::Unmap(xcb_window_t w)
{
    xcb_unmap_window(FConn, w);
    Sync();
}

void TXQuery::Sync() { SyncConn(FConn); }

} // namespace orvel::test
