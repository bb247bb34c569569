// Helpers for tests that run real programs on a private X server: the server itself,
// child processes with their own environment, a tiny EWMH window manager and a few
// direct queries of the server's state.
#pragma once

#include "tests/support/TestSupport.h"

#include <xcb/xcb.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvel::test {

// A child process; killed (SIGKILL) and reaped by the destructor if still running.
class TProcess {
public:
    TProcess(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env);
    ~TProcess();
    TProcess(const TProcess&) = delete;
    TProcess& operator=(const TProcess&) = delete;
    int Pid() const { return FPid; }
    // Exit code, or none when it has not ended within timeoutMs. A death by signal
    // gives 128 + signal.
    std::optional<int> Wait(int timeoutMs);
    void Kill(int sig);

private:
    int FPid = -1;
    std::optional<int> FExit;
};

// A minimal window manager on its own connection and thread: maps clients, keeps
// _NET_CLIENT_LIST, iconifies on WM_CHANGE_STATE, restores, raises and focuses on
// _NET_ACTIVE_WINDOW, forwards configure requests.
class TMiniWm {
public:
    explicit TMiniWm(const std::string& display);
    ~TMiniWm();
    TMiniWm(const TMiniWm&) = delete;
    TMiniWm& operator=(const TMiniWm&) = delete;
    bool Ok() const { return FOk; }
    int Activations() const { return FActivations.load(); }

private:
    void Run();
    void Handle(xcb_generic_event_t* ev);
    void UpdateClientList();
    void SetState(xcb_window_t w, bool iconic);

    xcb_connection_t* FConn = nullptr;
    xcb_window_t FRoot = 0;
    xcb_window_t FCheck = 0;
    std::vector<xcb_window_t> FClients;
    std::map<std::string, xcb_atom_t> FAtoms;
    std::atomic<bool> FStop{false};
    std::atomic<int> FActivations{0};
    bool FOk = false;
    std::thread FThread;
};

// Direct questions to the server at $DISPLAY.
class TXQuery {
public:
    explicit TXQuery(const std::string& display);
    ~TXQuery();
    TXQuery(const TXQuery&) = delete;
    TXQuery& operator=(const TXQuery&) = delete;
    xcb_connection_t* Conn() const { return FConn; }
    xcb_window_t Root() const { return FRoot; }
    xcb_atom_t Atom(const std::string& name);

    bool Viewable(xcb_window_t w);
    // Position in the root's stacking order (higher is above); -1 when not a child.
    int StackIndex(xcb_window_t w);
    xcb_window_t Focus();
    xcb_window_t ActiveWindow(); // the root's _NET_ACTIVE_WINDOW
    std::vector<uint32_t> Cardinals(xcb_window_t w, const std::string& prop, xcb_atom_t type);
    // A plain mapped window above everything at 0,0 (no window manager involvement).
    xcb_window_t CreateCover(int width, int height);
    void SendToRoot(xcb_window_t w, const std::string& type, std::vector<uint32_t> data);
    void SetProperty(xcb_window_t w, const std::string& prop, xcb_atom_t type, std::vector<uint32_t> values);
    // _NET_WM_NAME and WM_NAME, UTF-8.
    void SetTitle(xcb_window_t w, const std::string& title);
    void Unmap(xcb_window_t w);
    void Sync();

private:
    xcb_connection_t* FConn = nullptr;
    xcb_window_t FRoot = 0;
};

// Polls pred every 50 ms until it holds or timeoutMs passes.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs);

} // namespace orvel::test
