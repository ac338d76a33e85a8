/*
 * Maps byte counts to slider positions on a roughly logarithmic scale, converts and prints sizes
 * in binary units, and draws the slider. Mouse and key input in ThemedSlider goes through move_to,
 * which emits moved_to, and MappingSlider turns that position into bytes and emits changed. Values
 * set from code go through configure, which stays silent, so owners hear only of the user's moves.
 * configure also supplies the inverse mapping, so it has to run before the user can move the
 * slider.
 */
#include <kestrovia/client/gui/screens/sliders/mapping_slider.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace kestrovia::gui
{
namespace
{
// The smallest size on the scale: position 0 stands for 512 bytes, and anything below that maps to
// 0 too.
constexpr std::int64_t unit_bytes = 512;
// Beyond this octave the byte count of a position no longer fits 64 bits.
constexpr std::int64_t last_octave = 53;

// Casting a double outside the 64-bit range to an integer is undefined behaviour, so such values,
// infinities included, are held at the nearest limit and NaN becomes 0.
std::int64_t saturated(double number)
{
    if (std::isnan(number))
        return 0;
    // 2^63 is the first double that does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (number >= limit)
        return std::numeric_limits<std::int64_t>::max();
    if (number <= -limit)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(number);
}

// Multiplies by 1024, but compares with the limits divided by 1024 first, because signed overflow
// is undefined.
std::int64_t shifted_by_10(std::int64_t value)
{
    constexpr auto top = std::numeric_limits<std::int64_t>::max() >> 10;
    constexpr auto bottom = std::numeric_limits<std::int64_t>::min() >> 10;
    if (value > top)
        return std::numeric_limits<std::int64_t>::max();
    if (value < bottom)
        return std::numeric_limits<std::int64_t>::min();
    return value * 1024;
}

QColor argb(unsigned value)
{
    return QColor::fromRgba(value);
}
} // namespace

int log2(std::int64_t value)
{
    // The whole-number logarithm, exactly: a division of logarithms in floating point rounds
    // counts just below a large power of two up into the next octave.
    if (value < 1)
        return 0;
    // bit_width counts the bits in use, so 1024 has a width of 11 and a logarithm of 10.
    return static_cast<int>(std::bit_width(static_cast<std::uint64_t>(value))) - 1;
}

// Gives every doubling of the size eight steps and rounds down to a step. For 1.5 GiB there are
// 3145728 units, the exponent is 21 and the base 2097152, so the position is 8 * 21 + 4 = 172; 1
// GiB gives 168.
std::int64_t non_linear_mapping(std::int64_t bytes)
{
    const auto units = bytes / unit_bytes;
    if (units < 1)
        return 0;
    const auto exponent = log2(units);
    const auto base = std::int64_t{1} << exponent;
    return 8 * exponent + (8 * (units - base)) / (2 * base - base);
}

// Returns the lowest byte count of a step: 172 splits into octave 21 and remainder 4, which gives
// 3145728 units or 1.5 GiB. In the lowest octaves there are fewer units than steps, so neighbours
// share a size; positions 0 to 7 all give 512 bytes.
std::int64_t non_linear_inverse_mapping(std::int64_t position)
{
    // The highest position is 8 * 53 + 7 = 431. One octave more would start at 2^54 * 512 = 2^63
    // bytes, which overflows.
    position = std::clamp<std::int64_t>(position, 0, 8 * last_octave + 7);
    const auto exponent = position / 8;
    const auto remainder = position % 8;
    const auto base = std::int64_t{1} << exponent;
    return (base + (remainder * (2 * base - base)) / 8) * unit_bytes;
}

double bytes_to_bytes(std::int64_t bytes)
{
    return static_cast<double>(bytes);
}

double bytes_to_kibi(std::int64_t bytes)
{
    return static_cast<double>(bytes) / 1024;
}

double bytes_to_mebi(std::int64_t bytes)
{
    return static_cast<double>(bytes) / static_cast<double>(mebi(1));
}

double bytes_to_gibi(std::int64_t bytes)
{
    return static_cast<double>(bytes) / static_cast<double>(gibi(1));
}

std::int64_t kibi(double number)
{
    return saturated(number * 1024);
}

// Rounds at the KiB step and then multiplies exactly, so the result is a whole number of KiB.
std::int64_t mebi(double number)
{
    return shifted_by_10(kibi(number));
}

// Fractions are cut to whole MiB: 1.3 becomes 1331.2, then 1331, and the result is 1331 MiB in
// bytes.
std::int64_t gibi(double number)
{
    return shifted_by_10(mebi(number));
}

std::int64_t bytes_from_bytes(double number)
{
    return saturated(number);
}

// The order is relied upon: default_size_unit takes index 3, and the unit menu of MemorySlider
// uses the same indexes. The array is static, so pointers to its entries stay valid.
const std::array<SizeUnit, 4>& size_units()
{
    static const std::array<SizeUnit, 4> units{{
        {QStringLiteral("B"), bytes_to_bytes, bytes_from_bytes},
        {QStringLiteral("KiB"), bytes_to_kibi, kibi},
        {QStringLiteral("MiB"), bytes_to_mebi, mebi},
        {QStringLiteral("GiB"), bytes_to_gibi, gibi},
    }};
    return units;
}

const SizeUnit& default_size_unit()
{
    return size_units()[3];
}

QString to_nice_string(double number)
{
    if (std::isfinite(number) && number == std::trunc(number) && std::abs(number) < 9.2e18)
        return QString::number(static_cast<qint64>(number));
    return QString::number(number, 'f', 2);
}

QString to_nice_string(std::int64_t number)
{
    return QString::number(static_cast<qint64>(number));
}

void CustomThumbShape::paint(QPainter& painter, QPointF centre, bool pressed, bool enabled)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The standard thumb: a shadow that grows with the elevation, then the disc.
    const auto shadow = pressed ? pressed_elevation : elevation;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor{0, 0, 0, 40});
    painter.drawEllipse(centre + QPointF{0, shadow / 2}, radius + shadow / 2, radius + shadow / 2);
    painter.setBrush(enabled ? QColor{Qt::white} : QColor{0xF0, 0xF0, 0xF0});
    painter.drawEllipse(centre, radius, radius);
    QPen ring{argb(ring_colour)};
    ring.setWidthF(ring_width);
    painter.setPen(ring);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, radius, radius);
    painter.restore();
}

QRectF CustomTrackShape::track_rect(QPointF offset, QSizeF box, double track_height)
{
    const auto left = offset.x() + 3;
    const auto top = offset.y() + (box.height() - track_height) / 2;
    return {left, top, box.width() - 6, track_height};
}

ThemedSlider::ThemedSlider(QWidget* parent) : QSlider{Qt::Horizontal, parent}
{
    setSingleStep(1);
    setPageStep(1);
    setFocusPolicy(Qt::StrongFocus);
}

QRectF ThemedSlider::track() const
{
    // The thumb's centre runs along the track, so the track stays a radius in from the edges
    // and the thumb is never cut off.
    const auto inset = CustomThumbShape::radius - 3;
    // track_rect takes 3 off each side, so an inset of radius - 3 makes the track start exactly
    // one radius from the edge.
    return CustomTrackShape::track_rect(QPointF{inset, 0}, QSizeF(width() - 2 * inset, height()));
}

double ThemedSlider::x_for_position(int position) const
{
    const auto line = track();
    // An empty range would divide by zero below, so the thumb rests at the left end.
    if (maximum() <= minimum())
        return line.left();
    const auto fraction =
        static_cast<double>(std::clamp(position, minimum(), maximum()) - minimum()) /
        (maximum() - minimum());
    return line.left() + fraction * line.width();
}

// The reverse of x_for_position: a point off the track counts as its nearer end, and others go to
// the nearest position. In a range of 0 to 10, a fraction of 0.26 gives 3.
int ThemedSlider::position_at(double x) const
{
    const auto line = track();
    if (maximum() <= minimum() || line.width() <= 0)
        return minimum();
    const auto fraction = std::clamp((x - line.left()) / line.width(), 0.0, 1.0);
    return minimum() + static_cast<int>(std::lround(fraction * (maximum() - minimum())));
}

QSize ThemedSlider::sizeHint() const
{
    return {200, 24};
}

QSize ThemedSlider::minimumSizeHint() const
{
    return {40, 24};
}

// The single path for moves by the user. A disabled slider, or a move that ends at the current
// position, emits nothing.
void ThemedSlider::move_to(int position)
{
    if (!isEnabled())
        return;
    position = std::clamp(position, minimum(), maximum());
    if (position == value())
        return;
    {
        // The blocker silences valueChanged and must be gone before moved_to is emitted, or that
        // signal would be lost as well.
        const QSignalBlocker quiet{this};
        setValue(position);
    }
    update();
    emit moved_to(position);
}

void ThemedSlider::paintEvent(QPaintEvent*)
{
    QPainter painter{this};
    painter.setRenderHint(QPainter::Antialiasing);
    const auto line = track();
    const auto thumb_x = x_for_position(value());
    const QColor active = isEnabled() ? QColor::fromRgbF(0, 0.4f, 0.8f) : QColor{0x9E, 0x9E, 0x9E};
    const QColor inactive = QColor::fromRgbF(0.851f, 0.851f, 0.851f);
    painter.fillRect(QRectF{line.left(), line.top(), thumb_x - line.left(), line.height()}, active);
    painter.fillRect(QRectF{thumb_x, line.top(), line.right() - thumb_x, line.height()}, inactive);
    CustomThumbShape::paint(painter, QPointF{thumb_x, line.center().y()}, pressed, isEnabled());
}

void ThemedSlider::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QSlider::mousePressEvent(event);
    pressed = true;
    setSliderDown(true);
    move_to(position_at(event->position().x()));
    event->accept();
}

void ThemedSlider::mouseMoveEvent(QMouseEvent* event)
{
    if (!pressed)
        return QSlider::mouseMoveEvent(event);
    move_to(position_at(event->position().x()));
    event->accept();
}

void ThemedSlider::mouseReleaseEvent(QMouseEvent* event)
{
    if (!pressed)
        return QSlider::mouseReleaseEvent(event);
    pressed = false;
    setSliderDown(false);
    update();
    event->accept();
}

void ThemedSlider::keyPressEvent(QKeyEvent* event)
{
    // Steps past either end need no check here, because move_to clamps them.
    switch (event->key())
    {
    case Qt::Key_Left:
    case Qt::Key_Down:
        return move_to(value() - 1);
    case Qt::Key_Right:
    case Qt::Key_Up:
        return move_to(value() + 1);
    case Qt::Key_Home:
        return move_to(minimum());
    case Qt::Key_End:
        return move_to(maximum());
    default:
        return QSlider::keyPressEvent(event);
    }
}

MappingSlider::MappingSlider(QWidget* parent) : ThemedSlider{parent}
{
    connect(this, &ThemedSlider::moved_to, this,
            [this](int position) { emit changed(inverse(position)); });
}

void MappingSlider::configure(std::int64_t min, std::int64_t max, std::int64_t value, bool enabled,
                              Mapping mapping, Mapping inverse_mapping)
{
    inverse = std::move(inverse_mapping);
    const auto min_position = mapping(min);
    const auto max_step = mapping(max);
    // A maximum between two steps gets one more position, which stands for the step above it.
    const auto max_position = inverse(max_step) < max ? max_step + 1 : max_step;
    const QSignalBlocker quiet{this};
    // The range comes first, since setValue clamps to whatever range is in force.
    setRange(static_cast<int>(min_position), static_cast<int>(max_position));
    setValue(static_cast<int>(mapping(value)));
    setEnabled(enabled);
    update();
}
} // namespace kestrovia::gui
