// The settings sections driven with clicks and keys: start at login through the desktop entry,
// the close preference, the primary name and passphrase rows, privileged mounts, the driver and
// bridged-network menus, and the version rows.
#include "client/gui/gui_application.h"
#include "client/gui/gui_test_support.h"
#include "support/temp_dir.h"

#include <kestrovia/client/gui/screens/settings/settings_screen.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace kestrovia;
using namespace kestrovia::gui;
using kestrovia::test::process_events_until;

namespace
{
// Reads as off and throws on every change, so after a failed click the switch has a definite
// state, off, to return to.
class FailingAutostart final : public Autostart
{
public:
    bool enabled() const override { return false; }
    void set(bool) override { throw std::runtime_error{"read-only autostart folder"}; }
};

// Common body of the fake set callbacks. The value is recorded first, so a call that fails is
// still seen as sent. The returned future is already settled, which lets tests check the result
// right after the click; a failure text becomes an INVALID_ARGUMENT error with that text as its
// message.
template <typename T>
Future<Done> outcome(std::vector<T>& sent, const T& value, std::optional<std::string> failure)
{
    sent.push_back(value);
    if (failure)
        return Future<Done>::failed(Error::rpc(grpc::StatusCode::INVALID_ARGUMENT, *failure));
    return Future<Done>::ready({});
}

// isVisible needs a shown window, and focus and key events need an active one, so tests that rely
// on these call this first. Tests that only click or read values can go without.
void show(QWidget& widget)
{
    widget.show();
    widget.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&widget));
}
} // namespace

// Follows the desktop entry on disk through a click on, a click off and a click off with nothing
// left to remove.
TEST(SettingsGeneral, TheStartupSwitchWritesAndRemovesTheDesktopEntry)
{
    kestrovia::test::TempDir dir;
    // Nothing in the test creates the autostart folder, so the first click has to make it along
    // with the file.
    const auto entry =
        QString::fromStdString((dir.path() / "autostart" / "kestrovia_gui.desktop").string());
    std::vector<QString> errors;
    // The fields go by position: the autostart, which the section then owns, the stored close
    // preference, the callback that stores it, and the one that reports errors. The null callback
    // is never needed here, as the close menu is not touched.
    GeneralSettings general{
        {std::make_unique<DesktopEntryAutostart>(entry, "/opt/kestrovia gui/bin"), QString{},
         nullptr, [&](const QString& e) { errors.push_back(e); }}};
    show(general);
    EXPECT_FALSE(general.autostart_switch()->isChecked());

    general.autostart_switch()->click();
    EXPECT_TRUE(general.autostart_switch()->isChecked());
    QFile file{entry};
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The path has a space in it, so without the quotes it would be read as a program and an
    // argument. The line break in the expected text proves that nothing follows the path.
    EXPECT_TRUE(file.readAll().contains("Exec=\"/opt/kestrovia gui/bin\"\n"));
    // Closed before the next click, which deletes the file this handle has open.
    file.close();

    general.autostart_switch()->click();
    EXPECT_FALSE(general.autostart_switch()->isChecked());
    EXPECT_FALSE(QFile::exists(entry));
    // Turning it off again, with no entry left, is no failure.
    general.autostart_switch()->setChecked(true);
    general.autostart_switch()->click();
    EXPECT_TRUE(errors.empty());
}

// The exception must not leave the click handler: the section catches it, reports its text behind
// "Failed to set autostart: " and puts the switch back to off, as enabled() says.
TEST(SettingsGeneral, AFailedAutostartChangeIsReportedAndTheSwitchShowsTheTruth)
{
    std::vector<QString> errors;
    GeneralSettings general{{std::make_unique<FailingAutostart>(), QString{}, nullptr,
                             [&](const QString& e) { errors.push_back(e); }}};
    general.autostart_switch()->click();
    EXPECT_EQ(errors, std::vector<QString>{"Failed to set autostart: read-only autostart folder"});
    EXPECT_FALSE(general.autostart_switch()->isChecked());
}

// Covers both directions: an empty preference shows as the ask entry, a chosen row is passed on as
// its key, and a key that comes in from outside selects its row.
TEST(SettingsGeneral, TheCloseMenuShowsAskUnlessStoredAndStoresTheChoice)
{
    std::vector<QString> stored;
    // The section has to accept a null autostart, since this test is only about the menu.
    GeneralSettings general{
        {nullptr, QString{}, [&](const QString& v) { stored.push_back(v); }, nullptr}};
    auto* menu = general.close_menu();
    EXPECT_EQ(menu->currentText(), "Ask about running instances");
    ASSERT_EQ(menu->count(), 3);
    EXPECT_EQ(menu->itemText(1), "Stop running instances");
    EXPECT_EQ(menu->itemText(2), "Do not stop running instances");
    // Row 2 is "Do not stop running instances", and what gets stored is its key "nothing", not the
    // label.
    menu->activated(2);
    EXPECT_EQ(stored, std::vector<QString>{"nothing"});

    general.set_on_app_close("stop");
    EXPECT_EQ(menu->currentText(), "Stop running instances");
}

namespace
{
// Gives a UsageSettings callbacks that record what it sends. They capture this, and each test
// keeps its widget as a local, so the widget is gone before the members it writes to. The two
// refusal switches are read at the time of a call, so a test may change them after building the
// widget.
class UsageTest : public testing::Test
{
protected:
    // Values and callbacks go by position, each value before its callback: the primary name, the
    // hotkey, whether a passphrase is set, privileged mounts (off) and asking before a terminal
    // closes (on), with the error callback last. Tests vary only the name and the passphrase flag.
    UsageSettings::Dependencies dependencies(const QString& name, bool passphrase_set)
    {
        return {name,
                [this](const QString& n)
                {
                    // A refused name is an exception, while the daemon's settings fail through
                    // their futures. It is thrown before the name is recorded, so names holds
                    // accepted ones only.
                    if (bridge_refuses)
                        throw std::invalid_argument{"refused"};
                    names.push_back(n);
                },
                std::nullopt,
                [](const std::optional<Hotkey>&) {},
                passphrase_set,
                [this](const QString& p) { return outcome(passphrases, p, failure); },
                false,
                [this](bool on) { return outcome(privileged, on, failure); },
                true,
                [this](bool ask) { asks.push_back(ask); },
                [this](const QString& e) { errors.push_back(e); }};
    }

    // These vectors keep each value in the order sent, so comparing a whole vector also shows that
    // nothing was sent twice.
    std::vector<QString> names;
    std::vector<QString> passphrases;
    std::vector<bool> privileged;
    std::vector<bool> asks;
    std::vector<QString> errors;
    // Empty lets the passphrase and privileged-mounts calls succeed; a text makes both fail with
    // it. The name has its own switch below.
    std::optional<std::string> failure;
    bool bridge_refuses = false;
};
} // namespace

// Checks come in two stages: a character no name may hold is dropped while typing, and rules about
// the whole name wait for Save, since a half-typed name may still break them.
TEST_F(UsageTest, ThePrimaryNameIsFilteredWhileTypedAndCheckedOnSave)
{
    UsageSettings usage{dependencies("primary", false)};
    show(usage);
    auto* field = usage.primary_name();
    auto* editor = field->editor();
    EXPECT_FALSE(field->field()->changed());

    // Selecting the stored name lets the first key replace it. Of "a_b" only the underscore is
    // dropped, which leaves "ab".
    editor->selectAll();
    QTest::keyClicks(editor, "a_b");
    EXPECT_EQ(editor->text(), "ab");
    EXPECT_TRUE(field->field()->changed());

    // Each name breaks exactly one rule: "1abc" starts with a digit, "a" is too short and "ab-"
    // ends in a hyphen. The message therefore shows which rule was applied.
    const std::vector<std::pair<QString, QString>> refused{
        {"1abc", "Name must start with a letter"},
        {"a", "Name must be at least two characters"},
        {"ab-", "Name must end in digit or letter"}};
    for (const auto& [name, message] : refused)
    {
        editor->setText(name);
        field->field()->save_button()->click();
        EXPECT_EQ(field->error_label()->text(), message) << name.toStdString();
        EXPECT_FALSE(field->error_label()->isHidden());
    }
    // The checks run before the callback, so none of the three refused names was passed on.
    EXPECT_TRUE(names.empty());

    // The empty name is exempt from the length and letter rules, and saving it also takes down the
    // error left by "ab-".
    editor->clear();
    field->field()->save_button()->click();
    EXPECT_EQ(names, std::vector<QString>{""}) << "an empty name means no primary instance";
    EXPECT_TRUE(field->error_label()->isHidden());

    // The stored name comes back through the holder, and the row is unchanged again.
    usage.set_primary_name("");
    EXPECT_FALSE(field->field()->changed());
}

// "other" passes the row's own checks, so the refusal comes from the callback. The edit has to
// survive it so that the user can correct the text, and Discard goes back to the stored name, not
// to an empty one.
TEST_F(UsageTest, ARefusedPrimaryNameKeepsTheEditAndDiscardRestores)
{
    bridge_refuses = true;
    UsageSettings usage{dependencies("primary", false)};
    show(usage);
    auto* field = usage.primary_name();
    field->editor()->selectAll();
    QTest::keyClicks(field->editor(), "other");
    field->field()->save_button()->click();
    EXPECT_EQ(field->editor()->text(), "other");
    EXPECT_TRUE(field->field()->changed());

    field->field()->discard_button()->click();
    EXPECT_EQ(field->editor()->text(), "primary");
    EXPECT_FALSE(field->field()->changed());
}

// An empty editor is normally no change. With a passphrase set, focusing it counts as one, because
// otherwise there would be no way to save the empty text that removes the passphrase.
TEST_F(UsageTest, WithAPassphraseSetFocusingTheEmptyFieldOffersToClearIt)
{
    UsageSettings usage{dependencies("", true)};
    show(usage);
    auto* passphrase = usage.passphrase();
    EXPECT_EQ(passphrase->editor()->echoMode(), QLineEdit::Password);
    passphrase->editor()->setFocus();
    ASSERT_TRUE(process_events_until([&] { return passphrase->field()->changed(); }));
    passphrase->field()->save_button()->click();
    EXPECT_EQ(passphrases, std::vector<QString>{""});
}

TEST_F(UsageTest, WithoutAPassphraseOnlyTypedTextIsSavedAndAFailureIsReported)
{
    failure = "passphrase refused";
    UsageSettings usage{dependencies("", false)};
    show(usage);
    auto* passphrase = usage.passphrase();
    passphrase->editor()->setFocus();
    // Waits for something that must not happen: a check right after setFocus could pass before the
    // row had time to react to the focus.
    QTest::qWait(250);
    EXPECT_FALSE(passphrase->field()->changed()) << "an empty field without a passphrase";

    QTest::keyClicks(passphrase->editor(), "s3cret");
    ASSERT_TRUE(process_events_until([&] { return passphrase->field()->changed(); }));
    passphrase->field()->save_button()->click();
    // The passphrase is here although the call failed, because outcome records before it fails.
    EXPECT_EQ(passphrases, std::vector<QString>{"s3cret"});
    // Save empties the editor even when the daemon refuses, so the typed passphrase does not stay
    // in the widget.
    EXPECT_EQ(passphrase->editor()->text(), "");
    EXPECT_EQ(errors, std::vector<QString>{"Failed to set passphrase: passphrase refused"});
    ASSERT_TRUE(process_events_until([&] { return !passphrase->field()->changed(); }));
}

// The failure is switched on between two clicks on the same widget, so the first proves that
// success reports nothing and the second that a refusal does.
TEST_F(UsageTest, TheSwitchesSetTheirSettingsAndReportAFailure)
{
    UsageSettings usage{dependencies("", false)};
    usage.privileged_mounts_switch()->click();
    EXPECT_EQ(privileged, std::vector<bool>{true});
    EXPECT_TRUE(errors.empty());
    failure = "not allowed";
    usage.privileged_mounts_switch()->click();
    EXPECT_EQ(errors, std::vector<QString>{"Failed to set privileged mounts: not allowed"});

    // The callback behind this switch returns no future, so the failure set above cannot affect
    // it.
    EXPECT_TRUE(usage.ask_terminal_close_switch()->isChecked());
    usage.ask_terminal_close_switch()->click();
    EXPECT_EQ(asks, std::vector<bool>{false});
}

// The current driver moves to the front and the others keep their order.
TEST(SettingsVirtualization, TheDriverMenuListsTheCurrentDriverFirst)
{
    const MenuItems platform{
        {"hyperv", "Hyper-V"}, {"virtualbox", "VirtualBox"}, {"hcs", "Host Compute System (HCS)"}};
    EXPECT_EQ(driver_menu_items("hcs", platform), (MenuItems{{"hcs", "Host Compute System (HCS)"},
                                                             {"hyperv", "Hyper-V"},
                                                             {"virtualbox", "VirtualBox"}}));
    // A current driver the platform does not list is added in front with its key as its label,
    // which makes four entries out of three.
    EXPECT_EQ(driver_menu_items("qemu", platform).front(), (MenuItems::value_type{"qemu", "qemu"}));
    EXPECT_EQ(driver_menu_items("qemu", platform).size(), 4u);
    // With no current driver there is nothing to move, so the list stays as it is.
    EXPECT_EQ(driver_menu_items("", platform), platform);
}

// Runs a table of choices, each of which must end in one set, one migration or nothing. Only
// hyperv to hcs migrates, and then the plain set callback must stay silent, or the driver would be
// changed twice.
TEST(SettingsVirtualization, ChoosingADriverSetsItMigratesFromHyperVOrDoesNothing)
{
    // sets lists the drivers expected at the plain set callback, and migrations counts the calls
    // of the migration callback.
    struct Case
    {
        QString current, chosen;
        std::vector<QString> sets;
        int migrations;
    };
    const std::vector<Case> cases{{"hyperv", "hyperv", {}, 0},
                                  {"virtualbox", "hcs", {"hcs"}, 0},
                                  {"hyperv", "hcs", {}, 1},
                                  {"hcs", "virtualbox", {"virtualbox"}, 0}};
    for (const auto& c : cases)
    {
        std::vector<QString> sets;
        int migrations = 0;
        // By position: the platform's drivers, the current one, the callbacks for a plain set and
        // a migration, whether a migration runs, the networks, the stored bridged network, its
        // callback and the error callback.
        VirtualizationSettings section{{KvPlatform::instance().drivers(),
                                        c.current,
                                        [&](const QString& d) { return outcome(sets, d, {}); },
                                        [&] { ++migrations; },
                                        false,
                                        {},
                                        {},
                                        nullptr,
                                        nullptr}};
        auto* menu = section.driver_menu();
        // The chosen driver has to be among the platform's drivers, as findData gives -1 for a
        // missing one and the case would no longer test a choice.
        menu->activated(menu->findData(c.chosen));
        EXPECT_EQ(sets, c.sets) << c.current.toStdString() << " to " << c.chosen.toStdString();
        EXPECT_EQ(migrations, c.migrations);
        EXPECT_EQ(menu->currentData().toString(), c.current) << "the daemon's driver stays shown";
    }
}

TEST(SettingsVirtualization, AFailedDriverChangeIsReportedAndAMigrationLocksTheMenu)
{
    std::vector<QString> sets, errors;
    VirtualizationSettings section{{KvPlatform::instance().drivers(),
                                    "hcs",
                                    [&](const QString& d)
                                    { return outcome(sets, d, {"Invalid driver"}); },
                                    nullptr,
                                    false,
                                    {},
                                    {},
                                    nullptr,
                                    [&](const QString& e) { errors.push_back(e); }}};
    // The callback returns a future that has already failed, so the error is reported by the time
    // the signal returns.
    section.driver_menu()->activated(section.driver_menu()->findData("virtualbox"));
    EXPECT_EQ(errors, std::vector<QString>{"Failed to set driver: Invalid driver"});
    section.set_migration_in_progress(true);
    EXPECT_FALSE(section.driver_menu()->isEnabled());
    section.set_migration_in_progress(false);
    EXPECT_TRUE(section.driver_menu()->isEnabled());
}

TEST(SettingsVirtualization, TheBridgedMenuShowsOnlyWithNetworksAndNoneForAnUnknownOne)
{
    std::vector<QString> sets, errors;
    VirtualizationSettings section{{KvPlatform::instance().drivers(),
                                    "hcs",
                                    nullptr,
                                    nullptr,
                                    false,
                                    {},
                                    "eth9",
                                    [&](const QString& n)
                                    { return outcome(sets, n, {"no such network"}); },
                                    [&](const QString& e) { errors.push_back(e); }}};
    // A child of a window that is not shown is never visible, so without this the next check would
    // pass for the wrong reason.
    show(section);
    EXPECT_FALSE(section.bridged_network_menu()->isVisible());

    // The networks bring the menu up, but eth9 is not among them. It has to show None, since
    // selecting eth0 would claim a network that is not the stored one.
    section.set_networks({"eth0", "wlan0"});
    ASSERT_TRUE(section.bridged_network_menu()->isVisible());
    EXPECT_EQ(section.bridged_network_menu()->currentText(), "None");
    section.set_bridged_network("wlan0");
    EXPECT_EQ(section.bridged_network_menu()->currentText(), "wlan0");

    // Row 0 is None, which is sent as an empty network name.
    section.bridged_network_menu()->activated(0);
    EXPECT_EQ(sets, std::vector<QString>{""});
    EXPECT_EQ(errors, std::vector<QString>{"Failed to set bridged network: no such network"});
}

// The daemon's row is there only to show a difference. The loading and error texts differ from the
// GUI's version too, so they keep the row visible.
TEST(SettingsAbout, TheDaemonVersionShowsOnlyWhenItDiffers)
{
    AboutSection about{"1.2.0", "loading..."};
    show(about);
    EXPECT_EQ(about.gui_version_label()->full_text(), "1.2.0");
    // Shown whole, not cut to nothing beside its row's label.
    EXPECT_EQ(about.gui_version_label()->text(), "1.2.0");
    EXPECT_TRUE(about.daemon_version_row()->isVisible());
    EXPECT_EQ(about.daemon_version_label()->full_text(), "loading...");
    EXPECT_EQ(about.daemon_version_label()->text(), "loading...");
    about.set_daemon_version("1.2.0");
    EXPECT_FALSE(about.daemon_version_row()->isVisible());
    // The row was hidden a moment ago, so this also checks that a later difference brings it back.
    about.set_daemon_version("failed to get version");
    EXPECT_TRUE(about.daemon_version_row()->isVisible());
}
