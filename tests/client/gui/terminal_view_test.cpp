// The terminal view and a tab's page: keys, clipboard, zoom, selection and the context menu on a
// terminal fed by the test, and "Open shell" over the fake daemon.
#include "client/gui/gui_application.h"
#include "client/gui/shell_fixture.h"
#include "client/gui/terminal_test_support.h"

#include <kestrovia/client/gui/notifications/notifications.h>
#include <kestrovia/client/gui/screens/terminal/terminal_view.h>
#include <kestrovia/client/gui/screens/terminal/vm_terminal.h>

#include <QApplication>
#include <QClipboard>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>

namespace kg = kestrovia::gui;
namespace kt = kestrovia::test;
using kestrovia::InstanceStatus;

namespace
{
class TerminalViewTest : public ::testing::Test
{
protected:
    TerminalViewTest()
    {
        terminal->set_output_hook([this](const QString& text) { sent += text; });
        view.resize(600, 400);
        view.show();
        QApplication::clipboard()->clear();
    }

    kg::Observable<double> font_size{kg::terminal_font::initial};
    std::shared_ptr<kg::TerminalEmulator> terminal = std::make_shared<kg::TerminalEmulator>();
    kg::TerminalView view{terminal, font_size};
    QString sent;
};

TEST_F(TerminalViewTest, zoomKeysChangeTheOneSizeOfAllTerminalsWithinItsBounds)
{
    kg::TerminalView other{std::make_shared<kg::TerminalEmulator>(), font_size};
    for (int i = 0; i < 47; ++i)
        QTest::keyClick(&view, Qt::Key_Equal, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(font_size.get(), 36.0);

    QTest::keyClick(&view, Qt::Key_0, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(font_size.get(), 13.0);
    for (int i = 0; i < 22; ++i)
        QTest::keyClick(&view, Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(font_size.get(), 2.5);
    EXPECT_DOUBLE_EQ(other.terminal_font().pointSizeF(), view.terminal_font().pointSizeF());

    QTest::keyClick(&other, Qt::Key_0, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(font_size.get(), 13.0);

    struct Case
    {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        double change;
    };
    const Case cases[] = {
        {Qt::Key_Equal, Qt::ControlModifier | Qt::ShiftModifier, 0.5},
        {Qt::Key_Plus, Qt::ControlModifier, 0.5},
        {Qt::Key_Plus, Qt::ControlModifier | Qt::ShiftModifier, 0.5},
        {Qt::Key_Plus, Qt::ControlModifier | Qt::KeypadModifier, 0.5},
        {Qt::Key_Minus, Qt::ControlModifier | Qt::KeypadModifier, -0.5},
        {Qt::Key_Equal, Qt::NoModifier, 0.0},
    };
    for (const auto& c : cases)
    {
        const auto before = font_size.get();
        QTest::keyClick(&view, c.key, c.modifiers);
        EXPECT_DOUBLE_EQ(font_size.get(), before + c.change) << c.key << " " << c.modifiers;
    }
    EXPECT_TRUE(sent == "=") << sent.toStdString() << ": only the plain key is typed";
}

TEST_F(TerminalViewTest, otherKeysReachTheShellAsATerminalSendsThem)
{
    struct Case
    {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QString text;
        QString expected;
    };
    const Case cases[] = {
        {Qt::Key_A, Qt::NoModifier, "a", "a"},
        {Qt::Key_A, Qt::ShiftModifier, "A", "A"},
        {Qt::Key_Return, Qt::NoModifier, "\r", "\r"},
        {Qt::Key_C, Qt::ControlModifier, "\x03", "\x03"},
        {Qt::Key_Tab, Qt::NoModifier, "\t", "\t"},
        {Qt::Key_Backspace, Qt::NoModifier, "\b", "\x7f"},
        {Qt::Key_Up, Qt::NoModifier, "", "\x1b[A"},
        {Qt::Key_Escape, Qt::NoModifier, "\x1b", "\x1b"},
    };
    auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers, const QString& text)
    {
        QKeyEvent event{QEvent::KeyPress, key, modifiers, text};
        QApplication::sendEvent(&view, &event);
    };
    view.setFocus();
    for (const auto& c : cases)
    {
        sent.clear();
        press(c.key, c.modifiers, c.text);
        EXPECT_EQ(sent, c.expected) << c.key;
    }
    EXPECT_EQ(view.window()->focusWidget(), &view) << "Tab stays in the terminal";
    sent.clear();
    press(Qt::Key_Eacute, Qt::NoModifier, QString::fromUtf8("\u00e9"));
    EXPECT_EQ(sent, QString::fromUtf8("\u00e9"));
}

TEST_F(TerminalViewTest, selectAllStopsAtTheLastLineWithTextAndCopyTakesIt)
{
    // No selection: copying leaves the clipboard alone.
    QApplication::clipboard()->setText("before");
    QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "before");

    QString output;
    for (int line = 1; line <= 30; ++line)
        output += QStringLiteral("line %1\r\n").arg(line);
    output += QString{"\r\n"}.repeated(20);
    terminal->write(output);
    ASSERT_GT(terminal->scrollback_count(), 0);

    view.select_all();
    ASSERT_TRUE(terminal->selection());
    const auto& selection = *terminal->selection();
    EXPECT_EQ(selection.start, (kg::TerminalPosition{0, 0}));
    EXPECT_EQ(terminal->line_text(selection.end.line), "line 30");
    EXPECT_EQ(selection.end.column, terminal->columns() - 1);

    QTest::keyClick(&view, Qt::Key_Insert, Qt::ControlModifier);
    const auto copied = QApplication::clipboard()->text();
    EXPECT_TRUE(copied.startsWith("line 1\nline 2\n")) << copied.toStdString();
    EXPECT_TRUE(copied.endsWith("line 29\nline 30")) << copied.toStdString();
}

TEST_F(TerminalViewTest, selectAllOnABlankTerminalRunsToTheEndOfItsLastLine)
{
    view.select_all();
    ASSERT_TRUE(terminal->selection());
    EXPECT_EQ(terminal->selection()->end,
              (kg::TerminalPosition{terminal->line_count() - 1, terminal->columns() - 1}));
}

TEST_F(TerminalViewTest, pasteSendsTheClipboardAsOnePasteAndClearsTheSelection)
{
    terminal->write("text");
    view.select_all();
    QApplication::clipboard()->setText("echo one\necho two");
    QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(sent, "echo one\recho two");
    EXPECT_FALSE(terminal->selection());

    // A shell that asked for bracketed paste gets the text marked, so it runs none of it.
    terminal->write("\x1b[?2004h");
    sent.clear();
    QTest::keyClick(&view, Qt::Key_Insert, Qt::ShiftModifier);
    EXPECT_EQ(sent, "\x1b[200~echo one\recho two\x1b[201~");

    QApplication::clipboard()->clear();
    sent.clear();
    view.paste();
    EXPECT_TRUE(sent.isEmpty());
}

TEST_F(TerminalViewTest, theRightButtonOpensTheMenuWhoseButtonsCloseItFirst)
{
    QApplication::clipboard()->setText("pasted");
    const QPoint point{40, 30};
    QTest::mouseClick(&view, Qt::RightButton, Qt::NoModifier, point);
    auto* menu = view.context_menu();
    ASSERT_TRUE(menu);
    EXPECT_TRUE(menu->isVisible());
    // At the pointer (the platform may place a window's frame a pixel or two off).
    EXPECT_LE((menu->pos() - view.mapToGlobal(point)).manhattanLength(), 4);
    const auto buttons = menu->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 3);
    EXPECT_EQ(buttons[0]->text(), "Copy");
    EXPECT_EQ(buttons[1]->text(), "Paste");
    EXPECT_EQ(buttons[2]->text(), "Select All");

    bool menu_open_while_pasting = true;
    terminal->set_output_hook(
        [&](const QString& text)
        {
            sent += text;
            menu_open_while_pasting = menu && menu->isVisible();
        });
    QPointer<QWidget> watched = menu;
    buttons[1]->click();
    EXPECT_EQ(sent, "pasted");
    EXPECT_FALSE(menu_open_while_pasting);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(watched) << "the closed menu is gone";
}

TEST_F(TerminalViewTest, theTerminalFitsWholeCellsOfTheViewAndReportsTheCellSize)
{
    std::vector<std::vector<int>> resizes;
    terminal->set_resize_hook([&](int c, int r, int w, int h) { resizes.push_back({c, r, w, h}); });
    view.resize(809, 617);
    QCoreApplication::processEvents();
    const auto cell = view.cell_size();
    const double cell_width = QFontMetricsF{view.terminal_font(), &view}.horizontalAdvance('M');
    EXPECT_EQ(terminal->columns(), static_cast<int>((809 - 9 - 8) / cell_width));
    EXPECT_EQ(terminal->rows(), static_cast<int>((617 - 8) / (13.0 * 1.2)));
    ASSERT_FALSE(resizes.empty());
    EXPECT_EQ(resizes.back(), (std::vector<int>{terminal->columns(), terminal->rows(), cell.width(),
                                                cell.height()}));
    EXPECT_EQ(cell.height(), 16); // 13 * 1.2, rounded

    view.resize(5, 5);
    QCoreApplication::processEvents();
    EXPECT_EQ(terminal->columns(), 1);
    EXPECT_EQ(terminal->rows(), 1);
}

// --- one tab's page over the fake daemon

class VmTerminalTest : public kt::ShellFixture
{
protected:
    void serve(InstanceStatus::Status status)
    {
        serve_instances(info_reply({{"a", status}}));
        poll_once();
    }
};

TEST_F(VmTerminalTest, openShellIsOfferedOnlyWhenTheInstanceCanRunOne)
{
    const std::pair<InstanceStatus::Status, bool> cases[] = {
        {InstanceStatus::RUNNING, true},           {InstanceStatus::STOPPED, true},
        {InstanceStatus::SUSPENDED, true},         {InstanceStatus::STARTING, false},
        {InstanceStatus::RESTARTING, false},       {InstanceStatus::SUSPENDING, false},
        {InstanceStatus::DELAYED_SHUTDOWN, false}, {InstanceStatus::DELETED, false},
        {InstanceStatus::UNAVAILABLE, false},      {InstanceStatus::UNKNOWN, false},
    };
    auto shell = std::make_shared<const kg::ShellId>(kg::ShellId{1, false});
    kg::VmTerminal page{container, "a", shell, true};
    for (const auto& [status, enabled] : cases)
    {
        serve(status);
        EXPECT_EQ(page.open_shell_button()->isEnabled(), enabled)
            << InstanceStatus::Status_Name(status);
        EXPECT_EQ(page.open_shell_button()->text(), "Open shell");
    }
}

TEST_F(VmTerminalTest, openShellOnAStoppedInstanceStartsItRefreshesAndOpensTheShell)
{
    kt::SshdServer sshd;
    daemon.on_ssh_info = kt::ssh_info_of(sshd);
    serve(InstanceStatus::STOPPED);
    daemon.on_start = [this](const kestrovia::StartRequest& request, auto* stream)
    {
        EXPECT_EQ(request.instance_names().instance_name_size(), 1);
        serve_instances(info_reply({{"a", InstanceStatus::RUNNING}}));
        stream->Write(kestrovia::StartReply{});
        return grpc::Status::OK;
    };
    container.kept<kg::TerminalState>().set_host_key_folder(folder.path() / "keys");
    auto shell = std::make_shared<const kg::ShellId>(kg::ShellId{1, false});
    kg::VmTerminal page{container, "a", shell, true};
    page.show();
    QTest::mouseClick(page.open_shell_button(), Qt::LeftButton);

    const auto& notices = container.notifications().list().get();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices.front()->describe().text, "Starting a");
    ASSERT_TRUE(kt::process_events_until([&] { return page.terminal_view() != nullptr; }));
    EXPECT_EQ(daemon.arrivals("start").size(), 1u);
    EXPECT_EQ(notices.front()->describe().text, "Started a");
    EXPECT_EQ(daemon.arrivals("ssh_info").size(), 1u);
    EXPECT_EQ(page.window()->focusWidget(), page.terminal_view());

    // The session's end brings the button back.
    page.session().stop();
    EXPECT_EQ(page.terminal_view(), nullptr);
    EXPECT_TRUE(page.open_shell_button()->isVisible());
    EXPECT_TRUE(kt::process_events_until([] { return kg::SshShellWorker::live_workers() == 0; }));
}

TEST_F(VmTerminalTest, aFailedStartIsReportedAndOpensNoShell)
{
    serve(InstanceStatus::SUSPENDED);
    daemon.on_start = [](const auto&, auto*) {
        return grpc::Status{grpc::StatusCode::FAILED_PRECONDITION, "no room"};
    };
    auto shell = std::make_shared<const kg::ShellId>(kg::ShellId{1, false});
    kg::VmTerminal page{container, "a", shell, true};
    auto started = kt::settled(page.start_vm_if_needed(false));
    EXPECT_TRUE(started.has_error());
    const auto& notices = container.notifications().list().get();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices.front()->describe().text, "Failed to start a: no room");
    EXPECT_TRUE(daemon.arrivals("ssh_info").empty());
    EXPECT_EQ(page.terminal_view(), nullptr);
}
} // namespace
