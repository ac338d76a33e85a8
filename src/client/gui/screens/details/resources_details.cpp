/*
 * Shows an instance's CPU count, memory and disk as figures, and swaps them for sliders while they
 * are edited. The providers hold text, which is parsed into a count or into bytes; refresh() turns
 * the result and the editing flag into widgets, and both the watches and the button handlers end
 * there. The sliders belong to a form, and form->save() hands their values to the save_ methods,
 * which write the changed ones back to the providers. The saving flag holds refresh() off
 * meanwhile, so that the sliders outlive the save.
 */
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/notifications/notifications.h>
#include <kestrovia/client/gui/platform/client_bridge.h>
#include <kestrovia/client/gui/screens/details/resources_details.h>
#include <kestrovia/client/gui/screens/sliders/resource_sliders.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrovia::gui
{
namespace
{
constexpr auto ellipsis = u'\u2026';

// Takes the font by value, so the caller's font keeps its size while family and weight carry over.
QFont sized(QFont font, int size)
{
    font.setPixelSize(size);
    return font;
}

// Loading, a missing value and text that is no whole number all come out as nullopt, so callers
// handle one kind of unknown: "4" gives 4, "4.5" gives nothing.
std::optional<int> parsed_count(const AsyncValue<QString>& value)
{
    if (!value.has_data() || !value.value)
        return std::nullopt;
    bool ok = false;
    const auto count = value.value->toInt(&ok);
    return ok ? std::optional{count} : std::nullopt;
}

// An exception from the bridge counts as an unknown size, so one unreadable text does not stop
// refresh() from drawing the other figures.
std::optional<std::int64_t> parsed_size(ClientBridge& bridge, const AsyncValue<QString>& value)
{
    if (!value.has_data() || !value.value)
        return std::nullopt;
    try
    {
        return bridge.memory_in_bytes(*value.value);
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

// An unknown size and one the bridge fails to format both show as an ellipsis.
QString size_text(ClientBridge& bridge, std::optional<std::int64_t> bytes)
{
    if (!bytes)
        return QString{ellipsis};
    try
    {
        return bridge.human_readable_memory(*bytes);
    }
    catch (const std::exception&)
    {
        return QString{ellipsis};
    }
}
} // namespace

QLabel* make_section_title(const QString& text, QWidget* parent)
{
    auto* title = new QLabel{text, parent};
    title->setObjectName(QStringLiteral("section-title"));
    title->setFont(sized(title->font(), 24));
    title->setFixedHeight(50);
    return title;
}

QPushButton* make_outlined_button(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton{text, parent};
    button->setStyleSheet(QStringLiteral(
        "QPushButton { color: black; border: 1px solid #333333; padding: 6px 16px; "
        "background: white; } QPushButton:disabled { color: #9E9E9E; border-color: #C0C0C0; }"));
    return button;
}

QPushButton* make_outlined_button(const QString& text, const QString& object_name, QWidget* parent)
{
    auto* button = make_outlined_button(text, parent);
    button->setObjectName(object_name);
    return button;
}

// The stretch pushes the buttons to the right edge. The layout is returned unattached: the caller
// has to add it to the layout of a widget.
QHBoxLayout* make_section_header(const QString& title, std::initializer_list<QPushButton*> buttons,
                                 QWidget* parent)
{
    auto* header = new QHBoxLayout;
    header->addWidget(make_section_title(title, parent));
    header->addStretch();
    for (auto* button : buttons)
        header->addWidget(button);
    return header;
}

QPushButton* make_filled_button(const QString& text, QWidget* parent)
{
    auto* button = new QPushButton{text, parent};
    button->setStyleSheet(
        QStringLiteral("QPushButton { color: white; background: #0E8620; border: none; "
                       "padding: 6px 16px; } QPushButton:disabled { background: #9E9E9E; }"));
    return button;
}

// Builds both faces of the section, the figures and the editors, and leaves it to refresh() which
// one shows. The sliders are not made here, because they take their first value on construction
// and must wait for an edit to begin.
ResourcesDetails::ResourcesDetails(ProviderContainer& container, const QString& name,
                                   QWidget* parent)
    : QWidget{parent}, container{container}, name{name}
{
    auto& state = container.kept<DetailsState>();
    info = container.vm_info(name);
    // VmDetails asks for the same edit page by the same name and dims the other sections by it.
    edit_page = state.active_edit_page(name);
    cpus_provider = state.resource(name, VmResource::cpus);
    ram_provider = state.resource(name, VmResource::memory);
    disk_provider = state.resource(name, VmResource::disk);

    form = new Form{this};
    form->set_auto_validate(true);

    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    configure_button =
        make_outlined_button(QStringLiteral("Configure"), QStringLiteral("configure"), this);
    cancel_button = make_outlined_button(QStringLiteral("Cancel"), QStringLiteral("cancel"), this);
    column->addLayout(
        make_section_header(QStringLiteral("Resources"), {configure_button, cancel_button}, this));
    column->addSpacing(10);

    figures = new QWidget{this};
    auto* figures_row = new QHBoxLayout{figures};
    figures_row->setContentsMargins(0, 0, 0, 0);
    figures_row->setSpacing(86);
    // Goes over the addresses of the label members, so that one loop can create each label and
    // store it in its member.
    for (auto** text : {&cpus_text, &ram_text, &disk_text})
    {
        *text = new QLabel{figures};
        (*text)->setFont(sized((*text)->font(), 16));
        figures_row->addWidget(*text, 1, Qt::AlignTop);
    }
    cpus_text->setObjectName(QStringLiteral("cpus"));
    ram_text->setObjectName(QStringLiteral("memory"));
    disk_text->setObjectName(QStringLiteral("disk"));
    column->addWidget(figures);

    editors = new QWidget{this};
    auto* editors_column = new QVBoxLayout{editors};
    editors_column->setContentsMargins(0, 0, 0, 0);
    editors_column->setSpacing(0);
    editors_row = new QHBoxLayout;
    // The same gap and equal stretches as in the row of figures keep the three columns in place
    // when one row gives way to the other.
    editors_row->setSpacing(86);
    editors_column->addLayout(editors_row);
    editors_column->addSpacing(16);
    save_button = make_filled_button(QStringLiteral("Save changes"), editors);
    save_button->setObjectName(QStringLiteral("save"));
    editors_column->addWidget(save_button, 0, Qt::AlignLeft);
    column->addWidget(editors);

    connect(configure_button, &QPushButton::clicked, this, &ResourcesDetails::configure);
    connect(cancel_button, &QPushButton::clicked, this, &ResourcesDetails::cancel);
    connect(save_button, &QPushButton::clicked, this, &ResourcesDetails::save_changes);

    // From here on a change can call refresh(), so the widgets it touches have to exist before the
    // watches are set.
    watches += info->watch([this](const DetailedInfoItem&) { refresh(); });
    for (auto* provider : {cpus_provider.get(), ram_provider.get(), disk_provider.get()})
        watches += provider->value().watch([this](const AsyncValue<QString>&) { refresh(); });
    refresh();
}

ResourcesDetails::~ResourcesDetails() = default;

// Can run any number of times: while nothing has changed it sets the same texts again and keeps
// the sliders, along with what the user has set on them.
void ResourcesDetails::refresh()
{
    // The writes of a save show their values at once; the sliders that handed them over must
    // not be replaced while they do.
    if (saving)
        return;
    auto& bridge = container.bridge();
    cpus = parsed_count(cpus_provider->value().get());
    ram = parsed_size(bridge, ram_provider->value().get());
    disk = parsed_size(bridge, disk_provider->value().get());
    const bool stopped = status_of(info->get()) == InstanceStatus::STOPPED;
    // Leaving the stopped state ends editing without saving.
    if (!stopped)
        is_editing = false;

    configure_button->setVisible(!is_editing);
    configure_button->setEnabled(stopped);
    set_tooltip(configure_button, QStringLiteral("Stop instance to configure"), !stopped);
    cancel_button->setVisible(is_editing);

    cpus_text->setText(
        l10n().resourcesCpusDisplay(cpus ? QString::number(*cpus) : QString{ellipsis}));
    ram_text->setText(l10n().resourcesMemoryDisplay(size_text(bridge, ram)));
    disk_text->setText(l10n().resourcesDiskDisplay(size_text(bridge, disk)));
    figures->setVisible(!is_editing);
    editors->setVisible(is_editing);

    if (!is_editing)
    {
        // Deleting a null pointer does nothing, so this also holds for refreshes without sliders,
        // and a deleted widget leaves its layout by itself. The pointers are cleared so that the
        // next edit builds new sliders from the values current then.
        delete cpus_slider;
        delete ram_slider;
        delete disk_slider;
        cpus_slider = nullptr;
        ram_slider = nullptr;
        disk_slider = nullptr;
        return;
    }

    // A slider takes its first value once: a changed value replaces it, in its place.
    const auto replace = [this](QWidget* old, QWidget* made, int index)
    {
        // Inserting by index works because the sliders are first made in the order 0, 1, 2 and are
        // dropped together.
        if (old)
        {
            editors_row->replaceWidget(old, made);
            delete old;
        }
        else
            editors_row->insertWidget(index, made, 1, Qt::AlignTop);
    };
    // cpus_key is the value the present slider was built with. Both sides are optionals, so a
    // slider built while the count was unknown is replaced once, say, 4 arrives. Only the slider
    // whose own value changed loses its unsaved setting.
    if (!cpus_slider || cpus_key != cpus)
    {
        auto* made =
            new CpusSlider{container, *form, cpus,
                           [this](std::optional<int> value) { save_cpus(value); }, editors};
        made->setObjectName(QStringLiteral("cpus-slider"));
        replace(cpus_slider, made, 0);
        cpus_slider = made;
        cpus_key = cpus;
    }
    // The comparison is in bytes, so two texts that parse to the same size leave the slider alone.
    if (!ram_slider || ram_key != ram)
    {
        auto* made = new RamSlider{container,
                                   *form,
                                   ram,
                                   [this](std::optional<std::int64_t> value) { save_ram(value); },
                                   default_ram_minimum,
                                   editors};
        made->setObjectName(QStringLiteral("ram-slider"));
        replace(ram_slider, made, 1);
        ram_slider = made;
        ram_key = ram;
    }
    // A known size is both the slider's first value and its minimum: at 10737418240 bytes nothing
    // lower is offered. For an unknown size the minimum is default_disk_minimum.
    if (!disk_slider || disk_key != disk)
    {
        // The disk can only grow.
        auto* made = new DiskSlider{container,
                                    *form,
                                    disk,
                                    [this](std::optional<std::int64_t> value) { save_disk(value); },
                                    disk.value_or(default_disk_minimum),
                                    editors};
        made->setObjectName(QStringLiteral("disk-slider"));
        replace(disk_slider, made, 2);
        disk_slider = made;
        disk_key = disk;
    }
}

// refresh() enables the button for a stopped instance only, and would clear is_editing again for
// one in another state.
void ResourcesDetails::configure()
{
    is_editing = true;
    edit_page->set(ActiveEditPage::resources);
    refresh();
}

// The form is reset while its sliders still exist; leave_editing() deletes them.
void ResourcesDetails::cancel()
{
    form->reset();
    leave_editing();
}

// A failed validation keeps the editors open and writes nothing.
void ResourcesDetails::save_changes()
{
    if (!form->validate())
        return;
    saving = true;
    form->save();
    // Has to be cleared before leave_editing(), whose refresh() would otherwise return at once and
    // leave the sliders up.
    saving = false;
    leave_editing();
}

// The common end of saving and cancelling. Clearing the edit page lifts the dimming of the other
// sections.
void ResourcesDetails::leave_editing()
{
    is_editing = false;
    edit_page->set(std::nullopt);
    refresh();
}

// With refresh() held off, cpus is still the count from before the save. A slider left at 2 on an
// instance with 2 therefore writes nothing, while 4 is written as "4".
void ResourcesDetails::save_cpus(std::optional<int> value)
{
    if (!value || value == cpus)
        return;
    cpus_provider->set(QString::number(*value))
        .on_error(container.notifications().notify_error(
            [](const QString& error) { return l10n().resourcesFailedCpus(error); }));
}

// The size goes out in bytes with its unit, as in "2147483648B", so nothing is rounded to a larger
// unit on the way.
void ResourcesDetails::save_ram(std::optional<std::int64_t> value)
{
    if (!value || value == ram)
        return;
    ram_provider->set(QString::number(*value) + QLatin1Char('B'))
        .on_error(container.notifications().notify_error(
            [](const QString& error) { return l10n().resourcesFailedMemory(error); }));
}

// An unknown present size equals no value, so whatever the slider hands over is then written.
void ResourcesDetails::save_disk(std::optional<std::int64_t> value)
{
    if (!value || value == disk)
        return;
    disk_provider->set(QString::number(*value) + QLatin1Char('B'))
        .on_error(container.notifications().notify_error(
            [](const QString& error) { return l10n().resourcesFailedDisk(error); }));
}
} // namespace kestrovia::gui
