// The Resources section of an instance's details: its CPU count, memory and disk size, shown as
// texts, and editable with the resource sliders while the instance is stopped. Each change is
// written to the instance's daemon setting; the disk can only grow.
#pragma once

#include <kestrovia/client/gui/screens/details/details_state.h>
#include <kestrovia/client/gui/screens/sliders/form.h>
#include <kestrovia/client/gui/state/observable.h>

#include <QWidget>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace kestrovia::gui
{
class ProviderContainer;
class CpusSlider;
class RamSlider;
class DiskSlider;

// A section's title: font size 24 in a line 50 high.
QLabel* make_section_title(const QString& text, QWidget* parent);
// The outlined and the filled button of the sections.
QPushButton* make_outlined_button(const QString& text, QWidget* parent);
QPushButton* make_filled_button(const QString& text, QWidget* parent);
// A section's header row: its title, then `buttons` in this order at the trailing end.
QHBoxLayout* make_section_header(const QString& title, std::initializer_list<QPushButton*> buttons,
                                 QWidget* parent);
// An outlined button that tests and style sheets find by `object_name`.
QPushButton* make_outlined_button(const QString& text, const QString& object_name, QWidget* parent);

class ResourcesDetails : public QWidget
{
    Q_OBJECT
public:
    ResourcesDetails(ProviderContainer& container, const QString& name, QWidget* parent = nullptr);
    ~ResourcesDetails() override;

    bool editing() const noexcept { return is_editing; }

private:
    void refresh();
    void configure();
    void cancel();
    void save_changes();
    void leave_editing();
    void save_cpus(std::optional<int> value);
    void save_ram(std::optional<std::int64_t> value);
    void save_disk(std::optional<std::int64_t> value);

    ProviderContainer& container;
    QString name;
    std::shared_ptr<Observable<DetailedInfoItem>> info;
    std::shared_ptr<ActiveEditPageNotifier> edit_page;
    std::shared_ptr<VmResourceNotifier> cpus_provider;
    std::shared_ptr<VmResourceNotifier> ram_provider;
    std::shared_ptr<VmResourceNotifier> disk_provider;
    Watches watches;

    bool is_editing = false;
    bool saving = false;
    std::optional<int> cpus;
    std::optional<std::int64_t> ram;
    std::optional<std::int64_t> disk;

    Form* form;
    QPushButton* configure_button;
    QPushButton* cancel_button;
    QPushButton* save_button;
    QWidget* figures;
    QWidget* editors;
    QHBoxLayout* editors_row;
    QLabel* cpus_text;
    QLabel* ram_text;
    QLabel* disk_text;
    CpusSlider* cpus_slider = nullptr;
    RamSlider* ram_slider = nullptr;
    DiskSlider* disk_slider = nullptr;
    // The values the sliders were made with: a new value makes a new slider.
    std::optional<int> cpus_key;
    std::optional<std::int64_t> ram_key;
    std::optional<std::int64_t> disk_key;
};
} // namespace kestrovia::gui
