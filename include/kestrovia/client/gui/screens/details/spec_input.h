// A labelled text field of fixed width, one field of its form: the label above it, a placeholder,
// an explanatory note (at most three lines) and the validator's message below it.
#pragma once

#include <kestrovia/client/gui/screens/sliders/form.h>

#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;

namespace kestrovia::gui
{
// The message for a text, or none when it is valid.
using Validator = std::function<std::optional<QString>(const QString&)>;

class SpecInput : public QWidget, public FormField
{
    Q_OBJECT
public:
    struct Options
    {
        bool autofocus = false;
        bool enabled = true;
        std::optional<QString> note;
        std::optional<QString> hint;
        std::optional<QString> label;
        std::function<void(const QString&)> on_saved;
        Validator validator;
        double width = 170;
    };

    SpecInput(Form& form, Options options, QWidget* parent = nullptr);

    // The field's text control: its text is the field's value.
    QLineEdit* field() const noexcept { return line; }
    void set_hint(const QString& hint);
    // The validator's current message, empty when none is shown.
    QString error_text() const;

    bool validate() override;
    void save() override;
    void reset() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void show_message(const std::optional<QString>& message);
    Options options;
    QString initial_text;
    QLineEdit* line;
    QLabel* note;
    QLabel* error;
};

// The look of a SpecInput's text control, for editors that use the control alone.
void style_spec_field(QLineEdit& line, bool enabled = true);
} // namespace kestrovia::gui
