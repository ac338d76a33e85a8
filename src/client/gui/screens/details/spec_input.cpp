/*
 * A text field with an optional label that takes part in a form: validate(), save() and reset()
 * work on its text through the callbacks in its options. An error label and a note share the place
 * below the line, and show_message() decides which of them shows. Each change of the text calls
 * changed().
 */
#include <kestrovia/client/gui/screens/details/spec_input.h>

#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace kestrovia::gui
{
namespace
{
// At a line spacing of 17 pixels, for example, this caps the note at 51.
constexpr int note_lines = 3;
}

// Sets the look and the enabled state together, so that the two cannot disagree.
void style_spec_field(QLineEdit& line, bool enabled)
{
    // Filled light grey with a black underline; a thin very light grey outline when disabled.
    line.setStyleSheet(enabled ? QStringLiteral("QLineEdit { background: #F2F2F2; color: black; "
                                                "border: none; border-bottom: 2px solid black; "
                                                "padding: 4px; }")
                               : QStringLiteral("QLineEdit { background: #F2F2F2; color: black; "
                                                "border: 1px solid #EEEEEE; border-radius: 0; "
                                                "padding: 4px; }"));
    line.setEnabled(enabled);
}

SpecInput::SpecInput(Form& form, Options options_, QWidget* parent)
    : QWidget{parent}, FormField{form}, options{std::move(options_)}
{
    setFixedWidth(static_cast<int>(std::lround(options.width)));
    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    if (options.label)
    {
        auto* label = new QLabel{*options.label, this};
        label->setObjectName(QStringLiteral("label"));
        auto font = label->font();
        font.setPixelSize(16);
        label->setFont(font);
        label->setStyleSheet(QStringLiteral("color: black;"));
        column->addWidget(label);
        column->addSpacing(8);
    }

    line = new QLineEdit{this};
    line->setObjectName(QStringLiteral("field"));
    style_spec_field(*line, options.enabled);
    if (options.hint)
        line->setPlaceholderText(*options.hint);
    column->addWidget(line);

    error = new QLabel{this};
    error->setObjectName(QStringLiteral("error"));
    error->setStyleSheet(QStringLiteral("color: #C7162B;"));
    error->setWordWrap(true);
    error->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    error->hide();
    column->addWidget(error);

    note = new QLabel{this};
    note->setObjectName(QStringLiteral("note"));
    note->setStyleSheet(QStringLiteral("color: black;"));
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (options.note)
    {
        note->setText(*options.note);
        // Longer notes are cut after their third line.
        note->setMaximumHeight(note->fontMetrics().lineSpacing() * note_lines);
    }
    note->setVisible(options.note.has_value());
    column->addWidget(note);
    // Without a note, the place of a message is kept while there is none.
    if (!options.note)
    {
        error->setMinimumHeight(error->fontMetrics().lineSpacing());
        error->show();
    }

    connect(line, &QLineEdit::textChanged, this, [this] { changed(); });
}

void SpecInput::set_hint(const QString& hint)
{
    line->setPlaceholderText(hint);
}

// Asks isHidden() and not isVisible(), which is also false while a parent is hidden and would then
// drop a message that is set.
QString SpecInput::error_text() const
{
    return error->isHidden() ? QString{} : error->text();
}

// Without a note the error label stays shown, and an empty text stands for no message.
void SpecInput::show_message(const std::optional<QString>& message)
{
    error->setText(message.value_or(QString{}));
    if (!options.note)
        return;
    // As in every text field, the message takes the place of the note while it shows, and at
    // least the note's height: the fields below stay where they are.
    if (message)
        error->setMinimumHeight(note->isVisible() ? note->height() : error->minimumHeight());
    // The swap comes after the height is taken, since that needs the note still visible. For a
    // second message in a row the note is already hidden, and the earlier minimum stays.
    error->setVisible(message.has_value());
    note->setVisible(!message);
}

// A field without a validator accepts any text. The message on screen is updated along with the
// result.
bool SpecInput::validate()
{
    const auto message = options.validator ? options.validator(line->text()) : std::nullopt;
    show_message(message);
    return !message;
}

void SpecInput::save()
{
    if (options.on_saved)
        options.on_saved(line->text());
}

// Setting a different text runs changed(), so the message is cleared afterwards.
void SpecInput::reset()
{
    line->setText(initial_text);
    show_message(std::nullopt);
}

void SpecInput::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (options.autofocus)
    {
        // Only the first showing takes the focus. The zero timer waits until the event loop runs
        // again, and with line as its context it does nothing if the field is gone by then.
        options.autofocus = false;
        QTimer::singleShot(0, line, [line = line] { line->setFocus(Qt::OtherFocusReason); });
    }
}
} // namespace kestrovia::gui
