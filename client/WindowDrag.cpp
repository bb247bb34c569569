#include "client/WindowDrag.h"

#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace orvel {

void TWindowDrag::MouseDown(QWidget* window, QWidget* surface, QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    if (surface->childAt(e->position().toPoint()))
        return;
    if (window->windowHandle() && window->windowHandle()->startSystemMove())
        return;
    FDragging = true;
    FOffset = e->globalPosition().toPoint() - window->frameGeometry().topLeft();
}

bool TWindowDrag::Follow(QWidget* window, QEvent* e)
{
    if (!FDragging)
        return false;
    switch (e->type()) {
    case QEvent::MouseMove:
        window->move(static_cast<QMouseEvent*>(e)->globalPosition().toPoint() - FOffset);
        return true;
    case QEvent::MouseButtonRelease:
        FDragging = false;
        return true;
    default:
        return false;
    }
}

} // namespace orvel
