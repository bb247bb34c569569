// `OrvelTeacher --check [--json] [--push rtsp://...]`: tries what this desk can do for the
// client in a few seconds, without the main window and without the service's version
// check, and prints the report (client/check/CheckReport.h). Runs beside a running client.
//
// Exit code: 0 when a screen push with sound could work, 1 when something it needs is
// missing, 2 on bad arguments.
#pragma once

#include "client/check/CheckReport.h" // IsDeskCheckCommand

namespace orvel {

// Runs it on the calling (main) thread; returns the exit code. Creates the application
// object itself.
int RunDeskCheck(int argc, char** argv);

} // namespace orvel
