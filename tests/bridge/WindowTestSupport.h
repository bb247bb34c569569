// Shared pieces of the window tests: one QApplication per process (made only when a test
// runs, so listing the tests needs no display), the Qt UI dispatcher, a private user
// environment per test and virtual capture devices.
#pragma once

#include "platform/base/Dispatcher.h"
#include "platform/capture/SimCapture.h"
#include "platform/ui/QtDispatcher.h"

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
        char tmpl[] = "/tmp/orvel_bridge_XXXXXX";
        FRoot = ::mkdtemp(tmpl);
        for (const char* d : {"home", "data", "run"})
            std::filesystem::create_directories(FRoot / d);
        std::filesystem::permissions(FRoot / "run", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        ::setenv("HOME", (FRoot / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (FRoot / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (FRoot / "run").c_str(), 1);
    }

    void TearDown() override
    {
        Settle();
        FUseSim.reset();
        Settle();
        FUseUi.reset();
        FUi.reset();
        std::error_code ec;
        std::filesystem::remove_all(FRoot, ec);
    }

    void UseDevices(const std::string& text)
    {
        std::string err;
        Sim = TSimCaptureBackend::FromText(text, err);
        ASSERT_TRUE(Sim) << err;
        FUseSim = std::make_unique<TScopedCaptureBackend>(Sim);
    }

    std::string UserData() const { return (FRoot / "data" / "OrvelTeacher").string() + "/"; }

    std::filesystem::path FRoot;
    std::shared_ptr<TSimCaptureBackend> Sim;
    std::unique_ptr<TScopedCaptureBackend> FUseSim;
    std::unique_ptr<TQtDispatcher> FUi;
    std::unique_ptr<TScopedUiDispatcher> FUseUi;
};

} // namespace orvel::test
