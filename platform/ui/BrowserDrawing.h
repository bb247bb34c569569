// How the embedded browser draws: through OpenGL where the system has a graphics driver, in
// software where its OpenGL is itself a software rasterizer (Mesa's llvmpipe, softpipe or
// swrast: a virtual machine, a remote desktop, a machine without a driver). Compositing a
// full-screen window through software OpenGL costs the UI thread ~50 ms per page frame on
// a quiet 2-core machine, several times that under load, and the browser engine's
// requests pass through that thread; Chromium itself refuses such drivers for its GPU
// path for the same reason.
#pragma once

#include <string>

namespace orvel {

// Whether an OpenGL renderer string (GL_RENDERER) names a software rasterizer.
bool IsSoftwareGlRenderer(const std::string& renderer);

// What was chosen, and why.
struct TBrowserDrawing {
    enum class TMode {
        Environment, // a backend the user chose stands (QT_QUICK_BACKEND / QSG_RHI_BACKEND)
        Gpu,         // OpenGL of a graphics driver
        Software,    // in software: the renderer is a software one, or none could be made
    };
    TMode Mode = TMode::Gpu;
    std::string Renderer; // GL_RENDERER; empty when no OpenGL context could be made

    bool InSoftware() const { return Mode == TMode::Software; }
    // What was chosen and why, without the "Browser drawing: " of the debug line.
    std::string Text() const;
    // The debug line.
    std::string Line() const { return "Browser drawing: " + Text(); }
};

// After the application object exists, before the first browser view: asks the OpenGL
// renderer and, where it is a software one (or no OpenGL context can be made), has Qt
// Quick, and with it the browser view, draw in software. A backend the user chose
// (QT_QUICK_BACKEND, QSG_RHI_BACKEND) is left alone.
TBrowserDrawing ChooseBrowserDrawing();

} // namespace orvel
