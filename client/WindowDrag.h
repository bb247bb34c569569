// Moving a borderless window by dragging its background: a press where no child control
// sits starts the move — by the window manager when there is one, otherwise by following
// the mouse until the button is released. UI thread.
#pragma once

#include <QPoint>

class QEvent;
class QMouseEvent;
class QWidget;

namespace orvel {

class TWindowDrag {
public:
    // A press on `surface` (a widget of `window`). Presses on child controls are theirs.
    void MouseDown(QWidget* window, QWidget* surface, QMouseEvent* e);
    // Move and release events of the surface while following the mouse; true when used.
    bool Follow(QWidget* window, QEvent* e);
    bool Dragging() const { return FDragging; }

private:
    bool FDragging = false;
    QPoint FOffset;
};

} // namespace orvel
