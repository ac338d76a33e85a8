/*
 * Draws a small logo for an image: a rounded coloured tile with a white outline shape on it, both
 * chosen from the asset's path. The path is compared as text and no file is opened.
 * paint_image_logo() does the drawing on a given painter, and image_logo() wraps it to produce a
 * pixmap.
 */
#include <kestrovia/client/gui/image_logos.h>

#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <algorithm>

namespace kestrovia::gui
{
namespace
{
struct Mark
{
    QColor background;
    enum class Shape
    {
        ring,
        diamond,
        triangle,
        square
    } shape;
};

// The match is exact and case-sensitive; other paths, the empty one included, get the grey tile
// with a square.
Mark mark_of(const QString& asset)
{
    if (asset == QLatin1String("assets/orlena.svg"))
        return {QColor::fromRgba(0xFFE95420), Mark::Shape::ring};
    if (asset == QLatin1String("assets/debian.svg"))
        return {QColor::fromRgba(0xFF2E6E73), Mark::Shape::diamond};
    if (asset == QLatin1String("assets/fedora.svg"))
        return {QColor::fromRgba(0xFF4A4F9C), Mark::Shape::triangle};
    return {QColor::fromRgba(0xFF77777A), Mark::Shape::square};
}
} // namespace

void paint_image_logo(QPainter& painter, const QRectF& box, const QString& asset)
{
    const auto mark = mark_of(asset);
    const auto side = std::min(box.width(), box.height());
    // The largest centred square: a 120 by 80 box gives an 80-wide tile starting 20 from the left,
    // so the logo is never stretched.
    const QRectF square{box.center().x() - side / 2, box.center().y() - side / 2, side, side};
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(mark.background);
    painter.drawRoundedRect(square, side * 0.18, side * 0.18);

    // The stroke scales with the tile but stays at least 1.2 wide: a side of 10 would give 1.0 and
    // is raised, a side of 48 gives 4.8.
    painter.setPen(
        QPen{Qt::white, std::max(1.2, side * 0.1), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin});
    painter.setBrush(Qt::NoBrush);
    // Leaves the middle 48 percent: on a side of 100 the shape spans 26 to 74.
    const auto inner = square.adjusted(side * 0.26, side * 0.26, -side * 0.26, -side * 0.26);
    switch (mark.shape)
    {
    case Mark::Shape::ring:
        painter.drawEllipse(inner);
        break;
    case Mark::Shape::diamond:
    {
        QPainterPath path;
        path.moveTo(inner.center().x(), inner.top());
        path.lineTo(inner.right(), inner.center().y());
        path.lineTo(inner.center().x(), inner.bottom());
        path.lineTo(inner.left(), inner.center().y());
        path.closeSubpath();
        painter.drawPath(path);
        break;
    }
    case Mark::Shape::triangle:
    {
        QPainterPath path;
        path.moveTo(inner.center().x(), inner.top());
        path.lineTo(inner.right(), inner.bottom());
        path.lineTo(inner.left(), inner.bottom());
        path.closeSubpath();
        painter.drawPath(path);
        break;
    }
    case Mark::Shape::square:
        // Drawn a little smaller than the other shapes, 40 instead of 48 on a side of 100.
        painter.drawRect(inner.adjusted(side * 0.04, side * 0.04, -side * 0.04, -side * 0.04));
        break;
    }
    painter.restore();
}

QPixmap image_logo(const QString& asset, int size, qreal device_pixel_ratio)
{
    // Size is in logical units: 48 at a ratio of 1.5 allocates 72 by 72 pixels. The ratio is set
    // before painting starts, so the drawing below still works in 0 to 48.
    QPixmap picture{QSize{size, size} * device_pixel_ratio};
    picture.setDevicePixelRatio(device_pixel_ratio);
    // A new pixmap's content is undefined, and the tile's rounded corners leave some of it
    // uncovered.
    picture.fill(Qt::transparent);
    QPainter painter{&picture};
    paint_image_logo(painter, QRectF{0, 0, double(size), double(size)}, asset);
    return picture;
}
} // namespace kestrovia::gui
