// Shared pieces of the window tests: the test program's QApplication, the Qt UI
// dispatcher, a private user environment per test and virtual capture devices.
#pragma once

#include "platform/base/Dispatcher.h"
#include "platform/capture/SimCapture.h"
#include "platform/ui/QtDispatcher.h"
#include "tests/support/QtTestApp.h"
#include "tests/support/SimDevices.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <unistd.h>

namespace orvel::test {

inline QApplication& WindowTestApp() { return TestApp("bridge_tests"); }

// Lets closes, deferred deletes and queued calls run.
inline void Settle()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// Generous: only a hang fails.
constexpr int Slow = 30000;

// The virtual devices of the main window's tests: the test camera (YUY2 1280x720 at
// 15 fps) and the given microphones.
inline std::string TestDevices(std::initializer_list<const char*> microphones)
{
    std::string text = "[camera]\nname = Orvel Test Camera\nformat = YUY2 1280x720 15\n";
    for (const char* name : microphones)
        text += std::string("[microphone]\nname = ") + name + "\n";
    return text;
}

class TWindowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        FUser = &NewTestUser("orvel-bridge");
        WindowTestApp();
        FUi = std::make_unique<TQtDispatcher>();
        FUseUi = std::make_unique<TScopedUiDispatcher>(*FUi);
    }

    void TearDown() override
    {
        Settle();
        FUseSim.reset();
        Settle();
        FUseUi.reset();
        FUi.reset();
    }

    void UseDevices(const std::string& text)
    {
        Sim = SimDevices(text);
        FUseSim = std::make_unique<TScopedCaptureBackend>(Sim);
    }

    std::string UserData() const { return FUser->UserData(); }

    const TUserEnvironment* FUser = nullptr; // kept until the application has gone
    std::shared_ptr<TSimCaptureBackend> Sim;
    std::unique_ptr<TScopedCaptureBackend> FUseSim;
    std::unique_ptr<TQtDispatcher> FUi;
    std::unique_ptr<TScopedUiDispatcher> FUseUi;
};

} // namespace orvel::test
