// The marks of the images' systems that the catalogue's cards and the terminal tabs show, drawn
// here in code: white shapes on a rounded square, one shape and colour for each system the GUI
// knows, a plain grey mark for any other.
#pragma once

#include <QPixmap>
#include <QRectF>
#include <QString>

class QPainter;

namespace kestrovia::gui
{
// The asset name of the mark for any system the GUI does not know.
inline constexpr auto other_image_logo = "assets/image.svg";

// Paints the mark named by `asset` ("assets/orlena.svg", "assets/debian.svg",
// "assets/fedora.svg"; any other name gets the plain mark) into `box`.
void paint_image_logo(QPainter& painter, const QRectF& box, const QString& asset);

// The mark as a square picture of `size` logical pixels for a screen of `device_pixel_ratio`.
QPixmap image_logo(const QString& asset, int size, qreal device_pixel_ratio = 1.0);
} // namespace kestrovia::gui
