/*
 * Shows whether an instance is connected to the bridged network and edits that flag in place
 * through a form with one checkbox. The instance's info, the flag, the bridged-network setting and
 * the list of networks are all watched, and each change runs refresh, which sets the widgets from
 * the current values. The buttons change is_editing and the shared edit page, then refresh as
 * well. A save passes from the form to the field's callback and on to BridgedDetails::save, which
 * writes the flag through the resource notifier.
 */
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/notifications/notifications.h>
#include <kestrovia/client/gui/screens/details/bridged_details.h>
#include <kestrovia/client/gui/screens/details/resources_details.h>
#include <kestrovia/client/gui/settings_notifiers.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace kestrovia::gui
{
namespace
{
// Unknown is kept apart from false: a value still loading, failed or spelled otherwise, such as
// "True", gives nullopt.
std::optional<bool> truth_of(const AsyncValue<QString>& value)
{
    if (!value.has_data() || !value.value)
        return std::nullopt;
    if (*value.value == QStringLiteral("true"))
        return true;
    if (*value.value == QStringLiteral("false"))
        return false;
    return std::nullopt;
}
} // namespace

BridgedField::BridgedField(Form& form, bool initial, std::function<void(bool)> on_saved,
                           QWidget* parent)
    : QWidget{parent}, FormField{form}, initial{initial}, on_saved{std::move(on_saved)}
{
    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    check = new QCheckBox{QStringLiteral("Connect to bridged network."), this};
    check->setObjectName(QStringLiteral("bridged"));
    check->setChecked(initial);
    note = new QLabel{this};
    note->setObjectName(QStringLiteral("subtitle"));
    note->setWordWrap(true);
    note->setContentsMargins(24, 0, 0, 0);
    column->addWidget(check);
    column->addWidget(note);
    // Connected after the initial state is set, so filling in the box doesn't count as a change by
    // the user.
    connect(check, &QCheckBox::toggled, this, [this] { changed(); });
}

void BridgedField::save()
{
    if (on_saved)
        on_saved(check->isChecked());
}

// Qt emits toggled only when the state really differs, so resetting an untouched box reports
// nothing.
void BridgedField::reset()
{
    check->setChecked(initial);
}

BridgedDetails::BridgedDetails(ProviderContainer& container, const QString& name, QWidget* parent)
    : QWidget{parent}, container{container}, name{name}
{
    auto& state = container.kept<DetailsState>();
    info = container.vm_info(name);
    edit_page = state.active_edit_page(name);
    bridged_network_setting = container.daemon_setting(QStringLiteral("local.bridged-network"));
    bridged_provider = state.resource(name, VmResource::bridged);
    networks = container.networks();

    form = new Form{this};
    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    configure_button =
        make_outlined_button(QStringLiteral("Configure"), QStringLiteral("configure"), this);
    cancel_button = make_outlined_button(QStringLiteral("Cancel"), QStringLiteral("cancel"), this);
    column->addLayout(make_section_header(QStringLiteral("Bridged network"),
                                          {configure_button, cancel_button}, this));

    status = new QLabel{this};
    status->setObjectName(QStringLiteral("status"));
    auto font = status->font();
    font.setPixelSize(16);
    status->setFont(font);
    column->addWidget(status);

    editor = new QWidget{this};
    auto* editor_column = new QVBoxLayout{editor};
    editor_column->setContentsMargins(0, 0, 0, 0);
    editor_column->setSpacing(0);
    editor_column->addSpacing(16);
    save_button = make_filled_button(QStringLiteral("Save"), editor);
    save_button->setObjectName(QStringLiteral("save"));
    editor_column->addWidget(save_button, 0, Qt::AlignLeft);
    column->addWidget(editor);

    connect(configure_button, &QPushButton::clicked, this,
            [this]
            {
                is_editing = true;
                edit_page->set(ActiveEditPage::bridge);
                refresh();
            });
    connect(cancel_button, &QPushButton::clicked, this,
            [this]
            {
                // The field is kept while the editor is hidden, so without the reset a cancelled
                // tick would still be there at the next Configure.
                form->reset();
                is_editing = false;
                edit_page->set(std::nullopt);
                refresh();
            });
    connect(save_button, &QPushButton::clicked, this,
            [this]
            {
                // The write inside form->save() can come straight back through the flag's watch.
                // Without this guard refresh could delete the field while its own save() is still
                // running. The refresh at the end catches up on what was skipped.
                saving = true;
                form->save();
                saving = false;
                is_editing = false;
                edit_page->set(std::nullopt);
                refresh();
            });

    // The watches start once the widgets exist, because refresh uses nearly all of them. The call
    // after them shows the values already at hand.
    watches += info->watch([this](const DetailedInfoItem&) { refresh(); });
    watches += bridged_provider->value().watch([this](const auto&) { refresh(); });
    watches += bridged_network_setting->value().watch([this](const auto&) { refresh(); });
    watches += networks->watch([this](const auto&) { refresh(); });
    refresh();
}

BridgedDetails::~BridgedDetails() = default;

void BridgedDetails::refresh()
{
    // The write shows the new flag at once; the field that handed it over stays until the save
    // is over.
    if (saving)
        return;
    // A list that hasn't arrived counts as empty, which keeps the box disabled.
    const auto& reported = networks->get();
    const auto network_names =
        reported.has_data() && reported.value ? *reported.value : std::vector<QString>{};
    const auto& network_setting = bridged_network_setting->value().get();
    const std::optional<QString> bridged_network =
        network_setting.has_data() ? network_setting.value : std::nullopt;
    const auto bridged = truth_of(bridged_provider->value().get());
    // Only a stopped instance can be edited, so a start from elsewhere closes the editor. The
    // shared edit page isn't touched here; its notifier clears itself on the same change of
    // status.
    const bool stopped = status_of(info->get()) == InstanceStatus::STOPPED;
    if (!stopped)
        is_editing = false;

    // The setting must be present and also name a network in the list: "br0" counts for nothing if
    // only "eth0" is reported.
    const bool valid_network =
        bridged_network && std::find(network_names.begin(), network_names.end(),
                                     *bridged_network) != network_names.end();

    // The field follows the instance's flag: a new flag makes a new field.
    if (!bridged_field || !field_key || *field_key != bridged)
    {
        // Deleting the old field also takes it out of the layout. The new one goes in at index 0,
        // above the spacing and the Save button.
        delete bridged_field;
        bridged_field = new BridgedField{*form, bridged.value_or(false),
                                         [this](bool value) { save(value); }, editor};
        bridged_field->setFixedWidth(300);
        static_cast<QVBoxLayout*>(editor->layout())->insertWidget(0, bridged_field);
        field_key = bridged;
    }
    bridged_field->box()->setEnabled(valid_network);
    bridged_field->subtitle()->setText(
        network_names.empty() ? QStringLiteral("No networks found.")
        : valid_network       ? QStringLiteral("Once established, the connection can't be unset.")
                              : QStringLiteral("No valid bridged network is set."));

    cancel_button->setVisible(is_editing);
    // An established connection can't be unset, so there is nothing left to configure. An unknown
    // flag still offers the button.
    configure_button->setVisible(!is_editing && bridged != true);
    configure_button->setEnabled(stopped);
    set_tooltip(configure_button, QStringLiteral("Stop instance to configure"), !stopped);
    editor->setVisible(is_editing);
    status->setVisible(!is_editing);
    status->setText(bridged == true ? QStringLiteral("Status: connected")
                                    : QStringLiteral("Status: not connected"));
}

void BridgedDetails::save(bool value)
{
    // Once established the connection stays: "false" is never written.
    if (!value)
        return;
    // The result arrives later, after the editor has closed, so a failure is told through a
    // notification.
    bridged_provider->set(QStringLiteral("true"))
        .on_error(container.notifications().notify_error(
            [](const QString& error) { return l10n().bridgeFailedNetwork(error); }));
}
} // namespace kestrovia::gui
