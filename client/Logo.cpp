/*
 * Paints the logo from vector shapes laid out on a 512-unit grid, so one set of coordinates serves
 * every size; later shapes cover earlier ones.
 */
#include "client/Logo.h"

#include <QPainter>
#include <QPainterPath>

namespace orvel {

QImage RenderLogo(int size)
{
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // At size 64 the factor is 0.125, so the 480-unit tile becomes 60 pixels wide.
    p.scale(size / 512.0, size / 512.0);

    // A rounded tile in the caption's deep navy.
    QLinearGradient tile(0, 0, 512, 512);
    tile.setColorAt(0, QColor(0x1F, 0x3C, 0x88));
    tile.setColorAt(1, QColor(0x00, 0x00, 0x38));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(16, 16, 480, 480), 96, 96);

    // A kestrel's swept wing over a "K" stroke.
    QPainterPath wing;
    wing.moveTo(120, 330);
    wing.cubicTo(190, 170, 330, 110, 420, 120);
    wing.cubicTo(350, 160, 300, 210, 270, 280);
    wing.cubicTo(230, 260, 170, 280, 120, 330);
    p.setBrush(QColor(0xFF, 0xB3, 0x47));
    p.drawPath(wing);

    p.setBrush(Qt::white);
    p.drawRect(QRectF(136, 112, 52, 288));
    QPainterPath leg;
    // Starts at x 188, the upright stroke's right edge (136 + 52), so the two white shapes join.
    leg.moveTo(188, 272);
    leg.lineTo(232, 240);
    leg.lineTo(372, 400);
    leg.lineTo(306, 400);
    leg.closeSubpath();
    p.drawPath(leg);
    p.end();
    return img;
}

} // namespace orvel
