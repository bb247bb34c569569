// FFmpeg for a program: linked as usual, or (the client) loaded when a program first
// calls into it, so that a start that never pushes or shows the camera does not pay for
// loading the libraries and the codec libraries behind them.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Loads the libraries now when the program loads them on first use; afterwards, and in
// programs linked as usual, nothing happens. Returns NULL when they are loaded, otherwise
// why not (a static text). Any thread. A call into a library that cannot be loaded ends
// the program with that reason, so entry points ask here first.
const char* OrvelFFLoad(void);

#ifdef __cplusplus
}
#endif
