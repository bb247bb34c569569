/*
 * Runs the desk check from start to finish: it parses the arguments, reads the settings into one
 * context, prepares Qt so that an unreachable display does not end the program, runs the sections
 * and prints the report as text or JSON. The sections run one after another on the calling thread,
 * except the service probe, which starts first on its own thread and is collected in its place.
 * The application object and the UI dispatcher must exist before the sections that need them, so
 * the order of the setup steps matters. The report's exit code becomes the program's.
 */
#include "client/check/DeskCheck.h"
#include "client/ClientApp.h"
#include "client/ShellSettings.h"
#include "client/check/CheckSections.h"
#include "platform/base/DebugLogFile.h"
#include "platform/base/DebugOut.h"
#include "platform/base/DesktopSession.h"
#include "platform/base/Dispatcher.h"
#include "platform/base/IniFile.h"
#include "platform/base/Paths.h"
#include "platform/base/RecordingFolder.h"
#include "platform/encoder/DisplayControllers.h"
#include "platform/net/HttpClient.h"

extern "C" {
#include <libavutil/log.h>
}

#include <QCoreApplication>
#include <QGuiApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>

namespace orvel {

namespace {

// Reads ver.ini from the program folder and Win.ini from the user's data folder; a missing key
// gives the default passed with it, so an empty saved device means none was saved.
TCheckContext ReadContext()
{
    TCheckContext c;
    c.AppPath = ExecutableDir();
    c.UserDataPath = UserDataHome() + UserDataFolderName + "/";
    const TIniFile ver(c.AppPath + "ver.ini");
    c.RestBaseUrl = ver.ReadString("Setting", "RestIP", DefaultRestBaseUrl);
    c.ExtraCAFile = ReadCAFileSetting(c.AppPath);
    const TIniFile win(c.UserDataPath + "Win.ini");
    c.SavedVideoDevice = win.ReadString("Setting", "VideoDevice", "");
    c.SavedAudioDevice = win.ReadString("Setting", "AudioDevice", "");
    c.SavedVideoDevicePath = win.ReadString("Setting", "VideoDevicePath", "");
    c.SavedAudioDevicePath = win.ReadString("Setting", "AudioDevicePath", "");
    c.RecordingFolder = RecordingFolder();
    c.RecordPush = ReadRecordPush(c.UserDataPath);
    return c;
}

std::string ProgramName(const TCheckContext& c)
{
    return ExecutableName() + " " + TIniFile(c.AppPath + "ver.ini").ReadString("Version", "ver", DefaultClientVersion);
}

} // namespace

int RunDeskCheck(int argc, char** argv)
{
    std::string error;
    const auto options = ParseCheckArguments(argc, argv, error);
    // Bad arguments end here with code 2, before anything is probed or Qt is started; the message
    // goes to stderr, so stdout stays empty for a caller that expects JSON.
    if (!options) {
        std::fprintf(stderr, "OrvelTeacher: %s\n%s", error.c_str(), CheckUsage());
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    OutputDebug("Desk check: started");
    // The reasons go into the report; FFmpeg's own words about the encoders it could not
    // open would only bury it.
    av_log_set_level(AV_LOG_FATAL);

    // The probe's thread reads this by reference. It is const and declared before the future,
    // whose destructor waits for the thread, so it outlives the probe even on an early exit.
    const TCheckContext context = ReadContext();
    // The service is probed while the rest runs: it mostly waits for the network.
    auto service = std::async(std::launch::async, [&context] { return CheckService(context); });

    OutputDebug(PrepareWindowPlatform());
    // Where the display cannot be reached Qt would end the program: the check goes on
    // without it, and the session section says so.
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    // A variable that is set but empty counts as not set.
    std::string platforms = chosen && *chosen ? chosen : "";
    if (platforms.empty())
        platforms = CurrentDesktopSession() == TDesktopSession::Wayland ? "wayland" : "xcb";
    // Qt tries the listed platforms in turn, so "wayland" becomes "wayland;offscreen" and falls
    // back to drawing nowhere. A choice that already names offscreen is left as it is.
    if (platforms.find("offscreen") == std::string::npos)
        ::setenv("QT_QPA_PLATFORM", (platforms + ";offscreen").c_str(), 1);
    // Qt wants this attribute set before the application object exists, and that object reads
    // QT_QPA_PLATFORM while it is constructed, so both steps come first.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QGuiApplication app(argc, argv);
    // The camera's and the encoder's events come to this thread, which pumps them.
    TManualDispatcher dispatcher;
    TScopedUiDispatcher useDispatcher(dispatcher);

    TCheckReport report;
    report.Program = ProgramName(context);
    report.DebugLog = DebugLogFilePath();
    TSysfsDisplayControllers controllers;
    report.Sections.push_back(CheckDesktop());
    report.Sections.push_back(CheckBrowser());
    report.Sections.push_back(CheckCameras(context));
    report.Sections.push_back(CheckMicrophones(context));
    report.Sections.push_back(CheckEncoders(controllers));
    // Waits for the probe if it is still running. Collecting it here keeps the report's order
    // fixed however long the network took.
    report.Sections.push_back(service.get());
    report.Sections.push_back(CheckFolder(context));
    report.Sections.push_back(CheckRecording(context));
    if (!options->PushUrl.empty())
        report.Sections.push_back(CheckPush(context, options->PushUrl));
    // Wall time of the whole run; since the probe overlaps other sections, their times can add up
    // to more than this.
    report.DurationMs = MsSince(start);

    if (options->Json)
        std::cout << report.Json().dump(2) << std::endl;
    else
        std::cout << report.Text() << std::flush;
    OutputDebug("Desk check: done in " + std::to_string(report.DurationMs) + " ms, exit code " +
                std::to_string(report.ExitCode()));
    return report.ExitCode();
}

} // namespace orvel
