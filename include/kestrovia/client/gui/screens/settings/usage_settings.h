// The Usage section of the settings: the primary instance's name and hot key, the passphrase of
// command-line clients, privileged mounts, and whether closing a terminal asks first.
#pragma once

#include <kestrovia/client/gui/screens/settings/hotkey_field.h>
#include <kestrovia/client/gui/state/async.h>

#include <QWidget>

#include <functional>
#include <optional>

class QAbstractButton;
class QLabel;
class QLineEdit;

namespace kestrovia::gui
{
// The message for a primary name that cannot be stored; an empty name is fine (no primary).
std::optional<QString> primary_name_error(const QString& name);
// The typed text without the characters a name cannot hold.
QString primary_name_filtered(const QString& text);

class PrimaryNameField : public QWidget
{
    Q_OBJECT
public:
    PrimaryNameField(const QString& stored, std::function<void(const QString&)> save,
                     QWidget* parent = nullptr);
    // The stored name changed (or the section was rebuilt): the field shows it again.
    void set_stored(const QString& stored);

    QLineEdit* editor() const noexcept { return edit; }
    QLabel* error_label() const noexcept { return error; }
    SettingField* field() const noexcept { return row; }

private:
    bool validate();

    QString stored;
    std::function<void(const QString&)> save;
    QLineEdit* edit;
    QLabel* error;
    SettingField* row;
};

class PassphraseField : public QWidget
{
    Q_OBJECT
public:
    PassphraseField(bool is_set, std::function<void(const QString&)> save,
                    QWidget* parent = nullptr);
    void set_is_set(bool is_set);

    QLineEdit* editor() const noexcept { return edit; }
    SettingField* field() const noexcept { return row; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The changed flag follows 100 ms after an edit or a change of focus.
    void recompute_later();

    bool is_set;
    std::function<void(const QString&)> save;
    QLineEdit* edit;
    SettingField* row;
};

class UsageSettings : public QWidget
{
    Q_OBJECT
public:
    struct Dependencies
    {
        QString primary_name;
        // Writes the client setting; a failure leaves the field as edited.
        std::function<void(const QString&)> set_primary_name;
        std::optional<Hotkey> hotkey;
        std::function<void(const std::optional<Hotkey>&)> set_hotkey;
        bool passphrase_set = false;
        std::function<Future<Done>(const QString&)> set_passphrase;
        bool privileged_mounts = false;
        std::function<Future<Done>(bool)> set_privileged_mounts;
        bool ask_terminal_close = true;
        std::function<void(bool)> set_ask_terminal_close;
        std::function<void(const QString&)> report_error;
    };

    explicit UsageSettings(Dependencies dependencies, QWidget* parent = nullptr);

    // What the holders say now.
    void set_primary_name(const QString& name);
    void set_hotkey(const std::optional<Hotkey>& hotkey);
    void set_passphrase_set(bool is_set);
    void set_privileged_mounts(bool allowed);
    void set_ask_terminal_close(bool ask);

    PrimaryNameField* primary_name() const noexcept { return name_field; }
    HotkeyField* hotkey() const noexcept { return hotkey_field; }
    PassphraseField* passphrase() const noexcept { return passphrase_field; }
    QAbstractButton* privileged_mounts_switch() const noexcept { return privileged_box; }
    QAbstractButton* ask_terminal_close_switch() const noexcept { return ask_box; }

private:
    Dependencies dependencies;
    PrimaryNameField* name_field;
    HotkeyField* hotkey_field;
    PassphraseField* passphrase_field;
    QAbstractButton* privileged_box;
    QAbstractButton* ask_box;
};
} // namespace kestrovia::gui
