// A notice on the desktop (the freedesktop notification service on the session bus):
// what a closed window can no longer say in its status line, such as where a recording
// went. Without a session bus or a notification service nothing is shown (one debug line).
//
// Called on the UI thread; the call goes out without waiting for an answer.
#pragma once

#include <QString>

namespace orvel {

// Sends the notice; false when no session bus is there to take it.
bool ShowDesktopNotice(const QString& summary, const QString& body);

} // namespace orvel
