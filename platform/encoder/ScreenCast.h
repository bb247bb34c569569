// The screen of a Wayland session as a picture source of the encoder: the desktop's
// screen-cast portal (org.freedesktop.portal.ScreenCast over the D-Bus session bus) grants
// a PipeWire stream of one monitor (or one window, where the portal offers windows), and
// the pictures of that stream are read in shared memory, in place: the encoder converts
// each one straight out of the stream's buffer.
//
// Opening asks the portal (CreateSession, SelectSources for one source with the pointer
// drawn in, Start, OpenPipeWireRemote) and negotiates the stream; every wait is bounded.
// The portal's restore token goes to the token store, so the user picks the screen once
// and later pushes reuse the choice.
#pragma once

#include "platform/encoder/PictureConvert.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvel {

// One picture of the screen; valid only during the call it is handed to.
struct TScreenPicture {
    const uint8_t* Data = nullptr;
    int Stride = 0;
    int Width = 0;
    int Height = 0;
    int PixelFormat = -1; // an AVPixelFormat: bgr0, rgb0, bgra or rgba
    // The rows that changed since the picture handed over before, when the stream says
    // (every row otherwise).
    const TChangedRows* Changed = nullptr;
};

class IScreenSource {
public:
    virtual ~IScreenSource() = default;
    virtual int Width() const = 0;
    virtual int Height() const = 0;
    // Waits up to timeoutMs for the screen to change. 1: a newer picture is held, 0:
    // nothing new, -1: the stream ended (error says why). Reader thread only.
    virtual int Wait(int timeoutMs, std::string& error) = 0;
    // Hands the newest held picture to `use` and gives its buffer back. False when none
    // is held.
    virtual bool Take(const std::function<void(const TScreenPicture&)>& use) = 0;
};

struct TScreenCastOptions {
    int RateNum = 20; // the pictures per second wanted
    int RateDen = 1;
    bool Cursor = true;
    int ReplyTimeoutMs = 5000;    // each portal call and its answer
    int ChoiceTimeoutMs = 120000; // the portal's Start, which may ask the user to pick a screen
    int StreamTimeoutMs = 5000;   // the stream's format negotiation
    // Set: the waits for the user's choice and for the stream give up within a fifth of a
    // second once it is true (a push stopped while the user still chooses).
    const std::atomic<bool>* Cancel = nullptr;
};

// While alive, a screen opened on this thread without a Cancel of its own gives up when
// `stop` becomes true: the opener of the screen (the task's worker) need not reach the
// options, which the input side builds.
class TScreenOpenCancel {
public:
    explicit TScreenOpenCancel(const std::atomic<bool>& stop);
    ~TScreenOpenCancel();
    TScreenOpenCancel(const TScreenOpenCancel&) = delete;
    TScreenOpenCancel& operator=(const TScreenOpenCancel&) = delete;

private:
    const std::atomic<bool>* FOuter;
};

// Where the portal's restore token is kept between pushes. Used on the thread that
// opens the screen.
class IScreenCastTokenStore {
public:
    virtual ~IScreenCastTokenStore() = default;
    virtual std::string Load() = 0;
    virtual void Save(const std::string& token) = 0;
};
// None installed: no token is kept, the portal asks at every push.
void SetScreenCastTokenStore(IScreenCastTokenStore* store);

// The screen through the portal and PipeWire; null with the reason.
std::unique_ptr<IScreenSource> OpenPortalScreen(const TScreenCastOptions& options, std::string& error);

// What the encoder opens for the desktop on a Wayland session: OpenPortalScreen unless a
// test installed another opener (an empty function restores it).
using TScreenOpener = std::function<std::unique_ptr<IScreenSource>(const TScreenCastOptions&, std::string&)>;
std::unique_ptr<IScreenSource> OpenScreenSource(const TScreenCastOptions& options, std::string& error);
TScreenOpener SetScreenOpener(TScreenOpener opener);

} // namespace orvel
