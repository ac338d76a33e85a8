// The hot key's stored text, read back, and recorded with real key events on the recorder.
#include "client/gui/gui_application.h"
#include "client/gui/gui_test_support.h"

#include <kestrovia/client/gui/screens/settings/hotkey_field.h>

#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace kestrovia;
using namespace kestrovia::gui;

TEST(SettingsHotkey, StoredTextReadsBackAsTheSameCombinationWhateverItsOrderAndCase)
{
    // The third flag is Alt, as the "Alt+K" of the recorder tests below shows.
    const Hotkey ctrl_shift_a{Qt::Key_A, true, true, false, false};
    // The key is stored as its Qt number: `Qt::Key_A` is 65, which gives "control+shift+65".
    EXPECT_EQ(hotkey_to_setting(ctrl_shift_a),
              QStringLiteral("control+shift+%1").arg(int{Qt::Key_A}));
    EXPECT_EQ(hotkey_from_setting(hotkey_to_setting(ctrl_shift_a)), ctrl_shift_a);
    EXPECT_EQ(hotkey_from_setting(QStringLiteral("SHIFT+%1+Control").arg(int{Qt::Key_A})),
              ctrl_shift_a);
    // None of these is a hot key: no text, modifiers without a key, and a key with Shift as its
    // only modifier.
    for (const auto& text :
         {QString{}, QStringLiteral("alt+control"), QStringLiteral("shift+%1").arg(int{Qt::Key_A})})
        EXPECT_FALSE(hotkey_from_setting(text)) << text.toStdString();
}

namespace
{
class RecorderTest : public testing::Test
{
protected:
    // Focus moves only within an active window, so the window is shown and activated before a test
    // clicks. The layout makes `window` the parent of both widgets, which therefore go with it and
    // are not deleted here.
    RecorderTest()
    {
        auto* layout = new QVBoxLayout{&window};
        // Records each save in order; an empty optional stands for a cleared hot key.
        field = new HotkeyField{stored, [this](const std::optional<Hotkey>& hotkey)
                                { saved.push_back(hotkey); }};
        other = new QLineEdit;
        layout->addWidget(field);
        layout->addWidget(other);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    // A failed assertion here leaves only this helper, and the calling test runs on.
    void click_recorder()
    {
        QTest::mouseClick(field->recorder(), Qt::LeftButton);
        ASSERT_TRUE(field->recorder()->hasFocus());
    }

    std::optional<Hotkey> stored = Hotkey{Qt::Key_K, false, false, true, false};
    QWidget window;
    HotkeyField* field;
    QLineEdit* other;
    std::vector<std::optional<Hotkey>> saved;
};
} // namespace

TEST_F(RecorderTest, CtrlShiftAIsRecordedAndSaved)
{
    EXPECT_EQ(field->recorder()->text(), "Alt+K");
    click_recorder();
    EXPECT_EQ(field->recorder()->text(), "Input...");
    // Each simulated press states the modifiers held at that moment, its own included, as the
    // recorder would see them from a keyboard.
    QTest::keyPress(field->recorder(), Qt::Key_Control, Qt::ControlModifier);
    EXPECT_EQ(field->recorder()->text(), "Ctrl+...");
    QTest::keyPress(field->recorder(), Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyPress(field->recorder(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);

    EXPECT_FALSE(field->recorder()->hasFocus()) << "a complete combination gives the focus up";
    EXPECT_EQ(field->recorder()->text(), "Ctrl+Shift+A");
    ASSERT_TRUE(field->field()->changed());
    // Completing a combination only marks the field as changed; the callback runs on the save
    // button.
    QTest::mouseClick(field->field()->save_button(), Qt::LeftButton);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], (Hotkey{Qt::Key_A, true, true, false, false}));
}

// "Shift+A" has a key but neither Ctrl nor Alt, so the recorder keeps the focus, and on leaving it
// drops the attempt and shows the stored "Alt+K" again.
TEST_F(RecorderTest, ShiftAloneNeverCompletesAndLeavingKeepsTheValue)
{
    click_recorder();
    QTest::keyPress(field->recorder(), Qt::Key_Shift, Qt::ShiftModifier);
    QTest::keyPress(field->recorder(), Qt::Key_A, Qt::ShiftModifier);
    EXPECT_TRUE(field->recorder()->hasFocus());
    EXPECT_EQ(field->recorder()->text(), "Shift+A");
    QTest::mouseClick(other, Qt::LeftButton);
    EXPECT_FALSE(field->recorder()->hasFocus());
    EXPECT_EQ(field->recorder()->text(), "Alt+K");
    EXPECT_FALSE(field->field()->changed());
}

TEST_F(RecorderTest, FocusingAndLeavingWithoutAKeyOffersToClearTheHotkey)
{
    click_recorder();
    // A click on the window's background, which takes no focus, still ends the recording.
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint{1, window.height() - 1});
    EXPECT_FALSE(field->recorder()->hasFocus());
    // Unlike an unfinished combination, leaving with no key pressed empties the field, which
    // counts as a change from "Alt+K".
    EXPECT_EQ(field->recorder()->text(), "");
    ASSERT_TRUE(field->field()->changed());
    QTest::mouseClick(field->field()->save_button(), Qt::LeftButton);
    ASSERT_EQ(saved.size(), 1u);
    // The save took place, with an empty optional as its value.
    EXPECT_FALSE(saved[0]);
}

TEST_F(RecorderTest, DiscardBringsTheStoredValueBackAndHeldRepeatsAreIgnored)
{
    click_recorder();
    QTest::keyPress(field->recorder(), Qt::Key_Alt, Qt::AltModifier);
    // The last argument marks the event as an auto-repeat, which is why it is built by hand. Taken
    // as a real press, Alt+B would complete a combination and give up the focus.
    QKeyEvent repeat{QEvent::KeyPress, Qt::Key_B, Qt::AltModifier, QString{}, true};
    QApplication::sendEvent(field->recorder(), &repeat);
    EXPECT_TRUE(field->recorder()->hasFocus()) << "a repeat is not a key press";
    QTest::keyPress(field->recorder(), Qt::Key_J, Qt::AltModifier);
    EXPECT_EQ(field->recorder()->text(), "Alt+J");
    ASSERT_TRUE(field->field()->changed());

    // Discard restores the stored value and saves nothing.
    QTest::mouseClick(field->field()->discard_button(), Qt::LeftButton);
    EXPECT_EQ(field->recorder()->text(), "Alt+K");
    EXPECT_FALSE(field->field()->changed());
    EXPECT_TRUE(saved.empty());

    // Recording the stored combination again is no change.
    click_recorder();
    // The recorded value is compared with the stored one, so Alt+K over Alt+K leaves nothing to
    // save.
    QTest::keyPress(field->recorder(), Qt::Key_Alt, Qt::AltModifier);
    QTest::keyPress(field->recorder(), Qt::Key_K, Qt::AltModifier);
    EXPECT_FALSE(field->field()->changed());
}
