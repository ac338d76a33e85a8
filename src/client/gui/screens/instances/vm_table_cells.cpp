/*
 * Supplies cell widgets of the instance table and the plain functions that work out what they
 * show. Byte counts arrive as strings and become texts, ratios and colours for MemoryUsage; CPU
 * counter lines go through CpuUsageHistory, which turns the difference between successive lines
 * into percentages of the kind CpuSparkline plots. A status goes through status_look, whose result
 * VmStatusIcon splits between its painted glyph and an eliding label. The widgets take new values
 * through setters that store and repaint, so a cell can be updated in place.
 */
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/screens/instances/instance_table_texts.h>
#include <kestrovia/client/gui/screens/instances/vm_table_cells.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kestrovia::gui
{
using namespace Qt::Literals::StringLiterals;

namespace
{
constexpr QRgb green = 0xFF0C8420;
constexpr QRgb grey = 0xFF757575;

// Reads every field as a whole decimal number; none when one is not.
std::optional<std::vector<std::int64_t>> counters_of(const std::string& cpu_times)
{
    const auto fields = QString::fromStdString(cpu_times).split(u' ');
    std::vector<std::int64_t> counters;
    // Splitting on single spaces keeps empty fields, so the two spaces after the leading word in
    // "cpu  10 0 5 85" make field 1 empty and the counters start at field 2. At most eight
    // counters are taken; later fields are neither summed nor checked. An empty line gives an
    // empty list, not nullopt.
    for (qsizetype i = 2; i < fields.size() && counters.size() < 8; ++i)
    {
        bool whole = false;
        const auto value = fields[i].toLongLong(&whole);
        if (!whole)
            return std::nullopt;
        counters.push_back(value);
    }
    return counters;
}
} // namespace

QString format_memory(const QString& bytes)
{
    bool whole = false;
    const auto b = bytes.toLongLong(&whole);
    if (!whole)
        return instance_table_texts::none;
    static const std::pair<const char16_t*, qint64> units[] = {
        {u"GiB", 1073741824}, {u"MiB", 1048576}, {u"KiB", 1024}};
    // The first unit that fits wins, so the units must stay in descending order: 1610612736 gives
    // 1.5GiB and 2048 gives 2.0KiB. Values below 1024 fall through to plain bytes.
    for (const auto& [unit, size] : units)
        if (b >= size)
            return QString::number(static_cast<double>(b) / static_cast<double>(size), 'f', 1) +
                   QString::fromUtf16(unit);
    return QString::number(b) + u"B"_s;
}

double usage_ratio(const QString& used, const QString& total)
{
    bool ok = false;
    auto u = used.toDouble(&ok);
    if (!ok)
        u = 0;
    auto t = total.toDouble(&ok);
    if (!ok)
        t = 1;
    const auto ratio = u / t;
    // A total of zero makes the ratio infinite or not a number; it becomes 0 here, which
    // MemoryUsage shows as no value.
    return std::isfinite(ratio) ? ratio : 0;
}

QColor usage_colour(double ratio)
{
    return QColor::fromRgba(ratio < 0.8 ? 0xFF0066CC : 0xFFEC6C04);
}

// The window starts full of zeros, and add() drops one sample for each it appends, so its length
// stays fixed and pop_front() has something to remove.
CpuUsageHistory::CpuUsageHistory() : samples(length, 0.0) {}

void CpuUsageHistory::add(const std::string& cpu_times)
{
    auto sample = 0.0;
    const auto counters = counters_of(cpu_times);
    // Fewer than four counters carry no idle time: such a line counts as no line, like a
    // malformed one, and the previous counters stay.
    if (counters && counters->size() >= 4)
    {
        std::int64_t total = 0;
        for (const auto counter : *counters)
            total += counter;
        const auto idle = (*counters)[3];
        const auto total_delta = total - previous_total;
        // Counters that did not move, or went back (the guest rebooted), give no busy share: the
        // sample is 0 and the new counters are the baseline.
        if (total_delta > 0)
        {
            const auto busy = static_cast<double>(total_delta - (idle - previous_idle));
            sample =
                std::clamp(std::round(busy * 100.0 / static_cast<double>(total_delta)), 0.0, 100.0);
        }
        previous_total = total;
        previous_idle = idle;
    }
    // Reached for unreadable lines too, with a sample of 0, so each call moves the plot by one
    // step.
    samples.pop_front();
    samples.push_back(sample);
}

// With the baseline back at 0, the next line is measured from zero, as the first one is: its
// sample is the busy share of the counters' whole run.
void CpuUsageHistory::clear()
{
    previous_total = 0;
    previous_idle = 0;
    samples.assign(length, 0.0);
}

// word_key is not shown as it is: VmStatusIcon::word() passes it to the localized messages.
// Launching wins over any status, and a status without a case gets the question mark.
StatusLook status_look(InstanceStatus::Status status, bool launching)
{
    using Glyph = StatusLook::Glyph;
    if (launching)
        return {Glyph::spinner, 10, QColor::fromRgba(grey), u"launching"_s};
    switch (status)
    {
    case InstanceStatus::RUNNING:
        return {Glyph::filled_circle, 10, QColor::fromRgba(green), u"running"_s};
    case InstanceStatus::DELAYED_SHUTDOWN:
        return {Glyph::filled_circle, 10, QColor::fromRgba(green), u"delayed_shutdown"_s};
    case InstanceStatus::STOPPED:
        return {Glyph::filled_circle, 10, QColor::fromRgba(0xFF000000), u"stopped"_s};
    case InstanceStatus::SUSPENDED:
        return {Glyph::filled_circle, 10, QColor::fromRgba(0xFF666666), u"suspended"_s};
    case InstanceStatus::UNAVAILABLE:
        return {Glyph::filled_circle, 10, QColor::fromRgba(grey), u"unavailable"_s};
    case InstanceStatus::STARTING:
        return {Glyph::dots, 15, QColor::fromRgba(grey), u"starting"_s};
    case InstanceStatus::RESTARTING:
        return {Glyph::dots, 15, QColor::fromRgba(grey), u"restarting"_s};
    case InstanceStatus::SUSPENDING:
        return {Glyph::dots, 15, QColor::fromRgba(grey), u"suspending"_s};
    case InstanceStatus::DELETED:
        return {Glyph::cross, 15, QColor::fromRgba(0xFFFF5252), u"deleted"_s};
    default:
        return {Glyph::question_mark, 15, QColor::fromRgba(grey), u"unknown"_s};
    }
}

ElidedLabel::ElidedLabel(QString text, QWidget* parent)
    : QWidget{parent}, full_text{std::move(text)}
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::set_text(const QString& text)
{
    if (text == full_text)
        return;
    full_text = text;
    updateGeometry();
    update();
}

QString ElidedLabel::shown_text() const
{
    return fontMetrics().elidedText(full_text, Qt::ElideRight, width());
}

QSize ElidedLabel::sizeHint() const
{
    // A little slack: eliding measures a text a pixel or so wider than its advance.
    return {fontMetrics().horizontalAdvance(full_text) + 2, fontMetrics().height()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    // A zero minimum width lets a layout squeeze the label below its text, which is when
    // shown_text() elides.
    return {0, fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter{this};
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown_text());
}

class VmStatusIcon::Glyph : public QWidget
{
public:
    explicit Glyph(QWidget* parent) : QWidget{parent}
    {
        spin.setInterval(50);
        connect(&spin, &QTimer::timeout, this,
                [this]
                {
                    // 30 degrees every 50 ms is twelve steps, or 600 ms, a turn.
                    angle = (angle + 30) % 360;
                    update();
                });
    }

    void show_look(const StatusLook& look)
    {
        current = look;
        setFixedSize(look.size, look.size);
        // The timer runs just for the spinner, so the other glyphs cause no periodic repaints.
        if (look.glyph == StatusLook::Glyph::spinner)
            spin.start();
        else
            spin.stop();
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter{this};
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF box = rect();
        switch (current.glyph)
        {
        case StatusLook::Glyph::filled_circle:
            painter.setPen(Qt::NoPen);
            painter.setBrush(current.colour);
            painter.drawEllipse(box);
            break;
        case StatusLook::Glyph::dots:
        {
            painter.setPen(Qt::NoPen);
            painter.setBrush(current.colour);
            const auto radius = box.width() / 10;
            for (int i = 0; i < 3; ++i)
                painter.drawEllipse(QPointF{box.width() * (i + 1) / 4, box.center().y()}, radius,
                                    radius);
            break;
        }
        case StatusLook::Glyph::cross:
        {
            painter.setPen(QPen{current.colour, 2});
            const auto inner = box.adjusted(3, 3, -3, -3);
            painter.drawLine(inner.topLeft(), inner.bottomRight());
            painter.drawLine(inner.topRight(), inner.bottomLeft());
            break;
        }
        case StatusLook::Glyph::question_mark:
        {
            painter.setPen(QPen{current.colour, 1.5});
            painter.drawEllipse(box.adjusted(1, 1, -1, -1));
            auto small = painter.font();
            small.setPixelSize(10);
            small.setBold(true);
            painter.setFont(small);
            painter.drawText(box, Qt::AlignCenter, u"?"_s);
            break;
        }
        case StatusLook::Glyph::spinner:
            painter.setPen(QPen{QColor::fromRgba(0xFF0066CC), 1.5});
            // Qt counts arc angles in sixteenths of a degree, counter-clockwise; the minus sign
            // makes the 270 degree arc turn clockwise.
            painter.drawArc(box.adjusted(1, 1, -1, -1), -angle * 16, 270 * 16);
            break;
        }
    }

private:
    StatusLook current{};
    QTimer spin;
    int angle = 0;
};

VmStatusIcon::VmStatusIcon(InstanceStatus::Status status, bool launching, QWidget* parent)
    : QWidget{parent}, current{status_look(status, launching)}, glyph{new Glyph{this}},
      label{new ElidedLabel{{}, this}}
{
    auto* row = new QHBoxLayout{this};
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(glyph, 0, Qt::AlignVCenter);
    row->addWidget(label, 1, Qt::AlignVCenter);
    set_status(status, launching);
}

void VmStatusIcon::set_status(InstanceStatus::Status status, bool launching)
{
    // word() reads current, so it must be assigned first. The tooltip carries the whole word for
    // when the label is elided.
    current = status_look(status, launching);
    glyph->show_look(current);
    const auto text = word();
    label->set_text(non_breaking(text));
    label->setToolTip(text);
}

QString VmStatusIcon::word() const
{
    return l10n().vmStatusLabel(current.word_key);
}

class MemoryUsage::Bar : public QWidget
{
public:
    explicit Bar(QWidget* parent) : QWidget{parent}
    {
        setFixedHeight(4);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void set_ratio(double value)
    {
        ratio = value;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter{this};
        painter.fillRect(rect(), QColor::fromRgba(0x3D006ADA));
        // The fill is limited to the bar while the colour uses the raw ratio: 1.3 fills the whole
        // width in the colour for 0.8 and above.
        const auto filled = std::clamp(ratio, 0.0, 1.0);
        painter.fillRect(QRectF{0, 0, width() * filled, static_cast<double>(height())},
                         usage_colour(ratio));
    }

private:
    double ratio = 0;
};

MemoryUsage::MemoryUsage(const QString& used, const QString& total, QWidget* parent)
    : QWidget{parent}, bar{new Bar{this}}, label{new QLabel{this}}
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addStretch(1);
    column->addWidget(bar);
    auto small = label->font();
    small.setPixelSize(11);
    label->setFont(small);
    column->addWidget(label, 0, Qt::AlignLeft | Qt::AlignBottom);
    set_values(used, total);
}

void MemoryUsage::set_values(const QString& used, const QString& total)
{
    current_ratio = usage_ratio(used, total);
    bar->set_ratio(current_ratio);
    // Half a GiB of one GiB reads 512.0MiB / 1.0GiB. A ratio of 0, be it from no use, an
    // unreadable used value or a zero total, shows the placeholder instead.
    label->setText(current_ratio == 0 ? instance_table_texts::none
                                      : format_memory(used) + u" / "_s + format_memory(total));
}

QString MemoryUsage::text() const
{
    return label->text();
}

CpuSparkline::CpuSparkline(QWidget* parent) : QWidget{parent}
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void CpuSparkline::set_samples(std::vector<double> samples)
{
    if (samples == points)
        return;
    points = std::move(samples);
    update();
}

QSize CpuSparkline::sizeHint() const
{
    return {100, 30};
}

void CpuSparkline::paintEvent(QPaintEvent*)
{
    // One point would make the divisor last 0, and none would make points.size() - 1 wrap around.
    if (points.size() < 2)
        return;
    QPainter painter{this};
    painter.setRenderHint(QPainter::Antialiasing);
    const auto w = static_cast<double>(width());
    const auto h = static_cast<double>(height());
    const auto last = static_cast<double>(points.size() - 1);
    QPainterPath line;
    for (std::size_t i = 0; i < points.size(); ++i)
    {
        // Points spread evenly from edge to edge. Dividing by 110 leaves headroom: at height 33 a
        // sample of 100 is drawn at y = 3, so its line is not cut off.
        const QPointF point{w * static_cast<double>(i) / last, h - h * points[i] / 110.0};
        if (i == 0)
            line.moveTo(point);
        else
            line.lineTo(point);
    }
    // The shape closed through the bottom corners is a copy, so the stroke below follows the
    // samples and not the sides and floor.
    auto area = line;
    area.lineTo(w, h);
    area.lineTo(0, h);
    area.closeSubpath();
    painter.fillPath(area, QColor::fromRgba(0xFF717171));
    painter.setPen(QPen{QColor::fromRgba(0xFF666666), 1});
    painter.drawPath(line);
}
} // namespace kestrovia::gui
