// The settings screen: the heading and the General, Usage, Virtualization and About sections in
// one scrolling column, 800 pixels wide. The window builds it anew on every visit.
#pragma once

#include <kestrovia/client/gui/screens/settings/general_settings.h>
#include <kestrovia/client/gui/screens/settings/usage_settings.h>
#include <kestrovia/client/gui/screens/settings/virtualization_settings.h>
#include <kestrovia/client/gui/state/observable.h>

#include <QWidget>

#include <memory>

namespace kestrovia::gui
{
class ProviderContainer;
class GuiSettingNotifier;
class ClientSettingNotifier;
class DaemonSettingNotifier;

class SettingsScreen : public QWidget
{
    Q_OBJECT
public:
    // The sections over the application's shared state.
    SettingsScreen(ProviderContainer& container, QWidget* parent = nullptr);
    // The sections as given (they become the screen's children).
    SettingsScreen(GeneralSettings* general, UsageSettings* usage,
                   VirtualizationSettings* virtualization, AboutSection* about,
                   QWidget* parent = nullptr);
    ~SettingsScreen() override;

    GeneralSettings* general() const noexcept { return general_section; }
    UsageSettings* usage() const noexcept { return usage_section; }
    VirtualizationSettings* virtualization() const noexcept { return virtualization_section; }
    AboutSection* about() const noexcept { return about_section; }

private:
    struct Held;

    void lay_out();

    GeneralSettings* general_section = nullptr;
    UsageSettings* usage_section = nullptr;
    VirtualizationSettings* virtualization_section = nullptr;
    AboutSection* about_section = nullptr;
    // The setting holders the screen watches: they live while it is shown.
    std::unique_ptr<Held> held;
};
} // namespace kestrovia::gui
