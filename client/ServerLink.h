// The server link object: starts the version check and, when its reply arrives, stores
// what it says and makes the start-up decision.
//
// Created by: the main window in FormCreate; lives until the program ends. UI thread:
// GetVersion only starts a REST worker; the worker runs HandleResponse on the UI
// thread through the dispatcher while it waits.
#pragma once

#include <memory>
#include <string>

namespace orvel {

class THttpRequestThread;
struct TClientApp;

// What the reply's decision calls: the main window.
class IStartupHost {
public:
    virtual ~IStartupHost() = default;
    virtual void ShowUrl() = 0;
    virtual void ShowUpdatePrompt() = 0;
    virtual void StartUpdater() = 0;
};

class TServerLink {
public:
    // `app` receives the version reply; it outlives this object.
    explicit TServerLink(TClientApp& app, IStartupHost* host = nullptr);
    ~TServerLink();

    // Starts the version request in a new worker and returns at once.
    void GetVersion();

    // The reply dispatcher (UI thread).
    void HandleResponse(THttpRequestThread& worker);

private:
    TClientApp& FApp;
    IStartupHost* FHost;
    // Replies that arrive after the object is gone find this cleared and do nothing.
    std::shared_ptr<TServerLink*> FSelf;
};

} // namespace orvel
