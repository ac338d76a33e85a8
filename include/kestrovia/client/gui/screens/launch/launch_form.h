// The launch form in the catalogue's side panel: the name, the zone, the resources, the bridged
// network and the mounts of one new instance, and the buttons that launch it (and keep the form
// for the next one).
#pragma once

#include <kestrovia/client/gui/screens/launch/zone_dropdown.h>
#include <kestrovia/client/gui/screens/sliders/form.h>
#include <kestrovia/client/gui/state/observable.h>
#include <kestrovia/rpc/kestrovia.pb.h>

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kestrovia::gui
{
class ProviderContainer;
class DaemonSettingNotifier;
class SpecInput;
class SwitchToggle;
class CpusSlider;
class RamSlider;
class DiskSlider;
class EditableMountPoint;

class LaunchForm : public QWidget
{
    Q_OBJECT
public:
    LaunchForm(ProviderContainer& container, FindReply::ImageInfo image,
               std::function<void()> close, QWidget* parent = nullptr);
    ~LaunchForm() override;

    // Launches from the form; with `configure_next` the form stays as it is for the next one.
    void launch(bool configure_next);

    SpecInput* name_field() const noexcept { return name; }
    // Null while zones are not supported.
    ZoneDropdown* zone_field() const noexcept { return zone; }
    QPushButton* enable_zone_link() const noexcept { return enable_zone; }
    QPushButton* enable_all_zones_link() const noexcept { return enable_all_zones; }
    CpusSlider* cpus() const noexcept { return cpus_slider; }
    RamSlider* memory() const noexcept { return ram_slider; }
    DiskSlider* disk() const noexcept { return disk_slider; }
    SwitchToggle* bridged_switch() const noexcept { return bridged; }
    QLabel* bridged_text() const noexcept { return bridged_label; }
    QPushButton* add_mount_button() const noexcept { return add_mount; }
    // Null while no mount is being added.
    EditableMountPoint* mount_editor() const noexcept { return editor; }
    QPushButton* save_mount_button() const noexcept { return save_mount; }
    QPushButton* cancel_mount_button() const noexcept { return cancel_mount; }
    QWidget* mounts_view() const noexcept { return mounts_list; }
    const std::vector<MountRequest>& mount_requests() const noexcept { return mounts; }
    QPushButton* launch_button() const noexcept { return launch_now; }
    QPushButton* launch_next_button() const noexcept { return launch_next; }
    QPushButton* cancel_button() const noexcept { return cancel; }
    QPushButton* close_button() const noexcept { return close_panel; }
    bool zone_available() const noexcept { return zone_ok; }
    // The zone chosen (or proposed) in the zone field; empty for none.
    const QString& chosen_zone() const noexcept { return zone_value; }

private:
    class ZoneField;
    class BridgedField;

    void update_zone_availability();
    void show_zone_state();
    void show_bridged_state();
    void rebuild_mounts();
    void open_mount_editor();
    void close_mount_editor();
    void enable_zones(const QStringList& names, const QString& success);
    QString random_name() const;

    ProviderContainer& container;
    FindReply::ImageInfo image;
    std::function<void()> close;
    Form form;
    Form mount_form;
    LaunchRequest request;
    std::vector<MountRequest> mounts;
    bool adding_mount = false;
    bool zone_ok = true;
    QString zone_value;
    QString hint;

    std::shared_ptr<DaemonSettingNotifier> bridged_network;
    std::shared_ptr<Observable<AsyncValue<std::vector<QString>>>> networks;
    Watches watches;

    QScrollArea* scroll;
    QVBoxLayout* mounts_layout;
    SpecInput* name;
    ZoneDropdown* zone = nullptr;
    std::unique_ptr<ZoneField> zone_form_field;
    QPushButton* enable_zone = nullptr;
    QPushButton* enable_all_zones = nullptr;
    CpusSlider* cpus_slider;
    RamSlider* ram_slider;
    DiskSlider* disk_slider;
    SwitchToggle* bridged;
    QLabel* bridged_label;
    std::unique_ptr<BridgedField> bridged_form_field;
    QWidget* mounts_list = nullptr;
    QPushButton* add_mount;
    QWidget* editor_box;
    EditableMountPoint* editor = nullptr;
    QPushButton* save_mount;
    QPushButton* cancel_mount;
    QPushButton* launch_now;
    QPushButton* launch_next;
    QPushButton* cancel;
    QPushButton* close_panel;
};
} // namespace kestrovia::gui
