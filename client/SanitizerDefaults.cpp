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

// Library-owned leaks, reported at exit:
// - libdbus: the read buffer of Qt's D-Bus connection thread, which Qt leaves running
//   (connection open) when the program ends.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libdbus-1.so\n";
}
