// One QApplication for a whole Qt test program, made when the first test needs it (so
// listing the tests needs no display) and destroyed after the last test, before the
// program's static objects go: the browser engine shuts down there, while everything it
// may still touch is alive. A program that simply ends with the application alive tears
// the engine's threads down in the middle of the exit handlers.
//
// Each test gets private home, data, runtime, cache and config folders (the browser profile, Win.ini and
// the single-instance lock live there). They are removed only after the application is
// gone, as the browser writes its profile until it shuts down.
#pragma once

#include "tests/support/TestSupport.h"
#ifdef ORVEL_HAS_BROWSER_DRAWING
#include "platform/ui/BrowserDrawing.h"
#endif

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace orvel::test {

namespace qtapp_detail {

inline QApplication*& Instance()
{
    static QApplication* app = nullptr;
    return app;
}

inline std::vector<std::unique_ptr<TUserEnvironment>>& Users()
{
    static std::vector<std::unique_ptr<TUserEnvironment>> users;
    return users;
}

class TEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (QApplication* app = Instance()) {
            // Windows closed by the last test are deleted now, with the application.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents();
            delete app;
            Instance() = nullptr;
        }
        Users().clear();
    }
};

inline ::testing::Environment* const GEnvironment = ::testing::AddGlobalTestEnvironment(new TEnvironment);

} // namespace qtapp_detail

// A private user environment for the running test (home, data, runtime, cache and config
// folders), applied to this process and kept until the application has gone.
inline const TUserEnvironment& NewTestUser(const char* prefix)
{
    auto& users = qtapp_detail::Users();
    users.push_back(std::make_unique<TUserEnvironment>(prefix));
    users.back()->Apply();
    return *users.back();
}

// The program's application; `chromiumFlags` (if any) go to the browser engine, which
// reads them once, at its start.
inline QApplication& TestApp(const char* programName, const char* chromiumFlags = nullptr)
{
    QApplication*& app = qtapp_detail::Instance();
    if (!app) {
        if (::geteuid() == 0)
            ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
        if (chromiumFlags)
            ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", chromiumFlags, 1);
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        static int argc = 1;
        static std::string name = programName;
        static char* argv[] = {name.data(), nullptr};
        app = new QApplication(argc, argv);
#ifdef ORVEL_HAS_BROWSER_DRAWING
        ChooseBrowserDrawing(); // as the client does
#endif
    }
    return *app;
}

} // namespace orvel::test
