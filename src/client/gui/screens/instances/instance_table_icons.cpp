/*
 * Paints the table's icons in code, in a colour given by the caller. The public functions describe
 * their shapes in 24 by 24 coordinates and pass them as a painting routine to one helper, which
 * renders them to a 96-pixel pixmap. White details are painted over the coloured shape, not cut
 * out of it, so they stay white on any background.
 */
#include <kestrovia/client/gui/screens/instances/instance_table_icons.h>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <cmath>
#include <functional>
#include <numbers>

namespace kestrovia::gui::instance_table_icons
{
namespace
{
// Draws at 4x on a 24-unit square so that the icon stays sharp when scaled down.
QIcon drawn(const std::function<void(QPainter&)>& draw)
{
    QPixmap pixmap{96, 96};
    // A new pixmap has undefined contents, so it is cleared before painting.
    pixmap.fill(Qt::transparent);
    QPainter painter{&pixmap};
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(4, 4);
    // Called before this function returns, which lets the callers' lambdas capture their colour by
    // reference.
    draw(painter);
    painter.end();
    return QIcon{pixmap};
}
} // namespace

QIcon settings(const QColor& colour)
{
    return drawn(
        [&](QPainter& painter)
        {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            QPainterPath cog;
            const QPointF centre{12, 12};
            for (int i = 0; i < 8; ++i)
            {
                // Eight teeth, 45 degrees apart. For i = 2 the angle is a quarter turn and the
                // tooth's centre is (12, 20.5), at the bottom because y grows downwards. The teeth
                // reach 8.5 + 2.2 = 10.7 units from the centre, inside the 12 available.
                const auto angle = i * std::numbers::pi / 4;
                const QPointF tooth{centre.x() + 8.5 * std::cos(angle),
                                    centre.y() + 8.5 * std::sin(angle)};
                cog.addEllipse(tooth, 2.2, 2.2);
            }
            cog.addEllipse(centre, 7.5, 7.5);
            painter.drawPath(cog.simplified());
            painter.setBrush(Qt::white);
            painter.drawEllipse(centre, 3, 3);
        });
}

QIcon zones(const QColor& colour)
{
    return drawn(
        [&](QPainter& painter)
        {
            // Half of the 1.8 pen falls outside the rectangles, so the gap between neighbours is 4
            // - 1.8 = 2.2 units.
            painter.setPen(QPen{colour, 1.8});
            painter.setBrush(Qt::NoBrush);
            painter.drawRect(QRectF{3, 3, 7, 7});
            painter.drawRect(QRectF{14, 3, 7, 7});
            painter.drawRect(QRectF{3, 14, 7, 7});
            painter.drawRect(QRectF{14, 14, 7, 7});
        });
}

QIcon chevron_down(const QColor& colour)
{
    return drawn(
        [&](QPainter& painter)
        {
            painter.setPen(QPen{colour, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin});
            painter.drawPolyline(QPolygonF{{QPointF{6, 9}, QPointF{12, 15}, QPointF{18, 9}}});
        });
}

QIcon warning(const QColor& colour)
{
    return drawn(
        [&](QPainter& painter)
        {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            painter.drawPolygon(QPolygonF{{QPointF{12, 2}, QPointF{23, 21}, QPointF{1, 21}}});
            painter.setBrush(Qt::white);
            painter.drawRect(QRectF{11, 8, 2, 7});
            painter.drawEllipse(QPointF{12, 18}, 1.2, 1.2);
        });
}

QIcon search(const QColor& colour)
{
    return drawn(
        [&](QPainter& painter)
        {
            painter.setPen(QPen{colour, 2.2, Qt::SolidLine, Qt::RoundCap});
            // The ring's stroke ends 7.1 units from its centre and the handle starts about 6.4
            // units from it, so the two join.
            painter.drawEllipse(QPointF{10, 10}, 6, 6);
            painter.drawLine(QPointF{14.5, 14.5}, QPointF{21, 21});
        });
}

QIcon logo(const QColor& colour)
{
    return drawn(
        [&](QPainter& painter)
        {
            painter.setPen(Qt::NoPen);
            painter.setBrush(colour);
            painter.drawRoundedRect(QRectF{1, 1, 22, 22}, 4, 4);
            painter.setBrush(Qt::white);
            painter.drawPolygon(
                QPolygonF{{QPointF{7, 5}, QPointF{10, 5}, QPointF{10, 11}, QPointF{15, 5},
                           QPointF{19, 5}, QPointF{13, 12}, QPointF{19, 19}, QPointF{15, 19},
                           QPointF{10, 13}, QPointF{10, 19}, QPointF{7, 19}}});
        });
}
} // namespace kestrovia::gui::instance_table_icons
