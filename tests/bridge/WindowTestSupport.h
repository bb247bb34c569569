// Shared pieces of the window tests: one QApplication per process (made only when a test
// runs, so listing the tests needs no display), the Qt UI dispatcher, a private user
// environment per test and virtual capture devices.
#pragma once

#include "platform/base/Dispatcher.h"
#include "platform/capture/SimCapture.h"
#include "platform/ui/QtDispatcher.h"
#include "tests/support/SimDevices.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace orvel::test {

inline QApplication& WindowTestApp()
{
    static QApplication* app = [] {
        if (::geteuid() == 0)
            ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        static int argc = 1;
        static char name[] = "bridge_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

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

class TWindowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        WindowTestApp();
        FUi = std::make_unique<TQtDispatcher>();
        FUseUi = std::make_unique<TScopedUiDispatcher>(*FUi);
        FUser = std::make_unique<TUserEnvironment>("orvel-bridge");
        FUser->Apply();
    }

    void TearDown() override
    {
        Settle();
        FUseSim.reset();
        Settle();
        FUseUi.reset();
        FUi.reset();
        FUser.reset();
    }

    void UseDevices(const std::string& text)
    {
        Sim = SimDevices(text);
        FUseSim = std::make_unique<TScopedCaptureBackend>(Sim);
    }

    std::string UserData() const { return FUser->UserData(); }

    std::unique_ptr<TUserEnvironment> FUser;
    std::shared_ptr<TSimCaptureBackend> Sim;
    std::unique_ptr<TScopedCaptureBackend> FUseSim;
    std::unique_ptr<TQtDispatcher> FUi;
    std::unique_ptr<TScopedUiDispatcher> FUseUi;
};

} // namespace orvel::test
