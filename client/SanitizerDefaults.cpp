// Sanitizer settings for every program that hosts the browser engine (the client and the
// window tests), compiled in only by address-sanitizer builds. Settings given in
// ASAN_OPTIONS / LSAN_OPTIONS still apply on top of these.
//
// The engine's own library (uninstrumented, not ours) frees some of its objects with a
// sized delete whose size differs from the one allocated; that is harmless in its code and
// cannot be changed from here, so the size check is off for these programs only.

extern "C" const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0";
}

// Libraries are never unloaded in these builds. The system's GL driver (Mesa's DRI driver,
// which libGLX loads for each OpenGL context of Qt and of the engine and unloads again)
// keeps allocations until the process ends; once unloaded, its frames show as an unknown
// module and no suppression can name them.
extern "C" int dlclose(void*)
{
    return 0;
}

// Library-owned leaks, reported at exit (each allocated by the library's own code):
// - the GL driver (see above): per-screen and per-context state.
// - libQt6WebEngineCore: the browser engine keeps process-wide objects (profile services,
//   GPU channel state) that its shutdown leaves to the end of the process by design.
// - libfontconfig: its configuration cache, loaded once per process and never released.
// - libdbus: the read buffer of Qt's D-Bus connection thread, which Qt leaves running
//   (connection open) when the program ends.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:_dri.so\n"
           "leak:libQt6WebEngineCore.so\n"
           "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}
