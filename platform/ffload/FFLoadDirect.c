/*
 * Reports success at once, since nothing is left to load.
 */
#include "platform/ffload/FFLoad.h"

#include <stddef.h>

const char* OrvelFFLoad(void) { return NULL; }
