/*
 * Sends wall-clock start marks to the debug output on request.
 */
#include "platform/base/StartTrace.h"

#include "platform/base/DebugOut.h"

#include <chrono>
#include <cstdlib>

namespace orvel {

void TraceStart(const char* what)
{
    // Read once, at the first call; even an empty value turns tracing on.
    static const bool on = std::getenv("ORVEL_TRACE_START") != nullptr;
    if (!on)
        return;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const double seconds = std::chrono::duration<double>(now).count();
    OutputDebug(Format("start: %.6f %s", seconds, what));
}

} // namespace orvel
