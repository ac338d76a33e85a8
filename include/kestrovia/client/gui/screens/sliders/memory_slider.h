// The byte-size control of the resource forms: a label, a text field with a unit menu, the
// stepped slider between its bounds with their sizes under it, and a warning when the chosen
// size is more than the host can really give. It is one integer field of its form (bytes).
#pragma once

#include <kestrovia/client/gui/screens/sliders/form.h>
#include <kestrovia/client/gui/screens/sliders/mapping_slider.h>

#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;

namespace kestrovia::gui
{
// The text of a byte count, as the native client library writes it; may throw.
using MemoryText = std::function<QString(std::int64_t)>;

struct MemoryLimits
{
    std::int64_t min = 0;
    std::int64_t max = 0;
    bool enabled = true;
    // What the host can really give; more over-provisions it.
    std::int64_t host_limit = 0;

    friend bool operator==(const MemoryLimits&, const MemoryLimits&) = default;
};

class MemorySlider : public QWidget, public FormField
{
    Q_OBJECT
public:
    using OnSaved = std::function<void(std::optional<std::int64_t>)>;

    MemorySlider(Form& form, std::optional<std::int64_t> initial_value, OnSaved on_saved,
                 QString label, MemoryLimits limits, MemoryText memory_text,
                 QWidget* parent = nullptr);

    // New bounds and host figures; the chosen size, unit and text stay.
    void set_limits(MemoryLimits limits);
    const MemoryLimits& limits() const noexcept { return current; }

    // The field's value in bytes (not clamped: the slider's last position may pass the maximum).
    std::optional<std::int64_t> value() const noexcept { return field_value; }
    const SizeUnit& unit() const noexcept { return *chosen_unit; }

    void save() override;
    void reset() override;

signals:
    void value_changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::int64_t clamped(std::int64_t bytes) const;
    void show_text_of(std::int64_t bytes);
    void on_text_edited(const QString& text);
    void on_unit_chosen(int index);
    void on_slider_changed(std::int64_t bytes);
    void refresh();

    std::optional<std::int64_t> initial;
    OnSaved on_saved;
    QString label_text;
    MemoryLimits current;
    MemoryText memory_text;
    std::optional<std::int64_t> field_value;
    const SizeUnit* chosen_unit;

    QLineEdit* text_field;
    QComboBox* unit_menu;
    MappingSlider* slider;
    QLabel* min_label;
    QLabel* max_label;
    QWidget* warning;
};

// The row that warns of over-provisioning: the rounded warning sign in amber and the text.
QWidget* make_over_provisioning_warning(const QString& text, QWidget* parent);
// The byte count's text, or "" when the library has none.
QString memory_text_or_empty(const MemoryText& memory_text, std::int64_t bytes);
} // namespace kestrovia::gui
