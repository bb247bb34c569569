// "An area…" of the push window's screen list: a see-through window over the whole
// desktop on which the teacher drags the rectangle to push; Esc or a click without a
// drag gives up.
//
// Created by: the push window, with no parent, when that entry is chosen; it deletes
// itself once it has called OnPicked or OnCancelled. UI thread only.
#pragma once

#include <QPoint>
#include <QRect>
#include <QWidget>

#include <functional>

namespace orvel {

class TAreaPicker : public QWidget {
public:
    TAreaPicker();

    // Covers the whole desktop (every screen) and waits for the drag.
    void Start();

    // The rectangle in screen coordinates, at least 16 x 16 pixels.
    std::function<void(const QRect&)> OnPicked;
    std::function<void()> OnCancelled;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Finish(bool picked);

    QPoint FFrom;
    QRect FRect;
    bool FDragging = false;
    bool FDone = false;
};

} // namespace orvel
