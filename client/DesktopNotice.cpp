#include "client/DesktopNotice.h"

#include "platform/base/DebugOut.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace orvel {

bool ShowDesktopNotice(const QString& summary, const QString& body)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        OutputDebug("Desktop notice not shown (no session bus): " + summary.toStdString());
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("/org/freedesktop/Notifications"),
                                                       QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("Notify"));
    // app name, replaces id, icon, summary, body, actions, hints, timeout (-1: the server's)
    call << QStringLiteral("OrvelTeacher") << 0u << QStringLiteral("orvel-teacher") << summary << body
         << QStringList() << QVariantMap() << -1;
    // No wait for the answer: a missing service costs the UI thread nothing.
    return bus.send(call);
}

} // namespace orvel
