// Moving a borderless window by dragging its background: a press where no child control
// sits starts the move — by the window manager when there is one, otherwise by following
// the mouse until the button is released. UI thread.
//
// One per window: created with the window and the background widget it watches (as that
// widget's event filter); a child of the window, so it goes with it.
#pragma once

#include <QObject>
#include <QPoint>

class QEvent;
class QMouseEvent;
class QWidget;

namespace orvel {

class TWindowDrag : public QObject {
public:
    TWindowDrag(QWidget* window, QWidget* surface);
    bool Dragging() const { return FDragging; }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    // A press on the surface. Presses on child controls are theirs.
    void MouseDown(QMouseEvent* e);
    // Move and release events of the surface while following the mouse; true when used.
    bool Follow(QEvent* e);

    QWidget* FWindow;
    QWidget* FSurface;
    bool FDragging = false;
    QPoint FOffset;
};

} // namespace orvel
