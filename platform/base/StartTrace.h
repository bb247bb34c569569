// Start-up marks for measuring where a start's time goes: with ORVEL_TRACE_START set,
// each mark writes "start: <seconds since the epoch> <what>" to the debug output; without
// it a mark costs one flag test.
#pragma once

namespace orvel {

void TraceStart(const char* what);

} // namespace orvel
