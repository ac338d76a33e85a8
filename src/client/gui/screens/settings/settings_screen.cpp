/*
 * Assembles the settings page from four sections and ties them to the application's state. The
 * main constructor fetches the setting holders from the container, builds each section from their
 * current values plus callbacks that write back, and then watches the holders so that later
 * changes reach the sections. Values thus leave a section through its callback and return through
 * a watch. The holders and watches live in Held, which must go before the sections; the container
 * must outlive the screen, as several callbacks refer to it.
 */
#include <kestrovia/client/gui/hotkey.h>
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/notifications/notifications.h>
#include <kestrovia/client/gui/notifications/progress_notifications.h>
#include <kestrovia/client/gui/platform/client_bridge.h>
#include <kestrovia/client/gui/platform/kv_platform.h>
#include <kestrovia/client/gui/screens/settings/settings_screen.h>
#include <kestrovia/client/gui/screens/settings/settings_widgets.h>
#include <kestrovia/client/gui/settings_notifiers.h>
#include <kestrovia/client/gui/state/provider_container.h>
#include <kestrovia/client/gui/update_notice.h>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QStringList>
#include <QVBoxLayout>

#include <exception>
#include <utility>

namespace kestrovia::gui
{
namespace
{
QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame{parent};
    line->setFrameShape(QFrame::HLine);
    return line;
}

// Loading, failed and absent values all become an empty text, so the sections need not know about
// AsyncValue.
QString text_or_empty(const AsyncValue<QString>& value)
{
    return value.has_data() && value.value ? *value.value : QString{};
}

// A daemon setting counts as set while its value is not blank; loading or failed is not set.
bool is_set(const AsyncValue<QString>& value)
{
    return value.has_data() && value.value && !value.value->trimmed().isEmpty();
}

// Only the exact texts are read; anything else, or no value yet, is false.
bool is_true(const AsyncValue<QString>& value)
{
    return value.has_data() && value.value && *value.value == u"true";
}

// An absent preference, or one that is neither "true" nor "false", asks.
bool asks(const std::optional<QString>& value)
{
    return !(value && *value == u"false");
}

// A failure of the bridge yields an empty version instead of keeping the settings from opening.
QString gui_version(ProviderContainer& container)
{
    try
    {
        return container.bridge().kestrovia_version();
    }
    catch (const std::exception&)
    {
        return {};
    }
}
} // namespace

// Keeps the setting holders alive as long as the screen watches them. Members are destroyed in
// reverse order, so watches, being last, ends before the holders it observes; keep it at the end.
struct SettingsScreen::Held
{
    std::shared_ptr<GuiSettingNotifier> on_app_close;
    std::shared_ptr<GuiSettingNotifier> hotkey;
    std::shared_ptr<GuiSettingNotifier> ask_terminal_close;
    // May stay null when the client setting cannot be obtained, so each use has to check it.
    std::shared_ptr<ClientSettingNotifier> primary_name;
    std::shared_ptr<DaemonSettingNotifier> passphrase;
    std::shared_ptr<DaemonSettingNotifier> privileged_mounts;
    std::shared_ptr<DaemonSettingNotifier> driver;
    std::shared_ptr<DaemonSettingNotifier> bridged_network;
    std::shared_ptr<Observable<AsyncValue<std::vector<QString>>>> networks;
    Watches watches;
};

SettingsScreen::SettingsScreen(ProviderContainer& container, QWidget* parent)
    : QWidget{parent}, held{std::make_unique<Held>()}
{
    auto& h = *held;
    h.on_app_close = container.gui_setting(QStringLiteral("onAppClose"));
    h.hotkey = container.gui_setting(QStringLiteral("hotkey"));
    h.ask_terminal_close = container.gui_setting(QStringLiteral("askTerminalClose"));
    try
    {
        h.primary_name = container.client_setting(QStringLiteral("client.primary-name"));
    }
    catch (const std::exception&)
    {
        // Without the client library the name cannot be read: the row shows it empty.
    }
    h.passphrase = container.daemon_setting(QStringLiteral("local.passphrase"));
    h.privileged_mounts = container.daemon_setting(QStringLiteral("local.privileged-mounts"));
    h.driver = container.daemon_setting(QStringLiteral("local.driver"));
    h.bridged_network = container.daemon_setting(QStringLiteral("local.bridged-network"));
    h.networks = container.networks();

    // Shared by the sections as their way to report an error: the text becomes an error
    // notification. It holds the container by reference.
    const auto report = [&container](const QString& text)
    { container.notifications().add(make_error_notification(text)); };

    // The update information is read once, while the screen is built; no watch follows it.
    const auto& update = container.update_info().get();
    general_section = new GeneralSettings{
        {KvPlatform::instance().autostart(), h.on_app_close->value().get().value_or(QString{}),
         [notifier = h.on_app_close](const QString& value) { notifier->set(value); }, report,
         update.version().find_first_not_of(" \t\r\n") != std::string::npos
             ? new UpdateAvailable{container, update}
             : nullptr}};

    usage_section = new UsageSettings{
        {h.primary_name ? text_or_empty(h.primary_name->value().get()) : QString{},
         [notifier = h.primary_name](const QString& name)
         {
             if (notifier)
                 notifier->set(name);
         },
         hotkey_from_setting(h.hotkey->value().get()),
         [notifier = h.hotkey](const std::optional<Hotkey>& hotkey)
         { notifier->set(hotkey_to_setting(hotkey)); },
         is_set(h.passphrase->value().get()),
         [notifier = h.passphrase](const QString& passphrase) { return notifier->set(passphrase); },
         is_true(h.privileged_mounts->value().get()),
         [notifier = h.privileged_mounts](bool allowed)
         { return notifier->set(allowed ? QStringLiteral("true") : QStringLiteral("false")); },
         asks(h.ask_terminal_close->value().get()),
         [notifier = h.ask_terminal_close](bool ask)
         { notifier->set(ask ? QStringLiteral("true") : QStringLiteral("false")); },
         report}};

    // Turns the loaded names into a QStringList, and anything not loaded into an empty one. It
    // captures nothing, so the watch further down can keep its own copy.
    const auto networks_of = [](const AsyncValue<std::vector<QString>>& value)
    {
        QStringList names;
        if (value.has_data() && value.value)
            for (const auto& name : *value.value)
                names << name;
        return names;
    };
    virtualization_section = new VirtualizationSettings{
        {KvPlatform::instance().drivers(), text_or_empty(h.driver->value().get()),
         [notifier = h.driver](const QString& driver) { return notifier->set(driver); },
         [&container] { migrate_to_hcs(container); }, container.migration_in_progress().get(),
         networks_of(h.networks->get()), text_or_empty(h.bridged_network->value().get()),
         [notifier = h.bridged_network](const QString& network) { return notifier->set(network); },
         report}};

    about_section = new AboutSection{gui_version(container), container.daemon_version().get()};

    // The sections follow their holders from here on.
    auto* general = general_section;
    auto* usage = usage_section;
    auto* virtualization = virtualization_section;
    auto* about = about_section;
    // An absent preference arrives as an empty text, which the general section shows as "ask".
    h.watches += h.on_app_close->value().watch([general](const std::optional<QString>& value)
                                               { general->set_on_app_close(value.value_or("")); });
    // Unlike the other daemon and client settings, the name is passed on only when there is data,
    // so a reload or a failure does not blank the name on display.
    if (h.primary_name)
        h.watches += h.primary_name->value().watch(
            [usage](const AsyncValue<QString>& value)
            {
                if (value.has_data())
                    usage->set_primary_name(text_or_empty(value));
            });
    h.watches += h.hotkey->value().watch([usage](const std::optional<QString>& value)
                                         { usage->set_hotkey(hotkey_from_setting(value)); });
    // The passphrase again travels as a yes or no; a value of blanks reports as not set.
    h.watches += h.passphrase->value().watch([usage](const AsyncValue<QString>& value)
                                             { usage->set_passphrase_set(is_set(value)); });
    h.watches +=
        h.privileged_mounts->value().watch([usage](const AsyncValue<QString>& value)
                                           { usage->set_privileged_mounts(is_true(value)); });
    h.watches +=
        h.ask_terminal_close->value().watch([usage](const std::optional<QString>& value)
                                            { usage->set_ask_terminal_close(asks(value)); });
    h.watches += h.driver->value().watch([virtualization](const AsyncValue<QString>& value)
                                         { virtualization->set_driver(text_or_empty(value)); });
    h.watches += container.migration_in_progress().watch(
        [virtualization](bool migrating) { virtualization->set_migration_in_progress(migrating); });
    h.watches += h.networks->watch(
        [virtualization, networks_of](const AsyncValue<std::vector<QString>>& value)
        { virtualization->set_networks(networks_of(value)); });
    h.watches += h.bridged_network->value().watch(
        [virtualization](const AsyncValue<QString>& value)
        { virtualization->set_bridged_network(text_or_empty(value)); });
    h.watches += container.daemon_version().watch([about](const QString& version)
                                                  { about->set_daemon_version(version); });
    // Comes last because it places the four sections, which have had no parent until now.
    lay_out();
}

// Takes ready-made sections and only lays them out: no holders are fetched and no watches made, so
// the caller has to update them. None may be null, since lay_out() dereferences each one, and the
// screen becomes their owner.
SettingsScreen::SettingsScreen(GeneralSettings* general, UsageSettings* usage,
                               VirtualizationSettings* virtualization, AboutSection* about,
                               QWidget* parent)
    : QWidget{parent}, general_section{general}, usage_section{usage},
      virtualization_section{virtualization}, about_section{about}
{
    lay_out();
}

// Child widgets are deleted by the QWidget base after this body, so a holder changing during
// teardown would otherwise call into a deleted section. With the constructor that takes sections
// there is nothing held and the reset does nothing.
SettingsScreen::~SettingsScreen()
{
    // The watches go before the sections they update.
    held.reset();
}

// Builds the fixed heading and the scrolling page below it. Called once, at the end of either
// constructor, when all four section pointers are set.
void SettingsScreen::lay_out()
{
    auto* outer = new QVBoxLayout{this};
    auto* heading = settings_heading(QStringLiteral("Settings"), this);
    auto font = heading->font();
    font.setPixelSize(37);
    heading->setFont(font);
    outer->addWidget(heading);

    auto* scroll = new QScrollArea{this};
    // Lets the page follow the width of the view, so the column can shrink below its maximum.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The sections stand in one column 800 pixels wide, or as wide as the screen is when less:
    // the page never scrolls sideways.
    auto* page = new QWidget;
    auto* row = new QHBoxLayout{page};
    row->setContentsMargins(0, 0, 0, 0);
    auto* holder = new QWidget{page};
    holder->setMaximumWidth(800);
    auto* column = new QVBoxLayout{holder};
    QWidget* sections[] = {general_section, usage_section, virtualization_section, about_section};
    bool first = true;
    for (auto* section : sections)
    {
        // std::exchange returns the old flag and clears it: the first section sees true and gets
        // no divider, the others see false. Four sections therefore have three dividers between
        // them.
        if (!std::exchange(first, false))
            column->addWidget(divider(holder));
        section->setParent(holder);
        column->addWidget(section);
    }
    // Takes up the spare height, so that short sections stay together at the top.
    column->addStretch(1);
    row->addWidget(holder, 1);
    row->addStretch(0);
    // The scroll area takes ownership of the page, which was created without a parent.
    scroll->setWidget(page);
    outer->addWidget(scroll, 1);
}
} // namespace kestrovia::gui
