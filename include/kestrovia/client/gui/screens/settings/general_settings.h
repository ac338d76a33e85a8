// The General section of the settings: whether the GUI starts at login and what closing the
// window does to running instances.
#pragma once

#include <kestrovia/client/gui/platform/kv_platform.h>

#include <QWidget>

#include <functional>
#include <memory>

class QAbstractButton;
class QComboBox;
class QVBoxLayout;

namespace kestrovia::gui
{
class GeneralSettings : public QWidget
{
    Q_OBJECT
public:
    struct Dependencies
    {
        std::unique_ptr<Autostart> autostart;
        // The stored "onAppClose" preference ("ask" when absent) and how to store a new one.
        QString on_app_close;
        std::function<void(const QString&)> store_on_app_close;
        // Shows an error notification.
        std::function<void(const QString&)> report_error;
        // The update advertisement, when there is an update; owned by the section.
        QWidget* update_view = nullptr;
    };

    explicit GeneralSettings(Dependencies dependencies, QWidget* parent = nullptr);
    ~GeneralSettings() override;

    QAbstractButton* autostart_switch() const noexcept { return autostart_box; }
    QComboBox* close_menu() const noexcept { return close_box; }
    void set_on_app_close(const QString& value);

private:
    void show_autostart();
    void set_autostart(bool enabled);

    Dependencies dependencies;
    QAbstractButton* autostart_box;
    QComboBox* close_box;
};
} // namespace kestrovia::gui
