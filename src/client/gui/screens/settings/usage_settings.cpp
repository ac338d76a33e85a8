/*
 * Builds the usage page of the settings from the values in Dependencies and sends what the user
 * changes back through the callbacks held there. The name and passphrase rows hold a draft that
 * goes out only when the row is saved, while the two switches send each toggle at once. Values
 * that change elsewhere come in through the set_ methods of UsageSettings, which pass them on to
 * the rows. Failed passphrase and mount calls are reported later through report_error.
 */
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/screens/settings/settings_widgets.h>
#include <kestrovia/client/gui/screens/settings/usage_settings.h>

#include <QAbstractButton>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace kestrovia::gui
{
namespace
{
// Compares against ASCII ranges, because QChar's own letter and digit tests would also let
// accented and non-Latin characters through.
bool is_name_character(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'-';
}

bool is_ascii_letter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

QWidget* with_error_below(QWidget* editor, QLabel* error)
{
    auto* box = new QWidget;
    auto* column = new QVBoxLayout{box};
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(editor);
    column->addWidget(error);
    return box;
}
} // namespace

// The first rule that fails gives the message, so the order matters: "1" is told to start with a
// letter, "a" that it is too short and "a-" that its end is wrong. An empty name counts as valid,
// and returning early for it also keeps front() and back() from being called on an empty string.
std::optional<QString> primary_name_error(const QString& name)
{
    if (name.isEmpty())
        return std::nullopt;
    if (!is_ascii_letter(name.front()))
        return QStringLiteral("Name must start with a letter");
    if (name.size() < 2)
        return QStringLiteral("Name must be at least two characters");
    if (name.back() == u'-')
        return QStringLiteral("Name must end in digit or letter");
    return std::nullopt;
}

// Drops unwanted characters instead of refusing the whole text, so pasting "my vm_1" gives
// "myvm1". It does not check where a character stands; primary_name_error does that.
QString primary_name_filtered(const QString& text)
{
    QString kept;
    for (const auto c : text)
        if (is_name_character(c))
            kept += c;
    return kept;
}

PrimaryNameField::PrimaryNameField(const QString& stored, std::function<void(const QString&)> save,
                                   QWidget* parent)
    : QWidget{parent}, stored{stored}, save{std::move(save)}, edit{new QLineEdit{stored}},
      error{new QLabel}
{
    edit->setObjectName(QStringLiteral("primaryName"));
    error->setObjectName(QStringLiteral("primaryNameError"));
    error->setStyleSheet(QStringLiteral("color: #C7162B"));
    error->hide();
    row = new SettingField{QStringLiteral("Primary instance name"),
                           [this]
                           {
                               // An invalid name is not sent on; validate() has by then shown the
                               // reason under the field.
                               if (!validate())
                                   return;
                               try
                               {
                                   // Nothing here marks the row as unchanged after a successful
                                   // save. That happens when the new name arrives through
                                   // set_stored. The explicit this-> is needed because the
                                   // constructor parameter of the same name hides the member.
                                   if (this->save)
                                       this->save(edit->text());
                               }
                               catch (const std::exception&)
                               {
                                   // The bridge refused it: the field keeps the edited text and
                                   // stays changed.
                               }
                           },
                           [this]
                           {
                               // setText does not emit textEdited, so the changed mark has to be
                               // cleared by hand, and validate() runs again to replace the error
                               // that belonged to the discarded text.
                               edit->setText(this->stored);
                               row->set_changed(false);
                               validate();
                           },
                           with_error_below(edit, error), this};
    auto* layout = new QVBoxLayout{this};
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(row);

    connect(edit, &QLineEdit::textEdited, this,
            [this](const QString& text)
            {
                const auto filtered = primary_name_filtered(text);
                if (filtered != text)
                {
                    // setText moves the cursor to the end, so its new place is worked out first.
                    // Typing "_" after "ab" in "abc" gives "ab_c" with the cursor at 3; one
                    // character is dropped, so the cursor goes back to 2.
                    const auto cursor = edit->cursorPosition() - (text.size() - filtered.size());
                    edit->setText(filtered);
                    edit->setCursorPosition(std::max<int>(0, cursor));
                }
                // Compares the filtered text, so a keystroke that was filtered away, or typing the
                // stored name again, leaves the row unchanged.
                row->set_changed(edit->text() != this->stored);
            });
}

// Takes over a name from outside and replaces whatever is being edited. The new value also becomes
// the one that the row's undo action returns to.
void PrimaryNameField::set_stored(const QString& new_stored)
{
    stored = new_stored;
    edit->setText(stored);
    row->set_changed(false);
}

// Shows or hides the error label to match the current text and returns true when the name may be
// saved.
bool PrimaryNameField::validate()
{
    const auto message = primary_name_error(edit->text());
    error->setText(message.value_or(QString{}));
    error->setVisible(message.has_value());
    return !message;
}

PassphraseField::PassphraseField(bool is_set, std::function<void(const QString&)> save,
                                 QWidget* parent)
    : QWidget{parent}, is_set{is_set}, save{std::move(save)}, edit{new QLineEdit}
{
    edit->setObjectName(QStringLiteral("passphrase"));
    edit->setEchoMode(QLineEdit::Password);
    edit->setStyleSheet(QStringLiteral("lineedit-password-character: 8226"));
    edit->installEventFilter(this);
    row = new SettingField{QStringLiteral("Authentication passphrase"),
                           [this]
                           {
                               // The text is copied out and the field cleared before the callback
                               // runs, so the passphrase does not stay in the widget. An empty
                               // text is passed on as well.
                               const auto text = edit->text();
                               edit->clear();
                               if (this->save)
                                   this->save(text);
                               // clear() does not emit textEdited, so the changed mark has to be
                               // recomputed explicitly.
                               recompute_later();
                           },
                           [this]
                           {
                               edit->clear();
                               recompute_later();
                           },
                           edit, this};
    auto* layout = new QVBoxLayout{this};
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(row);
    connect(edit, &QLineEdit::textEdited, this, [this] { recompute_later(); });
}

void PassphraseField::set_is_set(bool set)
{
    is_set = set;
    recompute_later();
}

// Only watches the focus changes of the edit; the event is passed on, so the line edit still
// handles it as usual.
bool PassphraseField::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == edit && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        recompute_later();
    return QWidget::eventFilter(watched, event);
}

// Works out the changed mark 100 ms later from the state at that moment, so it outlives a loss of
// focus by that long. Overlapping calls do no harm, as each one reads the current state. With a
// passphrase set and the field empty, gaining focus gives true and losing it gives false; typed
// text gives true either way.
void PassphraseField::recompute_later()
{
    // The timer belongs to this row: once the row is gone, it does nothing.
    QTimer::singleShot(100, this,
                       [this]
                       {
                           // With a passphrase set, focusing the empty field offers to clear it.
                           row->set_changed((edit->hasFocus() && is_set) ||
                                            !edit->text().isEmpty());
                       });
}

UsageSettings::UsageSettings(Dependencies deps, QWidget* parent)
    : QWidget{parent}, dependencies{std::move(deps)}
{
    auto* layout = new QVBoxLayout{this};
    layout->addWidget(settings_heading(QStringLiteral("Usage"), this));

    name_field =
        new PrimaryNameField{dependencies.primary_name, dependencies.set_primary_name, this};
    layout->addWidget(name_field);

    hotkey_field = new HotkeyField{dependencies.hotkey, dependencies.set_hotkey, this};
    layout->addWidget(hotkey_field);

    passphrase_field =
        new PassphraseField{dependencies.passphrase_set,
                            [this](const QString& passphrase)
                            {
                                // Without a setter there is no result to attach an error handler
                                // to, so the lambda stops here.
                                if (!dependencies.set_passphrase)
                                    return;
                                // The passphrase itself never goes into a message or a log line.
                                dependencies.set_passphrase(passphrase)
                                    .on_error(
                                        [report = dependencies.report_error](const Error& error)
                                        {
                                            if (report)
                                                report(l10n().usagePassphraseError(
                                                    QString::fromStdString(error.message())));
                                        });
                            },
                            this};
    layout->addWidget(passphrase_field);

    privileged_box = labelled_switch(QStringLiteral("Allow privileged mounts"), layout, this);
    // The initial state is set before the signal is connected, so building the page does not send
    // the value back.
    privileged_box->setChecked(dependencies.privileged_mounts);
    connect(privileged_box, &QAbstractButton::toggled, this,
            [this](bool allowed)
            {
                if (!dependencies.set_privileged_mounts)
                    return;
                // The error handler holds a copy of report_error and not this, so it does not
                // depend on the page still existing when the failure arrives.
                dependencies.set_privileged_mounts(allowed).on_error(
                    [report = dependencies.report_error](const Error& error)
                    {
                        if (report)
                            report(l10n().usagePrivilegedMountsError(
                                QString::fromStdString(error.message())));
                    });
            });

    ask_box = labelled_switch(QStringLiteral("Ask before closing terminal"), layout, this);
    ask_box->setChecked(dependencies.ask_terminal_close);
    connect(ask_box, &QAbstractButton::toggled, this,
            [this](bool ask)
            {
                if (dependencies.set_ask_terminal_close)
                    dependencies.set_ask_terminal_close(ask);
            });
}

void UsageSettings::set_primary_name(const QString& name)
{
    name_field->set_stored(name);
}

void UsageSettings::set_hotkey(const std::optional<Hotkey>& hotkey)
{
    hotkey_field->set_value(hotkey);
}

void UsageSettings::set_passphrase_set(bool is_set)
{
    passphrase_field->set_is_set(is_set);
}

void UsageSettings::set_privileged_mounts(bool allowed)
{
    // Without the blocker, setChecked would emit toggled, and a value that came from outside would
    // be sent straight back through the setter.
    const QSignalBlocker blocker{privileged_box};
    privileged_box->setChecked(allowed);
}

void UsageSettings::set_ask_terminal_close(bool ask)
{
    // Blocked for the same reason: only a toggle by the user should reach the setter.
    const QSignalBlocker blocker{ask_box};
    ask_box->setChecked(ask);
}
} // namespace kestrovia::gui
