// The desktop notice goes to the freedesktop notification service on the session bus: a
// private bus of the test's own (dbus-daemon), its traffic watched with dbus-monitor.
// Without a bus nothing is sent and the caller hears so.
#include "client/DesktopNotice.h"

#include "tests/support/TestSupport.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace orvel;
using namespace orvel::test;

namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits up to ms for pred, letting the application's events run.
bool Until(const std::function<bool()>& pred, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

int GArgc = 1;
char GName[] = "desktop_notice_tests";
char* GArgv[] = {GName, nullptr};

} // namespace

TEST(DesktopNotice, GoesToTheNotificationServiceOfTheSessionBus)
{
    TTempDir dir;
    const std::string socket = dir.File("bus");
    TChild bus;
    ASSERT_TRUE(bus.Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket},
                          dir.File("bus.log")));
    ASSERT_TRUE(Until([&] { return std::filesystem::exists(socket); }, 10000)) << ReadAll(dir.File("bus.log"));
    const std::string address = "unix:path=" + socket;
    TChild monitor;
    const std::string watched = dir.File("monitor.log");
    ASSERT_TRUE(monitor.Spawn({"dbus-monitor", "--address", address, "interface='org.freedesktop.Notifications'"},
                              watched));
    // The monitor is in place once it has said hello to the bus.
    ASSERT_TRUE(Until([&] { return ReadAll(watched).find("NameAcquired") != std::string::npos ||
                                   ReadAll(watched).find("NameLost") != std::string::npos; },
                      10000))
        << ReadAll(watched);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    QCoreApplication app(GArgc, GArgv);

    EXPECT_TRUE(ShowDesktopNotice(QStringLiteral("录制已保存"), QStringLiteral("/home/t/Videos/Orvel/2027-01-04 15-30-12.mkv")));
    ASSERT_TRUE(Until([&] { return ReadAll(watched).find("2027-01-04 15-30-12.mkv") != std::string::npos; }, 10000))
        << ReadAll(watched);
    const std::string seen = ReadAll(watched);
    EXPECT_NE(seen.find("member=Notify"), std::string::npos) << seen;
    EXPECT_NE(seen.find("录制已保存"), std::string::npos) << seen;
    EXPECT_NE(seen.find("OrvelTeacher"), std::string::npos) << seen;
}

TEST(DesktopNotice, WithoutASessionBusNothingIsSent)
{
    TTempDir dir;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.File("no-bus")).c_str(), 1);
    QCoreApplication app(GArgc, GArgv);
    EXPECT_FALSE(ShowDesktopNotice(QStringLiteral("录制已保存"), QStringLiteral("/tmp/x.mkv")));
}
