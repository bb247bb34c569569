// The session section (X11 or Wayland, XWayland, the screens and the screen-cast portal)
// and the browser section (the engine, its version, how it will draw). Qt: they need the
// application object.
#include "client/check/CheckSections.h"
#include "platform/base/DesktopSession.h"
#include "platform/ui/BrowserDrawing.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QScreen>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

#include <chrono>
#include <cstdlib>

namespace orvel {

namespace {

using TClock = std::chrono::steady_clock;


// getenv returns null for a variable that is not set, and a std::string must not be built from
// null. Unset and set-but-empty therefore both come back as "", which is what the XWayland test in
// CheckDesktop relies on.
std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A property of the portal's ScreenCast interface; an invalid variant with `error` set
// when the portal does not answer within the time.
QVariant PortalProperty(const QString& name, std::string& error)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        error = "no session bus: " + bus.lastError().message().toStdString();
        return {};
    }
    // Properties.Get takes two strings in this order, the interface and then the property, and
    // answers with a single variant.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.portal.ScreenCast") << name;
    // Blocks the calling thread for up to 3000 ms. A timeout comes back as an error message rather
    // than a reply, so the type test below covers it too.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        // A reply without arguments carries no error text, so the fallback keeps the item's reason
        // from being empty.
        error = reply.errorMessage().toStdString();
        if (error.empty())
            error = "no answer";
        return {};
    }
    // The value arrives wrapped in a QDBusVariant. It is unwrapped here so that callers can use
    // isValid() and toUInt() on it directly.
    return reply.arguments().front().value<QDBusVariant>().variant();
}

// Asks for the version first, as the probe: when that fails the second property is not requested,
// so a silent portal costs one 3-second wait instead of two. `needed` goes unchanged into
// whichever item is added.
void AddPortal(TCheckSection& s, bool needed)
{
    std::string error;
    const QVariant version = PortalProperty(QStringLiteral("version"), error);
    if (!version.isValid()) {
        s.Add({"screen-cast portal", TCheckStatus::Fail, needed, "does not answer", error,
               "install xdg-desktop-portal and the desktop's own portal (xdg-desktop-portal-gnome, -kde or -wlr)",
               {{"answers", false}}});
        return;
    }
    const QVariant types = PortalProperty(QStringLiteral("AvailableSourceTypes"), error);
    // An invalid variant converts to 0, so a failed second query reads as no source types and ends
    // in the Fail branch below.
    const uint bits = types.toUInt();
    std::string what;
    // The source types are bit flags: 1 monitor, 2 window, 4 virtual. The comma is added only when
    // something stands before it, so 3 gives "monitor, window" and 6 gives "window, virtual".
    if (bits & 1)
        what += "monitor";
    if (bits & 2)
        what += what.empty() ? "window" : ", window";
    if (bits & 4)
        what += what.empty() ? "virtual" : ", virtual";
    TCheckItem& item = s.Add({"screen-cast portal", TCheckStatus::Ok, needed,
                              "version " + std::to_string(version.toUInt()) + ", sources: " + (what.empty() ? "none" : what),
                              "", "", {{"answers", true}, {"version", version.toUInt()}, {"source_types", bits}}});
    // Capturing a screen needs the monitor bit. A portal that answers with 2 is listed as
    // "sources: window" and still fails.
    if (!(bits & 1)) {
        item.Status = TCheckStatus::Fail;
        item.Reason = "the portal offers no monitor to capture";
        item.Action = "install the desktop's own portal backend";
    }
}

} // namespace

// Needs a live QGuiApplication for the screen queries. A failed step does not end the section:
// without a session the screens are still examined, so one run reports everything it can.
TCheckSection CheckDesktop()
{
    const auto start = TClock::now();
    TCheckSection s{"session", "Desktop session", {}, 0};
    const TDesktopSession session = CurrentDesktopSession();
    const bool wayland = session == TDesktopSession::Wayland;
    TCheckItem& kind = s.Add({"session", TCheckStatus::Ok, true, DesktopSessionName(session), "", "",
                              {{"type", DesktopSessionName(session)},
                               {"display", Env("DISPLAY")},
                               {"wayland_display", Env("WAYLAND_DISPLAY")}}});
    // The item was added as Ok and is corrected through the reference, before anything else is
    // added to the section.
    if (session == TDesktopSession::None) {
        kind.Status = TCheckStatus::Fail;
        kind.Value = "no graphical session (neither DISPLAY nor WAYLAND_DISPLAY)";
        kind.Reason = "the client's windows and the screen push need a desktop";
        kind.Action = "run the check from a terminal inside the desktop session";
    }
    if (wayland) {
        // Judged by the variable alone: under Wayland a DISPLAY value means an X server is offered
        // to clients. No connection is tried.
        const bool xwayland = !Env("DISPLAY").empty();
        s.Add({"XWayland", xwayland ? TCheckStatus::Ok : TCheckStatus::Fail, true,
               xwayland ? "present (DISPLAY " + Env("DISPLAY") + ")" : "missing",
               xwayland ? "" : "the client's windows go through XWayland",
               xwayland ? "" : "install xwayland and log in again", {{"present", xwayland}}});
    }

    const auto screens = QGuiApplication::screens();
    // Qt's offscreen platform presents a made-up screen, so a non-empty list alone does not prove
    // that a display was reached.
    if (QGuiApplication::platformName() == QLatin1String("offscreen") || screens.isEmpty()) {
        s.Add({"screens", TCheckStatus::Fail, true, "none", "the display cannot be reached",
               "run the check from a terminal inside the desktop session, as the user logged in there",
               {{"count", 0}}});
    } else {
        const QScreen* primary = QGuiApplication::primaryScreen();
        for (const QScreen* sc : screens) {
            const QRect g = sc->geometry();
            // geometry() is in device-independent pixels. Multiplying by the ratio gives the
            // physical size: 1280x720 at a ratio of 1.5 is reported as 1920x1080. The position is
            // left as Qt gives it.
            const QSize px = g.size() * sc->devicePixelRatio();
            // Adding 0.5 before the cast rounds the rate to the nearest whole number: 59.94
            // becomes 60.44 and is cut to 60.
            const std::string value = sc->name().toStdString() + ": " + std::to_string(px.width()) + "x" +
                                      std::to_string(px.height()) + " at " + std::to_string(g.x()) + "," +
                                      std::to_string(g.y()) + (sc == primary ? " (primary)" : "") + ", " +
                                      std::to_string(static_cast<int>(sc->refreshRate() + 0.5)) + " Hz";
            s.Add({"screen", TCheckStatus::Ok, false, value, "", "",
                   {{"name", sc->name().toStdString()},
                    {"width", px.width()},
                    {"height", px.height()},
                    {"x", g.x()},
                    {"y", g.y()},
                    {"scale", sc->devicePixelRatio()},
                    {"primary", sc == primary}}});
        }
    }
    // With no session neither branch runs, since the failed session item already tells the cause.
    if (wayland)
        AddPortal(s, true);
    else if (session == TDesktopSession::X11)
        s.Add({"screen capture", TCheckStatus::Ok, false, "X11: the screen is read directly (no portal needed)", "", "",
               {}});
    s.DurationMs = MsSince(start);
    return s;
}

TCheckSection CheckBrowser()
{
    const auto start = TClock::now();
    TCheckSection s{"browser", "Browser engine", {}, 0};
    // Where Qt WebEngine looks for its helper process (as the main window does).
    const QString fromEnv = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
    const QString name = QStringLiteral("/QtWebEngineProcess");
    QString helper;
    // The environment variable holds a full path, while the other two are folders with the name
    // appended. The first candidate that is an executable file wins, so the order matters.
    for (const QString& c : {fromEnv, QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) + name,
                             QCoreApplication::applicationDirPath() + name})
        if (!c.isEmpty() && QFileInfo(c).isExecutable()) {
            helper = c;
            break;
        }
    // These versions come from the linked library, not from the helper, so they can be reported
    // even when the helper is missing.
    const std::string version = std::string("Qt WebEngine ") + qWebEngineVersion() + " (Chromium " +
                                qWebEngineChromiumVersion() + ")";
    if (helper.isEmpty())
        s.Add({"engine", TCheckStatus::Fail, true, "not installed (" + version + " is linked)",
               "its helper program QtWebEngineProcess is missing", "install the package libqt6webenginecore6-bin",
               {{"found", false}, {"version", qWebEngineVersion()}}});
    else
        s.Add({"engine", TCheckStatus::Ok, true, version, "", "",
               {{"found", true},
                {"version", qWebEngineVersion()},
                {"chromium", qWebEngineChromiumVersion()},
                {"helper", helper.toStdString()}}});

    // Drawing in software is only a warning, because pages still appear; a missing helper above is
    // a failure.
    const TBrowserDrawing drawing = ChooseBrowserDrawing();
    const bool software = drawing.InSoftware();
    const std::string how = drawing.Text();
    TCheckItem& draw = s.Add({"drawing", software ? TCheckStatus::Warn : TCheckStatus::Ok, false, how, "", "",
                              {{"mode", software ? "software" : "gpu"}}});
    if (software) {
        draw.Reason = "no graphics driver's OpenGL: pages draw on the processor, which costs time during a push";
        draw.Action = "install the graphics vendor's driver (Mesa for Intel and AMD) for drawing on the GPU";
    }
    s.DurationMs = MsSince(start);
    return s;
}

} // namespace orvel
