// The resolver behind the generated stubs (gen_stubs.py): the first call of any stub
// opens every library, in the order given, and each stub's first call looks its function
// up and stores it in the stub's table entry.
#include "platform/ffload/FFLoad.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

extern const char* const orvel_ffload_libraries[];
extern const size_t orvel_ffload_library_count;
extern const char* const orvel_ffload_names[];
extern const unsigned char orvel_ffload_library_of[];
extern const size_t orvel_ffload_count;
extern void* orvel_ffload_table[];

void* orvel_ffload_resolve(size_t k);

enum { MaxLibraries = 16 };
static void* GHandles[MaxLibraries];
static char GError[512];
static pthread_once_t GOnce = PTHREAD_ONCE_INIT;

static void LoadAll(void)
{
    if (orvel_ffload_library_count > MaxLibraries) {
        snprintf(GError, sizeof GError, "too many libraries");
        return;
    }
    // The calling object's run path applies: a packaged build's private copies first.
    for (size_t i = 0; i < orvel_ffload_library_count; ++i) {
        GHandles[i] = dlopen(orvel_ffload_libraries[i], RTLD_NOW | RTLD_GLOBAL);
        if (!GHandles[i]) {
            const char* why = dlerror();
            snprintf(GError, sizeof GError, "%s", why ? why : orvel_ffload_libraries[i]);
            return;
        }
    }
}

const char* OrvelFFLoad(void)
{
    pthread_once(&GOnce, LoadAll);
    return GError[0] ? GError : NULL;
}

void* orvel_ffload_resolve(size_t k)
{
    const char* error = OrvelFFLoad();
    if (error) {
        fprintf(stderr, "OrvelTeacher: cannot load the FFmpeg libraries for %s: %s\n", orvel_ffload_names[k], error);
        abort();
    }
    void* fn = dlsym(GHandles[orvel_ffload_library_of[k]], orvel_ffload_names[k]);
    if (!fn) {
        fprintf(stderr, "OrvelTeacher: %s not found in %s\n", orvel_ffload_names[k],
                orvel_ffload_libraries[orvel_ffload_library_of[k]]);
        abort();
    }
    // Two threads may both get here for one entry; they store the same address.
    __atomic_store_n(&orvel_ffload_table[k], fn, __ATOMIC_RELEASE);
    return fn;
}
