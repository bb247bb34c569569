/*
 * Dims the desktop, lets the user drag out a rectangle and reports the outcome once. Start shows
 * the window and takes the keyboard; a press fixes one corner, moves recompute FRect for painting,
 * and release or Esc leads to Finish. Painting and dragging use window coordinates, which Finish
 * translates to screen ones.
 */
#include "client/AreaPicker.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <algorithm>
#include <cstdlib>

namespace orvel {

namespace {

constexpr int KSmallest = 16;

// From the press to the release point, that point itself outside: a drag of 640 pixels
// picks 640.
QRect Span(const QPoint& a, const QPoint& b)
{
    // Works for a drag in any direction: from (700, 500) to (60, 20) gives a 640 x 480 rectangle
    // at (60, 20).
    return QRect(QPoint(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
                 QSize(std::abs(a.x() - b.x()), std::abs(a.y() - b.y())));
}

} // namespace

TAreaPicker::TAreaPicker()
{
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::BypassWindowManagerHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("AreaPicker"));
    setWindowTitle(QStringLiteral("Choose the area to push"));
    setCursor(Qt::CrossCursor);
}

void TAreaPicker::Start()
{
    const QScreen* s = QGuiApplication::primaryScreen();
    setGeometry(s ? s->virtualGeometry() : QRect(0, 0, 1920, 1080));
    show();
    raise();
    activateWindow();
    // Without a window manager focus may never arrive, so the grab is what lets Esc through.
    grabKeyboard();
}

void TAreaPicker::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // Dimmed around the rectangle; the rectangle itself clear, outlined.
    const QColor dim(0, 0, 0, 110);
    if (FRect.isEmpty()) {
        p.fillRect(rect(), dim);
    } else {
        const QRegion outside = QRegion(rect()).subtracted(QRegion(FRect));
        for (const QRect& r : outside)
            p.fillRect(r, dim);
        p.setPen(QPen(QColor(0xFF, 0xB8, 0x43), 2));
        p.drawRect(FRect.adjusted(0, 0, -1, -1));
    }
    p.setPen(Qt::white);
    p.drawText(rect().adjusted(0, 40, 0, 0), Qt::AlignHCenter | Qt::AlignTop,
               QStringLiteral("Drag the area to push; Esc cancels"));
}

void TAreaPicker::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    FDragging = true;
    FFrom = e->position().toPoint();
    FRect = {};
    update();
}

void TAreaPicker::mouseMoveEvent(QMouseEvent* e)
{
    if (!FDragging)
        return;
    FRect = Span(FFrom, e->position().toPoint());
    update();
}

void TAreaPicker::mouseReleaseEvent(QMouseEvent* e)
{
    if (!FDragging || e->button() != Qt::LeftButton)
        return;
    FDragging = false;
    FRect = Span(FFrom, e->position().toPoint());
    // One short side is enough to cancel: 200 x 15 is not picked.
    Finish(FRect.width() >= KSmallest && FRect.height() >= KSmallest);
}

void TAreaPicker::keyPressEvent(QKeyEvent* e)
{
    if (e->key() == Qt::Key_Escape)
        Finish(false);
}

void TAreaPicker::Finish(bool picked)
{
    // Esc leaves FDragging set, so a later release could get here again; only the first call
    // reports.
    if (FDone)
        return;
    FDone = true;
    releaseKeyboard();
    hide();
    // The desktop's origin can be negative: with a left edge at -1920, window x 100 becomes -1820.
    const QRect onScreen = FRect.translated(geometry().topLeft());
    // Called last: the caller may start something that outlives this window.
    auto pickedFn = std::move(OnPicked);
    // Moved into locals because close() schedules this object's deletion.
    auto cancelledFn = std::move(OnCancelled);
    close();
    if (picked && pickedFn)
        pickedFn(onScreen);
    else if (!picked && cancelledFn)
        cancelledFn();
}

} // namespace orvel
