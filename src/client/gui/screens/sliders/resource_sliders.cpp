#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/platform/client_bridge.h>
#include <kestrovia/client/gui/screens/sliders/mapping_slider.h>
#include <kestrovia/client/gui/screens/sliders/resource_sliders.h>
#include <kestrovia/client/gui/state/provider_container.h>

#include <QEvent>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace kestrovia::gui
{
namespace
{
std::optional<int> parsed_integer(const QString& text)
{
    bool ok = false;
    const auto number = text.trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return static_cast<int>(std::clamp<long long>(number, std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
}

// Accepts an empty text or a whole number; anything else keeps the previous text.
class CountValidator final : public QValidator
{
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override
    {
        if (input.isEmpty())
            return Acceptable;
        bool ok = false;
        input.trimmed().toLongLong(&ok);
        return ok ? Acceptable : Invalid;
    }
};

std::int64_t clamped_to_int64(std::uint64_t value)
{
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

QFont sized(QFont font, int size)
{
    font.setPixelSize(size);
    return font;
}

// Hands the daemon's information to the control once it is known (none when it failed), unless
// the control is gone by then.
template <typename Control>
void follow_host_info(ProviderContainer& container, Control* control)
{
    container.daemon_info().on_settled(
        [guard = QPointer<Control>{control}](const Future<DaemonInfoReply>& reply)
        {
            if (!guard)
                return;
            guard->set_host_info(reply.has_value() ? HostInfo{reply.value()} : std::nullopt);
        });
}

MemoryText bridge_memory_text(ProviderContainer& container)
{
    return [&bridge = container.bridge()](std::int64_t bytes)
    { return bridge.human_readable_memory(bytes); };
}

void wrap(QWidget* owner, QWidget* child)
{
    auto* layout = new QVBoxLayout{owner};
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
}
} // namespace

CpusSlider::CpusSlider(ProviderContainer& container, Form& form, std::optional<int> initial_value,
                       OnSaved on_saved, QWidget* parent)
    : CpusSlider{form, initial_value, std::move(on_saved), parent}
{
    follow_host_info(container, this);
}

CpusSlider::CpusSlider(Form& form, std::optional<int> initial_value, OnSaved on_saved,
                       QWidget* parent)
    : QWidget{parent}, FormField{form}, initial{initial_value}, on_saved{std::move(on_saved)},
      field_value{initial_value}
{
    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* first_row = new QHBoxLayout;
    auto* title = new QLabel{QStringLiteral("CPUs"), this};
    title->setObjectName(QStringLiteral("label"));
    title->setFont(sized(title->font(), 16));
    text_field = new QLineEdit{this};
    text_field->setObjectName(QStringLiteral("text"));
    text_field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    text_field->setFixedWidth(65);
    text_field->setValidator(new CountValidator{text_field});
    text_field->installEventFilter(this);
    if (initial)
        text_field->setText(QString::number(*initial));
    first_row->addWidget(title);
    first_row->addStretch();
    first_row->addWidget(text_field);
    column->addLayout(first_row);
    column->addSpacing(25);

    slider = new ThemedSlider{this};
    slider->setObjectName(QStringLiteral("slider"));
    column->addWidget(slider);
    column->addSpacing(5);
    auto* bounds = new QHBoxLayout;
    auto* min_label = new QLabel{QStringLiteral("1"), this};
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
        l10n().memorySliderOverProvisioning(QStringLiteral("cores")), warning));
    column->addWidget(warning);

    connect(text_field, &QLineEdit::textEdited, this, &CpusSlider::on_text_edited);
    connect(slider, &ThemedSlider::moved_to, this, &CpusSlider::on_moved);
    refresh();
}

void CpusSlider::set_host_info(const HostInfo& info)
{
    const auto cpus = info ? static_cast<int>(std::min<std::uint32_t>(
                                 info->cpus(), std::numeric_limits<int>::max()))
                           : 1;
    if (cpus == host_cpus)
        return;
    host_cpus = cpus;
    refresh();
}

void CpusSlider::on_text_edited(const QString& text)
{
    const auto number = parsed_integer(text);
    if (!number)
        return;
    field_value = std::clamp(*number, 1, max);
    refresh();
    changed();
    emit value_changed();
}

void CpusSlider::on_moved(int position)
{
    field_value = position;
    text_field->setText(QString::number(position));
    refresh();
    changed();
    emit value_changed();
}

bool CpusSlider::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == text_field && event->type() == QEvent::FocusOut && field_value)
        text_field->setText(QString::number(*field_value));
    return QWidget::eventFilter(watched, event);
}

void CpusSlider::refresh()
{
    max = std::max(initial.value_or(1), host_cpus);
    const auto shown = field_value.value_or(1);
    {
        const QSignalBlocker quiet{slider};
        slider->setRange(1, max);
        slider->setValue(shown);
    }
    slider->update();
    max_label->setText(QString::number(max));
    warning->setVisible(host_cpus < shown);
}

void CpusSlider::save()
{
    if (on_saved)
        on_saved(field_value);
}

void CpusSlider::reset()
{
    field_value = initial;
    if (initial)
        text_field->setText(QString::number(*initial));
    else
        text_field->clear();
    refresh();
    emit value_changed();
}

RamSlider::RamSlider(ProviderContainer& container, Form& form,
                     std::optional<std::int64_t> initial_value, MemorySlider::OnSaved on_saved,
                     std::int64_t min, QWidget* parent)
    : RamSlider{form,  initial_value, std::move(on_saved), min, bridge_memory_text(container),
                parent}
{
    follow_host_info(container, this);
}

RamSlider::RamSlider(Form& form, std::optional<std::int64_t> initial_value,
                     MemorySlider::OnSaved on_saved, std::int64_t min, MemoryText memory_text,
                     QWidget* parent)
    : QWidget{parent}, initial{initial_value}, min{min}
{
    const auto host_memory = min;
    control =
        new MemorySlider{form,
                         initial,
                         std::move(on_saved),
                         QStringLiteral("Memory"),
                         {min, std::max(initial.value_or(min), host_memory), true, host_memory},
                         std::move(memory_text),
                         this};
    wrap(this, control);
}

void RamSlider::set_host_info(const HostInfo& info)
{
    const auto host_memory = info ? clamped_to_int64(info->memory()) : min;
    control->set_limits({min, std::max(initial.value_or(min), host_memory), true, host_memory});
}

namespace
{
MemoryLimits disk_limits(const HostInfo& info, std::optional<std::int64_t> initial,
                         std::int64_t min)
{
    const auto free = info ? clamped_to_int64(info->available_space()) : min;
    const auto max = std::max(initial.value_or(0), free);
    return {min, max, max != min, free};
}
} // namespace

DiskSlider::DiskSlider(ProviderContainer& container, Form& form,
                       std::optional<std::int64_t> initial_value, MemorySlider::OnSaved on_saved,
                       std::int64_t min, QWidget* parent)
    : DiskSlider{form,  initial_value, std::move(on_saved), min, bridge_memory_text(container),
                 parent}
{
    follow_host_info(container, this);
}

DiskSlider::DiskSlider(Form& form, std::optional<std::int64_t> initial_value,
                       MemorySlider::OnSaved on_saved, std::int64_t min, MemoryText memory_text,
                       QWidget* parent)
    : QWidget{parent}, initial{initial_value}, min{min}
{
    control = new MemorySlider{form,
                               initial,
                               std::move(on_saved),
                               QStringLiteral("Disk"),
                               disk_limits(std::nullopt, initial, min),
                               std::move(memory_text),
                               this};
    wrap(this, control);
    set_host_info(std::nullopt);
}

void DiskSlider::set_host_info(const HostInfo& info)
{
    const auto limits = disk_limits(info, initial, min);
    control->set_limits(limits);
    // Only a size above the minimum can be offered; at the minimum the control explains why it
    // does not move.
    setToolTip(limits.enabled ? QString{} : QStringLiteral("Disk size cannot be decreased"));
}
} // namespace kestrovia::gui
