// The screen-cast portal (org.freedesktop.portal.ScreenCast over the D-Bus session bus):
// CreateSession, SelectSources for one monitor, Start (which may ask the user to choose),
// OpenPipeWireRemote. Every wait is bounded by the options; the session is closed with
// the object. Internal to the Wayland screen source.
#pragma once

#include "platform/encoder/ScreenCast.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvel {

class TScreenCastPortal {
public:
    explicit TScreenCastPortal(const TScreenCastOptions& options);
    ~TScreenCastPortal();
    TScreenCastPortal(const TScreenCastPortal&) = delete;
    TScreenCastPortal& operator=(const TScreenCastPortal&) = delete;

    // The whole grant: a PipeWire connection (fd, the caller's to close) and the screen's node.
    bool Open(int& fd, uint32_t& node, std::string& error);

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};

} // namespace orvel
