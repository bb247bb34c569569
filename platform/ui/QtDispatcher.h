// The UI-thread dispatcher of the Qt programs: queued calls go through the Qt event
// loop of the thread that created the dispatcher (the GUI thread).
//
// Created by: main() after QApplication, installed with SetUiDispatcher, destroyed
// after the event loop ends. Queue and Synchronize may be called from any thread.
#pragma once

#include "platform/base/Dispatcher.h"

#include <QObject>

namespace orvel {

class TQtDispatcher final : public IUiDispatcher {
public:
    TQtDispatcher();
    ~TQtDispatcher() override;

    void Queue(std::function<void()> fn) override;
    void Synchronize(std::function<void()> fn) override;
    void ProcessPending(int maxMs) override;
    bool IsUiThread() const override;

private:
    QObject* FContext; // lives on the GUI thread; queued calls run in its context
};

} // namespace orvel
