/*
 * Lets the user set a size by slider or by text in a chosen unit, as one field of a Form. The size
 * is kept in bytes in field_value, which may be empty, and text, slider, bounds and warning are
 * all derived from it. An edit updates field_value first, then the widgets through refresh, and
 * finally tells the form and any listeners. Updates from code use setText and configure, which do
 * not trigger the edit handlers, so the two inputs cannot set each other off.
 */
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/screens/sliders/memory_slider.h>

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QValidator>

#include <algorithm>
#include <cmath>

namespace kestrovia::gui
{
namespace
{
constexpr unsigned warning_colour = 0xFFCC7900;

std::optional<double> parsed_real(const QString& text)
{
    bool ok = false;
    const auto number = text.toDouble(&ok);
    if (!ok || !std::isfinite(number))
        return std::nullopt;
    return number;
}

bool parses_as_integer(const QString& text)
{
    bool ok = false;
    text.trimmed().toLongLong(&ok);
    return ok;
}

// Accepts an empty text, an integer for bytes and a number for the other units; anything else
// is refused, so the previous text stays.
class SizeTextValidator final : public QValidator
{
public:
    SizeTextValidator(const SizeUnit* const& unit, QObject* parent) : QValidator{parent}, unit{unit}
    {
    }

    State validate(QString& input, int&) const override
    {
        if (input.isEmpty())
            return Acceptable;
        // The unit is read at each check: "1.5" is accepted for GiB but refused for bytes.
        const bool bytes = unit->label == QStringLiteral("B");
        const bool valid = bytes ? parses_as_integer(input) : parsed_real(input).has_value();
        return valid ? Acceptable : Invalid;
    }

private:
    // A reference to the slider's own pointer, not a copy, so choosing another unit changes the
    // rule without replacing the validator. The pointer has to outlive the validator's use.
    const SizeUnit* const& unit;
};

QPixmap warning_sign()
{
    QPixmap pixmap{16, 16};
    pixmap.fill(Qt::transparent);
    QPainter painter{&pixmap};
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor amber = QColor::fromRgba(warning_colour);
    QPainterPath triangle;
    triangle.moveTo(8, 1.5);
    triangle.lineTo(15, 14.5);
    triangle.lineTo(1, 14.5);
    triangle.closeSubpath();
    QPen outline{amber, 1.5};
    outline.setJoinStyle(Qt::RoundJoin);
    painter.setPen(outline);
    painter.setBrush(amber);
    painter.drawPath(triangle);
    painter.setPen(QPen{Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap});
    painter.drawLine(QPointF{8, 5.5}, QPointF{8, 10});
    painter.drawPoint(QPointF{8, 12.3});
    return pixmap;
}

QFont sized(QFont font, int size)
{
    font.setPixelSize(size);
    return font;
}
} // namespace

QWidget* make_over_provisioning_warning(const QString& text, QWidget* parent)
{
    auto* row = new QWidget{parent};
    row->setObjectName(QStringLiteral("over-provisioning"));
    auto* layout = new QHBoxLayout{row};
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    auto* icon = new QLabel{row};
    icon->setPixmap(warning_sign());
    auto* label = new QLabel{text, row};
    layout->addWidget(icon);
    layout->addWidget(label);
    layout->addStretch();
    return row;
}

// A missing or throwing formatter only costs the label its text; the slider itself keeps working.
QString memory_text_or_empty(const MemoryText& memory_text, std::int64_t bytes)
{
    if (!memory_text)
        return {};
    try
    {
        return memory_text(bytes);
    }
    catch (const std::exception&)
    {
        return {};
    }
}

MemorySlider::MemorySlider(Form& form, std::optional<std::int64_t> initial_value, OnSaved on_saved,
                           QString label, MemoryLimits limits, MemoryText memory_text,
                           QWidget* parent)
    : QWidget{parent}, FormField{form}, initial{initial_value}, on_saved{std::move(on_saved)},
      label_text{std::move(label)}, current{limits}, memory_text{std::move(memory_text)},
      field_value{initial_value}, chosen_unit{&default_size_unit()}
{
    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* first_row = new QHBoxLayout;
    // The label keeps its distance from the field however narrow the slider gets.
    first_row->setSpacing(8);
    auto* title = new QLabel{label_text, this};
    title->setObjectName(QStringLiteral("label"));
    title->setFont(sized(title->font(), 16));
    text_field = new QLineEdit{this};
    text_field->setObjectName(QStringLiteral("text"));
    text_field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    text_field->setMinimumWidth(65);
    text_field->setValidator(new SizeTextValidator{chosen_unit, text_field});
    text_field->installEventFilter(this);
    // The initial value is shown as given, without clamping; with no initial value the text stays
    // empty.
    if (initial)
        text_field->setText(to_nice_string(chosen_unit->to_unit(*initial)));
    unit_menu = new QComboBox{this};
    unit_menu->setObjectName(QStringLiteral("unit"));
    unit_menu->setFixedWidth(70);
    for (const auto& unit : size_units())
        unit_menu->addItem(unit.label);
    // The last entry is the default unit that chosen_unit already points to, so the menu and the
    // pointer start out in agreement.
    unit_menu->setCurrentIndex(static_cast<int>(size_units().size()) - 1);
    first_row->addWidget(title);
    first_row->addStretch();
    first_row->addWidget(text_field);
    first_row->addWidget(unit_menu);
    column->addLayout(first_row);
    column->addSpacing(25);

    slider = new MappingSlider{this};
    slider->setObjectName(QStringLiteral("slider"));
    column->addWidget(slider);
    column->addSpacing(5);
    auto* bounds = new QHBoxLayout;
    min_label = new QLabel{this};
    min_label->setObjectName(QStringLiteral("min"));
    max_label = new QLabel{this};
    max_label->setObjectName(QStringLiteral("max"));
    bounds->addWidget(min_label);
    bounds->addStretch();
    bounds->addWidget(max_label);
    column->addLayout(bounds);

    warning = new QWidget{this};
    auto* warning_column = new QVBoxLayout{warning};
    warning_column->setContentsMargins(0, 25, 0, 0);
    warning_column->addWidget(make_over_provisioning_warning(
        l10n().memorySliderOverProvisioning(label_text.toLower()), warning));
    column->addWidget(warning);

    connect(text_field, &QLineEdit::textEdited, this, &MemorySlider::on_text_edited);
    connect(unit_menu, &QComboBox::activated, this, &MemorySlider::on_unit_chosen);
    connect(slider, &MappingSlider::changed, this, &MemorySlider::on_slider_changed);
    // refresh touches the slider, the bounds, the text field and the warning, so it can run only
    // after all of them exist.
    refresh();
}

// Changes the limits but not field_value, so a size that a lower maximum cuts off comes back when
// the maximum rises again. value_changed is not emitted.
void MemorySlider::set_limits(MemoryLimits limits)
{
    if (limits == current)
        return;
    current = limits;
    refresh();
}

std::int64_t MemorySlider::clamped(std::int64_t bytes) const
{
    // std::clamp is undefined when the upper bound lies below the lower one, so a maximum under
    // the minimum is treated as equal to it.
    return std::clamp(bytes, current.min, std::max(current.min, current.max));
}

void MemorySlider::show_text_of(std::int64_t bytes)
{
    text_field->setText(to_nice_string(chosen_unit->to_unit(bytes)));
}

// The stored size is clamped, but the text is left as typed so that typing can go on. With a
// maximum of 8 GiB, typing 12 stores 8 GiB, and the text turns into "8" when the field loses
// focus. A text that is no number, such as an empty one, keeps the previous size.
void MemorySlider::on_text_edited(const QString& text)
{
    const auto number = parsed_real(text);
    if (!number)
        return;
    field_value = clamped(chosen_unit->from_unit(*number));
    // The widgets are brought up to date before changed() gives the form a chance to validate.
    refresh();
    changed();
    emit value_changed();
}

// Only the display changes, not the size in bytes: 1.5 GiB becomes "1536" in MiB. Listeners are
// therefore not told.
void MemorySlider::on_unit_chosen(int index)
{
    if (index < 0 || index >= static_cast<int>(size_units().size()))
        return;
    chosen_unit = &size_units()[static_cast<std::size_t>(index)];
    if (field_value)
        show_text_of(clamped(*field_value));
}

void MemorySlider::on_slider_changed(std::int64_t bytes)
{
    // The size is stored as the slider gives it, which can lie above the maximum at the last
    // position; the text shown here and the value handed out by save are clamped.
    field_value = bytes;
    show_text_of(clamped(bytes));
    refresh();
    changed();
    emit value_changed();
}

bool MemorySlider::eventFilter(QObject* watched, QEvent* event)
{
    // Leaving the field shows the value in full, in place of whatever part was typed.
    if (watched == text_field && event->type() == QEvent::FocusOut && field_value)
        show_text_of(*field_value);
    return QWidget::eventFilter(watched, event);
}

void MemorySlider::refresh()
{
    // Without a value the slider stands at the minimum, while field_value stays empty and the text
    // is not touched.
    const auto shown = field_value.value_or(current.min);
    slider->configure(current.min, current.max, shown, current.enabled);
    min_label->setText(memory_text_or_empty(memory_text, current.min));
    max_label->setText(memory_text_or_empty(memory_text, current.max));
    text_field->setEnabled(current.enabled);
    // The warning depends on the host limit, not on the maximum: a host limit of 8 GiB brings it
    // up for 9 GiB but not for 8 GiB.
    warning->setVisible(current.host_limit < shown);
}

void MemorySlider::save()
{
    // No value is passed on as nullopt, not as the minimum, so the receiver can tell the two
    // apart.
    if (on_saved)
        on_saved(field_value ? std::optional{clamped(*field_value)} : std::nullopt);
}

void MemorySlider::reset()
{
    // Restored first, because refresh reads it. The form's changed() is not called, so a reset by
    // itself does not start automatic validation.
    field_value = initial;
    if (initial)
        show_text_of(*initial);
    else
        text_field->clear();
    refresh();
    emit value_changed();
}
} // namespace kestrovia::gui
