#include "client/uDataGet.h"

namespace orvel {

// No REST worker yet: the window stays on its loading panel until the check arrives.
void TDataGet::GetVersion() {}

} // namespace orvel
