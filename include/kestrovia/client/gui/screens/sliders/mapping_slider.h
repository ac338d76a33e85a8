// The byte-size sliders' scale and the slider control itself. Sizes move in eight equal steps
// per doubling (1, 1.125 ... 1.875, 2, 2.25 ... GiB), fine for small sizes and coarse for large
// ones; the slider works on those step positions and reports byte counts.
#pragma once

#include <QSlider>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>

class QPainter;

namespace kestrovia::gui
{
// The whole-number base-2 logarithm of a positive count (0 for anything below 1).
int log2(std::int64_t value);
// The step position of a byte count; sizes between two steps map to the step below. Sizes under
// one 512-byte unit map to position 0.
std::int64_t non_linear_mapping(std::int64_t bytes);
// The byte count of a step position; negative positions count as 0.
std::int64_t non_linear_inverse_mapping(std::int64_t position);

// Shown numbers from bytes (real division).
double bytes_to_bytes(std::int64_t bytes);
double bytes_to_kibi(std::int64_t bytes);
double bytes_to_mebi(std::int64_t bytes);
double bytes_to_gibi(std::int64_t bytes);
// Bytes from shown numbers. The number times 1024 is truncated once, so a number in MiB or GiB
// resolves to 1/1024 of its unit; counts beyond 64 bits saturate.
std::int64_t kibi(double number);
std::int64_t mebi(double number);
std::int64_t gibi(double number);
std::int64_t bytes_from_bytes(double number);

struct SizeUnit
{
    QString label;
    double (*to_unit)(std::int64_t);
    std::int64_t (*from_unit)(double);
};
// "B", "KiB", "MiB", "GiB", in the order of the unit menu.
const std::array<SizeUnit, 4>& size_units();
// The unit the controls start with (GiB).
const SizeUnit& default_size_unit();

// "2" for 2 and 2.0, "1.50" for 1.5: whole numbers without decimals, others with two.
QString to_nice_string(double number);
QString to_nice_string(std::int64_t number);

// The drawing of every slider's thumb: the standard white disc, then a grey ring around it.
struct CustomThumbShape
{
    static constexpr double radius = 8;
    static constexpr double elevation = 1;
    static constexpr double pressed_elevation = 4;
    static constexpr double ring_width = 1.5;
    static constexpr unsigned ring_colour = 0xFF757575;
    static void paint(QPainter& painter, QPointF centre, bool pressed, bool enabled);
};

// The track of every slider: 3 in from each side of the slider's box, vertically centred.
struct CustomTrackShape
{
    static constexpr double height = 2;
    static QRectF track_rect(QPointF offset, QSizeF box, double track_height = height);
};

// An integer slider drawn with the shapes above, whose value follows a press or a drag along
// the track; every position is one step.
class ThemedSlider : public QSlider
{
    Q_OBJECT
public:
    explicit ThemedSlider(QWidget* parent = nullptr);

    // Where on the widget the thumb's centre stands for `position`.
    double x_for_position(int position) const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // The user moved the slider to `position`.
    void moved_to(int position);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QRectF track() const;
    int position_at(double x) const;
    void move_to(int position);

    bool pressed = false;
};

// A slider between two byte counts over the step positions: the last position stands for the
// step above `max` when `max` lies between two steps. Not enabled, it is drawn disabled and
// reports nothing.
class MappingSlider : public ThemedSlider
{
    Q_OBJECT
public:
    using Mapping = std::function<std::int64_t(std::int64_t)>;

    explicit MappingSlider(QWidget* parent = nullptr);

    void configure(std::int64_t min, std::int64_t max, std::int64_t value, bool enabled,
                   Mapping mapping = non_linear_mapping,
                   Mapping inverse_mapping = non_linear_inverse_mapping);

signals:
    // The user moved the slider: the bytes of the position.
    void changed(std::int64_t bytes);

private:
    Mapping inverse = non_linear_inverse_mapping;
};
} // namespace kestrovia::gui
