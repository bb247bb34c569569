// One QApplication for a whole Qt test program, made when the first test needs it (so
// listing the tests needs no display) and destroyed after the last test, before the
// program's static objects go: the browser engine shuts down there, while everything it
// may still touch is alive. A program that simply ends with the application alive tears
// the engine's threads down in the middle of the exit handlers.
//
// Each test gets private home, data and runtime folders (the browser profile, Win.ini and
// the single-instance lock live there). They are removed only after the application is
// gone, as the browser writes its profile until it shuts down.
#pragma once

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace orvel::test {

namespace qtapp_detail {

inline QApplication*& Instance()
{
    static QApplication* app = nullptr;
    return app;
}

inline std::vector<std::filesystem::path>& Roots()
{
    static std::vector<std::filesystem::path> roots;
    return roots;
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
        std::error_code ec;
        for (const auto& root : Roots())
            std::filesystem::remove_all(root, ec);
        Roots().clear();
    }
};

inline ::testing::Environment* const GEnvironment = ::testing::AddGlobalTestEnvironment(new TEnvironment);

} // namespace qtapp_detail

// Makes the test's private folders and points HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR
// at them. Returns the test's root folder.
inline std::filesystem::path MakeTestUserFolders(const char* prefix)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
    std::filesystem::path root = ::mkdtemp(tmpl.data());
    qtapp_detail::Roots().push_back(root);
    for (const char* d : {"home", "data", "run"})
        std::filesystem::create_directories(root / d);
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    return root;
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
    }
    return *app;
}

} // namespace orvel::test
