// The three resource controls of the launch form and of an instance's Resources section: the CPU
// count, the memory size and the disk size, each bounded by what the host reports (its CPUs, its
// memory, its free disk space) and each one integer field of its form. While the host's figures
// are loading or could not be read, one CPU and the minimum size stand for them.
#pragma once

#include <kestrovia/client/gui/screens/sliders/memory_slider.h>
#include <kestrovia/rpc/kestrovia.pb.h>

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;

namespace kestrovia::gui
{
class ProviderContainer;
class ThemedSlider;

// The host's figures: the daemon's information, or none while loading or after a failure.
using HostInfo = std::optional<DaemonInfoReply>;

inline constexpr std::int64_t default_ram_minimum = 536870912;   // 512 MiB
inline constexpr std::int64_t default_disk_minimum = 1073741824; // 1 GiB

class CpusSlider : public QWidget, public FormField
{
    Q_OBJECT
public:
    using OnSaved = std::function<void(std::optional<int>)>;

    // Follows the daemon's information.
    CpusSlider(ProviderContainer& container, Form& form, std::optional<int> initial_value,
               OnSaved on_saved, QWidget* parent = nullptr);
    // Takes the host's figures through set_host_info.
    CpusSlider(Form& form, std::optional<int> initial_value, OnSaved on_saved,
               QWidget* parent = nullptr);

    void set_host_info(const HostInfo& info);
    std::optional<int> value() const noexcept { return field_value; }
    int maximum() const noexcept { return max; }

    void save() override;
    void reset() override;

signals:
    void value_changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void on_text_edited(const QString& text);
    void on_moved(int position);
    void refresh();

    std::optional<int> initial;
    OnSaved on_saved;
    std::optional<int> field_value;
    int host_cpus = 1;
    int max = 1;

    QLineEdit* text_field;
    ThemedSlider* slider;
    QLabel* max_label;
    QWidget* warning;
};

class RamSlider : public QWidget
{
    Q_OBJECT
public:
    // Follows the daemon's information; sizes are written by the native client library.
    RamSlider(ProviderContainer& container, Form& form, std::optional<std::int64_t> initial_value,
              MemorySlider::OnSaved on_saved, std::int64_t min = default_ram_minimum,
              QWidget* parent = nullptr);
    RamSlider(Form& form, std::optional<std::int64_t> initial_value, MemorySlider::OnSaved on_saved,
              std::int64_t min = default_ram_minimum, MemoryText memory_text = {},
              QWidget* parent = nullptr);

    void set_host_info(const HostInfo& info);
    MemorySlider& slider() const noexcept { return *control; }

private:
    std::optional<std::int64_t> initial;
    std::int64_t min;
    MemorySlider* control;
};

class DiskSlider : public QWidget
{
    Q_OBJECT
public:
    DiskSlider(ProviderContainer& container, Form& form, std::optional<std::int64_t> initial_value,
               MemorySlider::OnSaved on_saved, std::int64_t min = default_disk_minimum,
               QWidget* parent = nullptr);
    DiskSlider(Form& form, std::optional<std::int64_t> initial_value,
               MemorySlider::OnSaved on_saved, std::int64_t min = default_disk_minimum,
               MemoryText memory_text = {}, QWidget* parent = nullptr);

    void set_host_info(const HostInfo& info);
    MemorySlider& slider() const noexcept { return *control; }

private:
    std::optional<std::int64_t> initial;
    std::int64_t min;
    MemorySlider* control;
};
} // namespace kestrovia::gui
