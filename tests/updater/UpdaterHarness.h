// Drives a TUpdateSession as the updater window would: a hand-pumped UI thread (the
// test's own), a fake view that records what the window would show, and a recording
// launcher in place of process starts.
#pragma once

#include "core/update/UpdateSession.h"
#include "platform/base/Dispatcher.h"
#include "platform/base/Launcher.h"

#include <functional>
#include <string>
#include <vector>

namespace orvel::updtest {

class TFakeView final : public IUpdateView {
public:
    // "S:<text>" for a status, "P:<n>" for a bar position, "close" for a close.
    std::vector<std::string> Events;
    TUpdateSession* Session = nullptr;
    bool Closed = false;

    void ShowStatus(const std::string& text) override { Events.push_back("S:" + text); }
    void SetProgress(int position) override { Events.push_back("P:" + std::to_string(position)); }
    void CloseWindow() override
    {
        Events.push_back("close");
        if (Closed)
            return;
        Closed = true;
        if (Session)
            Session->FormClose();
    }

    std::vector<std::string> Statuses() const
    {
        std::vector<std::string> out;
        for (const auto& e : Events)
            if (e.rfind("S:", 0) == 0)
                out.push_back(e.substr(2));
        return out;
    }
    std::vector<int> Positions() const
    {
        std::vector<int> out;
        for (const auto& e : Events)
            if (e.rfind("P:", 0) == 0)
                out.push_back(std::stoi(e.substr(2)));
        return out;
    }
};

struct THarness {
    TManualDispatcher Dispatcher;
    TScopedUiDispatcher UseDispatcher{Dispatcher};
    TRecordingLauncher Launches;
    TScopedLauncher UseLauncher{Launches};
    TFakeView View;

    // Runs the worker to its end, pumping the UI thread; `onPump` runs after each pump
    // (a test may close the window from there). False when it did not end in time.
    bool RunToEnd(TUpdateSession& session, const std::function<void()>& onPump = {}, int timeoutMs = 60000)
    {
        session.FormShow();
        return Dispatcher.PumpUntil(
            [&] {
                if (onPump)
                    onPump();
                return session.WorkerFinished();
            },
            timeoutMs);
    }
};

} // namespace orvel::updtest
