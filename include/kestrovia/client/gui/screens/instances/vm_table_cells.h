// The small views of one instance's live figures that the instance table and the details screen
// place in their cells: the state as a glyph and a word, the CPU usage line, a usage bar for memory
// and disk, and the rules behind them.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>

#include <QColor>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <vector>

class QLabel;

namespace kestrovia::gui
{
// A byte count as the table shows it: "1.5GiB", "1.0KiB", "512B" (one decimal from KiB on, no
// space). A text that is not a whole number shows as "-".
QString format_memory(const QString& bytes);

// The share of `total` that `used` takes: 0 when used cannot be read or the quotient is not
// finite; an unreadable total counts as 1.
double usage_ratio(const QString& used, const QString& total);
// The filled part of the bar: blue below 80 %, orange from there.
QColor usage_colour(double ratio);

// The last 50 CPU samples of one instance, in percent, oldest first, made from the aggregate CPU
// line of the guest's kernel statistics at each new entry.
class CpuUsageHistory
{
public:
    static constexpr std::size_t length = 50;

    CpuUsageHistory();
    // Takes the counters of a new entry (empty while the instance does not run) and appends one
    // sample, dropping the oldest.
    void add(const std::string& cpu_times);
    // Back to 50 zeros and no previous counters: the instance does not run.
    void clear();
    const std::deque<double>& usages() const noexcept { return samples; }

private:
    std::int64_t previous_total = 0;
    std::int64_t previous_idle = 0;
    std::deque<double> samples;
};

// How a state is drawn.
struct StatusLook
{
    enum class Glyph
    {
        filled_circle,
        dots,
        cross,
        question_mark,
        spinner,
    };
    Glyph glyph;
    int size;
    QColor colour;
    // The key of the localised word: "launching" or the state's name in lower case.
    QString word_key;
};
StatusLook status_look(InstanceStatus::Status status, bool launching);

// A text on one line, cut with an ellipsis when the view is too narrow.
class ElidedLabel : public QWidget
{
    Q_OBJECT
public:
    explicit ElidedLabel(QString text = {}, QWidget* parent = nullptr);
    void set_text(const QString& text);
    const QString& text() const noexcept { return full_text; }
    // What is drawn at the present width.
    QString shown_text() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString full_text;
};

// The state's glyph, a gap of 8 and its word (with the whole word as tooltip); a spinner replaces
// the glyph while the instance is being launched.
class VmStatusIcon : public QWidget
{
    Q_OBJECT
public:
    VmStatusIcon(InstanceStatus::Status status, bool launching, QWidget* parent = nullptr);
    void set_status(InstanceStatus::Status status, bool launching);

    const StatusLook& look() const noexcept { return current; }
    QString word() const;

private:
    class Glyph;
    StatusLook current;
    Glyph* glyph;
    ElidedLabel* label;
};

// A usage bar over the used and total byte counts, with "used / total" (or "-") below it.
class MemoryUsage : public QWidget
{
    Q_OBJECT
public:
    MemoryUsage(const QString& used, const QString& total, QWidget* parent = nullptr);
    void set_values(const QString& used, const QString& total);

    double ratio() const noexcept { return current_ratio; }
    QString text() const;

private:
    class Bar;
    double current_ratio = 0;
    Bar* bar;
    QLabel* label;
};

// A line chart of CPU samples: x from 0 to the count minus 1, y from 0 to 110, the area below the
// line filled.
class CpuSparkline : public QWidget
{
    Q_OBJECT
public:
    explicit CpuSparkline(QWidget* parent = nullptr);
    void set_samples(std::vector<double> samples);
    const std::vector<double>& samples() const noexcept { return points; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<double> points;
};
} // namespace kestrovia::gui
