/*
 * Builds the general section of the settings: an optional update view, the autostart switch and
 * the menu for what closing the window does. Changes by the user go out through the injected
 * dependencies, while show_autostart() and set_on_app_close() bring stored state back in with
 * signals blocked, so that showing a state does not store it again.
 */
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/screens/settings/general_settings.h>
#include <kestrovia/client/gui/screens/settings/settings_widgets.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <exception>

namespace kestrovia::gui
{
GeneralSettings::GeneralSettings(Dependencies deps, QWidget* parent)
    : QWidget{parent}, dependencies{std::move(deps)}
{
    auto* layout = new QVBoxLayout{this};
    layout->addWidget(settings_heading(QStringLiteral("General"), this));
    // The update view may be null; otherwise the layout makes it a child of this widget, which
    // then owns it.
    if (dependencies.update_view)
        layout->addWidget(dependencies.update_view);

    autostart_box =
        labelled_switch(QStringLiteral("Open the Kestrovia GUI on startup"), layout, this);
    // Set before the connection is made, so opening the section does not write the autostart
    // state.
    show_autostart();
    connect(autostart_box, &QAbstractButton::toggled, this, [this](bool on) { set_autostart(on); });

    close_box = labelled_menu(QStringLiteral("When closing Kestrovia"), layout, this);
    close_box->addItem(QStringLiteral("Ask about running instances"), QStringLiteral("ask"));
    close_box->addItem(QStringLiteral("Stop running instances"), QStringLiteral("stop"));
    close_box->addItem(QStringLiteral("Do not stop running instances"), QStringLiteral("nothing"));
    // The entries have to be in the menu by now, because the value is looked up among their data.
    set_on_app_close(dependencies.on_app_close);
    connect(close_box, &QComboBox::activated, this,
            [this](int index)
            {
                const auto value = close_box->itemData(index).toString();
                if (dependencies.store_on_app_close)
                    dependencies.store_on_app_close(value);
            });
}

GeneralSettings::~GeneralSettings() = default;

void GeneralSettings::set_on_app_close(const QString& value)
{
    // An empty value stands for no stored choice and selects "ask". A text that matches no entry
    // gives index -1 and leaves the menu without a selection.
    const auto index = close_box->findData(value.isEmpty() ? QStringLiteral("ask") : value);
    const QSignalBlocker blocker{close_box};
    close_box->setCurrentIndex(index);
}

void GeneralSettings::show_autostart()
{
    bool enabled = false;
    try
    {
        enabled = dependencies.autostart && dependencies.autostart->enabled();
    }
    catch (const std::exception&)
    {
        // A state that cannot be read shows as off.
    }
    // Without the blocker, correcting the switch after a failed change would emit toggled and run
    // set_autostart() again.
    const QSignalBlocker blocker{autostart_box};
    autostart_box->setChecked(enabled);
}

// Runs on each toggle by the user. If set() throws, the error is reported and the reread below
// puts the switch back to the state actually in force.
void GeneralSettings::set_autostart(bool enabled)
{
    try
    {
        if (dependencies.autostart)
            dependencies.autostart->set(enabled);
    }
    catch (const std::exception& error)
    {
        if (dependencies.report_error)
            dependencies.report_error(
                l10n().generalAutostartError(QString::fromUtf8(error.what())));
    }
    // Whatever happened, the switch follows the file system again.
    show_autostart();
}
} // namespace kestrovia::gui
