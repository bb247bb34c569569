#include "platform/ui/BrowserDrawing.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <algorithm>
#include <cctype>

namespace orvel {

bool IsSoftwareGlRenderer(const std::string& renderer)
{
    std::string lower(renderer);
    // Going through unsigned char matters: tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* name : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader"})
        if (lower.find(name) != std::string::npos)
            return true;
    return false;
}

namespace {

// The renderer of the context the browser view would share, or empty when none can be made.
std::string GlRenderer()
{
    QOpenGLContext* shared = QOpenGLContext::globalShareContext();
    QOpenGLContext own;
    QOpenGLContext* context = shared;
    if (!context) {
        if (!own.create())
            return {};
        context = &own;
    }
    QOffscreenSurface surface;
    // The surface takes the context's own format, since makeCurrent needs the two to be
    // compatible.
    surface.setFormat(context->format());
    surface.create();
    if (!surface.isValid() || !context->makeCurrent(&surface))
        return {};
    const auto* text = reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER));
    // Copied while the context is still current, because the string glGetString returns belongs to
    // OpenGL.
    std::string renderer = text ? text : "";
    context->doneCurrent();
    return renderer;
}

} // namespace

std::string TBrowserDrawing::Text() const
{
    switch (Mode) {
    case TMode::Environment:
        return "as the environment asks (QT_QUICK_BACKEND / QSG_RHI_BACKEND)";
    case TMode::Gpu:
        return "OpenGL (" + Renderer + ")";
    case TMode::Software:
        break;
    }
    return Renderer.empty() ? "software (no OpenGL context)"
                            : "software (the OpenGL renderer " + Renderer + " is a software one)";
}

TBrowserDrawing ChooseBrowserDrawing()
{
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND"))
        return {TBrowserDrawing::TMode::Environment, {}};
    const std::string renderer = GlRenderer();
    if (!renderer.empty() && !IsSoftwareGlRenderer(renderer))
        return {TBrowserDrawing::TMode::Gpu, renderer};
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return {TBrowserDrawing::TMode::Software, renderer};
}

} // namespace orvel
