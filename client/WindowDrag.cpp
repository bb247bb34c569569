/*
 * Starts a window move on a left press over bare surface, and follows the mouse by hand only if
 * the system does not take the move over.
 */
#include "client/WindowDrag.h"

#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace orvel {

TWindowDrag::TWindowDrag(QWidget* window, QWidget* surface) : QObject(window), FWindow(window), FSurface(surface)
{
    surface->installEventFilter(this);
}

bool TWindowDrag::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == FSurface) {
        if (e->type() == QEvent::MouseButtonPress) {
            MouseDown(static_cast<QMouseEvent*>(e));
            return FDragging;
        }
        if (Follow(e))
            return true;
    }
    return QObject::eventFilter(watched, e);
}

void TWindowDrag::MouseDown(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    // A press that a child ignores propagates to the surface, so the position decides whose it
    // was.
    if (FSurface->childAt(e->position().toPoint()))
        return;
    if (FWindow->windowHandle() && FWindow->windowHandle()->startSystemMove())
        return;
    FDragging = true;
    // Pressing at (500,300) with the frame at (400,250) keeps (100,50); a move to (510,300) then
    // puts the frame at (410,250).
    FOffset = e->globalPosition().toPoint() - FWindow->frameGeometry().topLeft();
}

bool TWindowDrag::Follow(QEvent* e)
{
    if (!FDragging)
        return false;
    switch (e->type()) {
    case QEvent::MouseMove:
        FWindow->move(static_cast<QMouseEvent*>(e)->globalPosition().toPoint() - FOffset);
        return true;
    case QEvent::MouseButtonRelease:
        FDragging = false;
        return true;
    default:
        return false;
    }
}

} // namespace orvel
