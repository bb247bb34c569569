/* Test scaffolding for the headless Wayland desktop, preloaded into the portal backend
 * (xdg-desktop-portal-wlr 0.7) only. Without a GPU the compositor offers shared-memory
 * screen copies alone, but that backend also waits for a DMA-BUF format announcement and
 * fails the screen cast without one. After each shared-memory "buffer" event of a
 * screencopy frame this library also delivers a "linux_dmabuf" event of the same size
 * and format; the backend then settles on shared memory (memfd buffers). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>

struct wl_proxy;

typedef void (*buffer_fn)(void *data, struct wl_proxy *frame, uint32_t format, uint32_t width, uint32_t height,
                          uint32_t stride);
typedef void (*dmabuf_fn)(void *data, struct wl_proxy *frame, uint32_t format, uint32_t width, uint32_t height);

/* The listener of zwlr_screencopy_frame_v1 (version 3), in event order. */
struct frame_listener {
    buffer_fn buffer;
    void (*flags)(void);
    void (*ready)(void);
    void (*failed)(void);
    void (*damage)(void);
    dmabuf_fn linux_dmabuf;
    void (*buffer_done)(void);
};

#define SLOTS 64
static struct {
    struct wl_proxy *proxy;
    const struct frame_listener *original;
    struct frame_listener wrapped;
} slots[SLOTS];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static uint32_t drm_fourcc(uint32_t shm)
{
    if (shm == 0)
        return 0x34325241; /* 'AR24' */
    if (shm == 1)
        return 0x34325258; /* 'XR24' */
    return shm;            /* the other wl_shm codes are the DRM codes */
}

static void on_buffer(void *data, struct wl_proxy *frame, uint32_t format, uint32_t width, uint32_t height,
                      uint32_t stride)
{
    const struct frame_listener *original = NULL;
    pthread_mutex_lock(&lock);
    for (int i = 0; i < SLOTS; ++i)
        if (slots[i].proxy == frame)
            original = slots[i].original;
    pthread_mutex_unlock(&lock);
    if (!original)
        return;
    original->buffer(data, frame, format, width, height, stride);
    if (original->linux_dmabuf)
        original->linux_dmabuf(data, frame, drm_fourcc(format), width, height);
}

int wl_proxy_add_listener(struct wl_proxy *proxy, void (**implementation)(void), void *data)
{
    static int (*next)(struct wl_proxy *, void (**)(void), void *);
    static const char *(*get_class)(struct wl_proxy *);
    if (!next) {
        next = (int (*)(struct wl_proxy *, void (**)(void), void *))dlsym(RTLD_NEXT, "wl_proxy_add_listener");
        get_class = (const char *(*)(struct wl_proxy *))dlsym(RTLD_NEXT, "wl_proxy_get_class");
    }
    const char *cls = get_class ? get_class(proxy) : NULL;
    if (!cls || strcmp(cls, "zwlr_screencopy_frame_v1") != 0)
        return next(proxy, implementation, data);
    pthread_mutex_lock(&lock);
    /* Frames live for one copy each and only a few are in flight: the slots go round. */
    static unsigned turn;
    int slot = (int)(turn++ % SLOTS);
    slots[slot].proxy = proxy;
    slots[slot].original = (const struct frame_listener *)implementation;
    slots[slot].wrapped = *slots[slot].original;
    slots[slot].wrapped.buffer = on_buffer;
    pthread_mutex_unlock(&lock);
    return next(proxy, (void (**)(void)) & slots[slot].wrapped, data);
}
