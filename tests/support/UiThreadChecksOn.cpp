// Linked into every test executable: the UI-thread-only checks are on in tests, whatever
// the build type.
#include "platform/base/UiPoster.h"

namespace {
const bool GChecksOn = (orvel::EnableUiThreadChecks(true), true);
} // namespace
