// The shared view elements and text helpers, and the overlay that stands in for an unreachable
// daemon or a missing native library.
#include "client/gui/gui_application.h"
#include "client/gui/shell_fixture.h"

#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestrovia;
using namespace kestrovia::gui;
using kestrovia::test::process_events_until;
using testing::ElementsAre;
using namespace std::chrono_literals;

namespace
{
void click(QWidget* widget)
{
    QMouseEvent press{QEvent::MouseButtonPress, QPointF{2, 2},  QPointF{2, 2},
                      Qt::LeftButton,           Qt::LeftButton, Qt::NoModifier};
    QApplication::sendEvent(widget, &press);
}

void leave(QWidget* widget)
{
    QEvent left{QEvent::Leave};
    QApplication::sendEvent(widget, &left);
}

TEST(TextHelpers, NonBreakingGapSpelledOutAndMap)
{
    const QString text = "a-b c - d";
    const auto kept = non_breaking(text);
    EXPECT_EQ(kept.size(), text.size());
    EXPECT_FALSE(kept.contains(QChar{0x2d}));
    EXPECT_FALSE(kept.contains(QChar{0x20}));
    EXPECT_EQ(kept.count(QChar{0x2011}), 2);

    EXPECT_THAT(gap(std::vector<int>{1, 2, 3}, 0), ElementsAre(1, 0, 2, 0, 3));
    EXPECT_THAT(gap(std::vector<int>{1}, 0), ElementsAre(1));
    EXPECT_TRUE(gap(std::vector<int>{}, 0).empty());

    EXPECT_EQ(spelled_out(7, l10n()), "seven");
    EXPECT_EQ(spelled_out(12, l10n()), "12");

    int calls = 0;
    const auto none = map_optional(std::optional<int>{}, [&](int v) { return ++calls + v; });
    EXPECT_FALSE(none);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(
        map_optional(std::optional<int>{1}, [](int) -> int { throw std::runtime_error{"x"}; }));
    EXPECT_EQ(map_optional(std::optional<int>{1}, [](int v) { return v + 1; }), 2);
}

TEST(TextHelpers, RunsKeepTheirInputAndRenderTheirStyles)
{
    const auto plain = span("web");
    const auto strong = bold(plain);
    EXPECT_FALSE(plain.weight);
    EXPECT_EQ(strong.weight, 700);
    const auto whole = spans({strong, color(span(" is up"), Qt::red), font(size(span("!"), 20))});
    EXPECT_EQ(whole.plain(), "web is up!");
    const auto html = whole.to_html();
    EXPECT_THAT(html.toStdString(), testing::HasSubstr("font-weight: 700"));
    EXPECT_THAT(html.toStdString(), testing::HasSubstr("color: #ff0000"));
    EXPECT_THAT(html.toStdString(), testing::HasSubstr("font-size: 20px"));
    EXPECT_THAT(span("<b>").to_html().toStdString(), testing::HasSubstr("&lt;b&gt;"));
}

// A run in the monospace font is drawn in a fixed-pitch face, as the paths of the mount dialog
// are, though the preferred face is not installed: the family list ends in one that is.
TEST(TextHelpers, AMonospaceRunIsDrawnInAFixedPitchFace)
{
    QTextDocument document;
    document.setHtml(spans({span("path "), font(span("/home/user"))}).to_html());
    std::vector<std::pair<std::string, bool>> pitches;
    for (auto block = document.begin(); block != document.end(); block = block.next())
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment)
            pitches.emplace_back(fragment.fragment().text().toStdString(),
                                 QFontInfo{fragment.fragment().charFormat().font()}.fixedPitch());
    EXPECT_THAT(pitches, ElementsAre(std::pair<std::string, bool>{"path ", false},
                                     std::pair<std::string, bool>{"/home/user", true}));
}

class ViewElementsTest : public kestrovia::test::ShellFixture
{
};

TEST_F(ViewElementsTest, ACopyableTextCopiesOnAClickUntilThePointerLeaves)
{
    CopyableText text{"10.0.0.5"};
    EXPECT_EQ(text.toolTip(), "Click to copy");
    click(&text);
    EXPECT_EQ(QApplication::clipboard()->text(), "10.0.0.5");
    EXPECT_EQ(text.toolTip(), "Copied");
    leave(&text);
    EXPECT_EQ(text.toolTip(), "Click to copy");

    QApplication::clipboard()->setText("before");
    CopyableText dash{"-"};
    click(&dash);
    EXPECT_TRUE(dash.toolTip().isEmpty());
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
}

TEST_F(ViewElementsTest, TheCopyErrorIconSaysCopiedForTwoSeconds)
{
    CopyErrorIcon icon{container, "the error"};
    EXPECT_EQ(icon.toolTip(), "Copy error message");
    icon.click();
    EXPECT_EQ(QApplication::clipboard()->text(), "the error");
    EXPECT_EQ(icon.toolTip(), "Copied!");
    scheduler.advance(1999ms);
    EXPECT_EQ(icon.toolTip(), "Copied!");
    scheduler.advance(1ms);
    EXPECT_EQ(icon.toolTip(), "Copy error message");
}

TEST_F(ViewElementsTest, FieldsDropdownsAndSwitches)
{
    DisplayField empty{"Zone", std::nullopt, 100, true};
    EXPECT_EQ(empty.value_label(), nullptr);
    DisplayField field{"IPv4", QString{"10.0.0.5"}, 100, true};
    EXPECT_NE(qobject_cast<CopyableText*>(field.value_label()), nullptr);

    QVariant chosen;
    Dropdown dropdown{QString{"Driver"},
                      {{"hcs", "HCS"}, {"virtualbox", "VirtualBox"}},
                      "hcs",
                      [&](const QVariant& value) { chosen = value; },
                      200,
                      QString{"not ready"},
                      false};
    EXPECT_EQ(dropdown.combo()->currentText(), "HCS");
    EXPECT_FALSE(dropdown.combo()->isEnabled());
    EXPECT_EQ(dropdown.error_label()->text(), "not ready");
    dropdown.set_enabled(true);
    emit dropdown.combo()->activated(1);
    EXPECT_EQ(chosen, QVariant{"virtualbox"});

    std::vector<bool> toggled;
    Switch on_off{false, [&](bool value) { toggled.push_back(value); }, "Privileged mounts"};
    on_off.toggle()->click();
    EXPECT_THAT(toggled, ElementsAre(true));
    on_off.set_enabled(false);
    on_off.toggle()->click();
    EXPECT_THAT(toggled, ElementsAre(true));
}

// The switch is drawn as one: its track's colour tells on from off, the thumb changes ends, the
// keyboard turns it, and its own ring tells when it has the focus.
TEST_F(ViewElementsTest, ASwitchDrawsItsStateAndTurnsFromTheKeyboard)
{
    std::vector<bool> toggled;
    Switch on_off{false, [&](bool value) { toggled.push_back(value); }, "Ask first", true, 28};
    auto* toggle = on_off.toggle();
    EXPECT_EQ(toggle->height(), 28);
    EXPECT_GT(toggle->width(), toggle->height());
    EXPECT_EQ(on_off.label()->text(), "Ask first");
    const auto off = toggle->grab().toImage();
    // The track where the thumb is not: its right end while off, its left end while on.
    const QPoint right_end{toggle->width() - 8, toggle->height() / 2};
    const QPoint left_end{7, toggle->height() / 2};
    const auto track_off = off.pixelColor(right_end);
    EXPECT_GT(track_off.red(), 200) << "a light grey track";
    EXPECT_EQ(track_off.red(), track_off.blue());

    QKeyEvent space{QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " "};
    QKeyEvent release{QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " "};
    QCoreApplication::sendEvent(toggle, &space);
    QCoreApplication::sendEvent(toggle, &release);
    EXPECT_THAT(toggled, ElementsAre(true));
    const auto on = toggle->grab().toImage();
    const auto track_on = on.pixelColor(left_end);
    EXPECT_GT(track_on.blue(), track_on.red() + 100) << "a blue track";
    EXPECT_NE(on, off);

    // No label: the switch alone.
    Switch bare{true, nullptr, QString{}};
    EXPECT_EQ(bare.label(), nullptr);
    EXPECT_TRUE(bare.toggle()->property(FocusRing::own_focus_property).toBool());
}

// Whatever control takes the keyboard focus is ringed; the ring follows the focus and leaves
// with it, and skips the controls that show their focus themselves.
TEST_F(ViewElementsTest, TheFocusRingFollowsTheFocus)
{
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(application, nullptr);
    FocusRing ring{*application};
    QWidget window;
    auto* first = new QPushButton{"First", &window};
    auto* second = new QPushButton{"Second", &window};
    second->move(0, 60);
    auto* toggle = new SwitchToggle{20, &window};
    toggle->move(0, 120);
    window.resize(200, 200);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(process_events_until([&] { return window.isActiveWindow(); }));

    first->setFocus();
    ASSERT_TRUE(
        process_events_until([&] { return ring.overlay() && ring.overlay()->isVisible(); }));
    EXPECT_EQ(ring.target(), first);
    EXPECT_TRUE(ring.overlay()->geometry().contains(first->geometry()));
    second->setFocus();
    ASSERT_TRUE(process_events_until(
        [&] { return ring.overlay()->geometry().contains(second->geometry()); }));
    second->move(100, 60);
    EXPECT_TRUE(process_events_until(
        [&] { return ring.overlay()->geometry().contains(second->geometry()); }));
    toggle->setFocus();
    EXPECT_TRUE(process_events_until([&] { return !ring.overlay()->isVisible(); }));
    EXPECT_EQ(ring.target(), nullptr);
    // A parent that clears its children takes the overlay along; the next focus makes another.
    first->setFocus();
    ASSERT_TRUE(
        process_events_until([&] { return ring.overlay() && ring.overlay()->isVisible(); }));
    delete ring.overlay();
    second->setFocus();
    EXPECT_TRUE(
        process_events_until([&] { return ring.overlay() && ring.overlay()->isVisible(); }));
}

TEST_F(ViewElementsTest, ALinkRunMakesItselfTheHoveredLinkAndIsDrawnAsOne)
{
    RichLabel label{container, spans({span("see "), link(span("docs"), "docs-link")})};
    emit label.linkHovered("docs-link");
    EXPECT_EQ(container.hovered_link().get(), QString{"docs-link"});
    EXPECT_THAT(label.text().toStdString(), testing::HasSubstr("text-decoration: underline"));
    emit label.linkHovered("");
    EXPECT_EQ(container.hovered_link().get(), std::nullopt);
    EXPECT_THAT(label.text().toStdString(), testing::Not(testing::HasSubstr("underline")));
    // A new selection forgets the hovered link.
    emit label.linkHovered("docs-link");
    container.set_sidebar_key("help");
    EXPECT_EQ(container.hovered_link().get(), std::nullopt);
}

TEST_F(ViewElementsTest, TheHelpScreenOpensTheDocumentation)
{
    HelpScreen help{container};
    help.findChild<QPushButton*>("view-documentation")->click();
    EXPECT_THAT(opened_urls, ElementsAre(HelpScreen::docs_url));
}

TEST(DaemonUnavailableOverlay, AMissingLibraryIsAFatalErrorWhoseButtonExitsWithOne)
{
    kestrovia::test::FakeScheduler scheduler;
    ClientBridge bridge{"/nonexistent/libclientbridge.so"};
    ProviderContainer::Dependencies deps;
    deps.bridge = &bridge;
    deps.scheduler = &scheduler;
    deps.desktop_notifier = std::make_shared<kestrovia::test::RecordingDesktopNotifier>();
    ProviderContainer container{std::move(deps)};
    EXPECT_FALSE(container.daemon_available().get());

    DaemonUnavailable overlay{container};
    std::optional<int> exit_code;
    overlay.set_exit([&](int code) { exit_code = code; });
    EXPECT_FALSE(overlay.isHidden());
    EXPECT_THAT(overlay.message().toStdString(),
                testing::StartsWith("Failed to load libclientbridge library: "));
    ASSERT_NE(overlay.findChild<QLabel*>("fatal-error"), nullptr);
    overlay.findChild<QPushButton*>("exit-application")->click();
    EXPECT_EQ(exit_code, 1);
}
} // namespace
