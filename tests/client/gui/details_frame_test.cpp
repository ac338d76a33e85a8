// The frame of the details page: the header's rows at each width, the stat tiles, the sections
// that dim and lock while another is edited, the creation time and the labelled input.
#include "client/gui/gui_application.h"

#include <kestrovia/client/gui/screens/details/general_details.h>
#include <kestrovia/client/gui/screens/details/header_layout.h>
#include <kestrovia/client/gui/screens/details/section_frame.h>
#include <kestrovia/client/gui/screens/details/spec_input.h>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <memory>

using namespace kestrovia::gui;
using kestrovia::InstanceDetails;

namespace
{
// The fixed size is in force at once, so size() can be read without showing the window, and the
// layout cannot stretch the box. The parent owns it.
QWidget* block(QWidget* parent, int width, int height)
{
    auto* widget = new QWidget{parent};
    widget->setFixedSize(width, height);
    return widget;
}

// A header of four plain boxes of the given widths (heights 30, 36, 35, 36).
struct Header
{
    // Children are added in the order name, location, figures, actions, which is the order of the
    // indices 0 to 3 in a placement. The name alone may take any width: its Ignored policy and
    // zero minimum let the layout stretch or cut it.
    explicit Header(int name_width, int l = 180, int f = 420, int a = 110)
    {
        auto* layout = new HeaderLayout{&window};
        name = new QLabel{QString(name_width / 7, QLatin1Char('n')), &window};
        name->setFixedHeight(30);
        name->setMinimumWidth(0);
        name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        // Kept apart from the label because the width of its text depends on the font, while the
        // placement tests need an exact number.
        name_natural = name_width;
        layout->addWidget(name);
        location = block(&window, l, 36);
        figures = block(&window, f, 35);
        actions = block(&window, a, 36);
        layout->addWidget(location);
        layout->addWidget(figures);
        layout->addWidget(actions);
    }

    // Asks the placement function directly, with no window shown and no layout run. The name's
    // height is given as 30 for any width, so cutting the name never changes a row's height.
    HeaderPlacement at(int width) const
    {
        return place_header(
            width, {QSize{name_natural, 30}, location->size(), figures->size(), actions->size()},
            [](int) { return 30; });
    }

    QWidget window;
    QLabel* name;
    int name_natural;
    QWidget* location;
    QWidget* figures;
    QWidget* actions;
};
} // namespace

TEST(HeaderLayout, rowsFollowTheWidth)
{
    constexpr int N = 0, L = 1, F = 2, A = 3;
    struct Case
    {
        int width;
        std::vector<std::vector<int>> rows;
    };
    // With gaps of 40, all four need 150 + 180 + 420 + 110 + 3 * 40 = 980, which fits 1000 but not
    // 900. The first three need 830, which fits 900 but not 700. The figures and actions need 570,
    // which fits 700 but not 500, so there each gets its own row.
    const Case cases[] = {
        {1000, {{N, L, F, A}}},
        {900, {{N, L, F}, {A}}},
        {700, {{N, L}, {F, A}}},
        {500, {{N, L}, {F}, {A}}},
    };
    // A name longer than 150 counts as 150 when the rows are chosen.
    for (const int name_width : {150, 600})
    {
        const Header header{name_width};
        for (const auto& [width, rows] : cases)
            EXPECT_EQ(header.at(width).rows, rows) << width << " " << name_width;
    }
}

// Runs the real layout in a shown window, where the other header tests only compute placements.
TEST(HeaderLayout, oneRowEndsAtTheRightEdgeAndTheNameKeepsItsGap)
{
    Header header{150};
    header.window.resize(1000, 200);
    header.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&header.window));

    // Positions follow from the right edge: 1000 - 110 = 890 for the actions, 890 - 40 - 420 = 430
    // for the figures, and 430 - 40 - 180 = 210 for the location. The name takes the rest up to
    // its gap, 210 - 40 = 170, more than its natural 150.
    EXPECT_EQ(header.location->x(), 210);
    EXPECT_EQ(header.figures->x(), 430);
    EXPECT_EQ(header.actions->x(), 890);
    EXPECT_EQ(header.name->x(), 0);
    EXPECT_EQ(header.name->width(), 170);
    // Centred on the tallest child of the row (36).
    EXPECT_EQ(header.name->y(), 3);
    EXPECT_EQ(header.location->y(), 0);
    // The figures are 35 high in a row of 36; the spare half pixel is dropped.
    EXPECT_EQ(header.figures->y(), 0);
    EXPECT_EQ(header.window.layout()->heightForWidth(1000), 36);
}

TEST(HeaderLayout, rowsAreTwentyApartAndPlacedByTheirKind)
{
    const Header header{150};

    const auto two = header.at(900);
    // The second row starts at 36 + 20 = 56, and the actions end at the right edge: 900 - 110 =
    // 790.
    EXPECT_EQ(two.geometry[3], QRect(790, 56, 110, 36)); // the actions alone, at the right
    EXPECT_EQ(two.height, 36 + 20 + 36);

    const auto split = header.at(700);
    // With two in the first row, the location moves to the right edge at 700 - 180 = 520, and the
    // name fills the space before the gap: 520 - 40 = 480.
    EXPECT_EQ(split.geometry[1].topLeft(), QPoint(520, 0));
    EXPECT_EQ(split.geometry[0].width(), 480);
    // The figures start at the left edge once they lead a row; the added 0 is their offset from
    // centring 35 in a row of 36.
    EXPECT_EQ(split.geometry[2].topLeft(), QPoint(0, 56 + 0));
    EXPECT_EQ(split.geometry[3].topLeft(), QPoint(590, 56));

    const auto three = header.at(500);
    EXPECT_EQ(three.geometry[2].topLeft(), QPoint(0, 56));
    // The third row starts at 56 + 35 + 20 = 111, as the second is only as tall as the figures.
    EXPECT_EQ(three.geometry[3].topLeft(), QPoint(390, 56 + 35 + 20));
    EXPECT_EQ(three.height, 36 + 20 + 35 + 20 + 36);
}

TEST(HeaderLayout, aNarrowNameRowCutsTheNameToNothingRatherThanBelow)
{
    const Header header{150};
    // The location and its gap need 180 + 40 = 220 of the 200 available, which would leave the
    // name -20; the width stops at 0.
    EXPECT_EQ(header.at(200).geometry[0].width(), 0);
}

TEST(VmStat, takesItsSizeTimesTheTextScale)
{
    VmStat plain{QStringLiteral("CPU USAGE"), new QLabel, 120, 35, 1.0};
    EXPECT_EQ(plain.size(), QSize(120, 35));
    VmStat larger{QStringLiteral("CPU USAGE"), new QLabel, 120, 35, 1.5};
    // 120 * 1.5 = 180 and 35 * 1.5 = 52.5, which rounds up to 53.
    EXPECT_EQ(larger.size(), QSize(180, 53));
    auto* label = larger.findChild<QLabel*>(QStringLiteral("stat-label"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "CPU USAGE");
    // The label's own pixel size is still 10 at a scale of 1.5; it is the tile that grows.
    EXPECT_EQ(label->font().pixelSize(), 10);
    EXPECT_EQ(label->font().weight(), QFont::Bold);
}

TEST(DisableSection, dimsAndLocksWhileAnotherSectionIsEdited)
{
    QWidget window;
    auto* button = new QPushButton{QStringLiteral("Configure")};
    button->setFixedSize(100, 30);
    auto* section = new DisableSection{{ActiveEditPage::resources}, button, &window};
    section->resize(200, 50);
    window.resize(300, 100);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QSignalSpy clicks{button, &QPushButton::clicked};
    // Fetched once and reused for all cases, so the section must keep this one effect and change
    // its opacity rather than swap or remove it.
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(button->graphicsEffect());
    ASSERT_NE(effect, nullptr);

    struct Case
    {
        std::optional<ActiveEditPage> page;
        bool disabled;
    };
    // The cases run in order on one section, and the last returns to no edit to show that the lock
    // comes off again. The running click count is 1, 2, 2, 2, 3.
    const Case cases[] = {{std::nullopt, false},
                          {ActiveEditPage::resources, false},
                          {ActiveEditPage::mounts, true},
                          {ActiveEditPage::bridge, true},
                          {std::nullopt, false}};
    int expected_clicks = 0;
    for (const auto& [page, disabled] : cases)
    {
        section->set_active_page(page);
        EXPECT_EQ(section->disabled(), disabled);
        EXPECT_DOUBLE_EQ(effect->opacity(), disabled ? 0.5 : 1.0);
        // The click lands where the button is, as a pointer would.
        QTest::mouseClick(window.childAt(section->mapTo(&window, button->geometry().center())),
                          Qt::LeftButton);
        expected_clicks += disabled ? 0 : 1;
        EXPECT_EQ(clicks.count(), expected_clicks);
    }

    // With no allowed pages (the General section) every edit disables it.
    DisableSection general{{}, new QLabel};
    general.set_active_page(ActiveEditPage::resources);
    EXPECT_TRUE(general.disabled());
}

// The keyboard is locked out too: a dimmed section's button could otherwise be pressed with the
// space bar and open a second edit mode. Focus that would land in it (by Tab, or when the edited
// section's focused button makes way for another) passes on to the next control outside it.
TEST(DisableSection, takesNoKeyboardFocusWhileDimmed)
{
    QWidget window;
    auto* column = new QVBoxLayout{&window};
    auto* edited_button = new QPushButton{QStringLiteral("Cancel")};
    auto* dimmed_button = new QPushButton{QStringLiteral("Configure")};
    auto* last = new QLineEdit;
    auto* edited = new DisableSection{{ActiveEditPage::resources}, edited_button};
    auto* dimmed = new DisableSection{{ActiveEditPage::bridge}, dimmed_button};
    column->addWidget(edited);
    column->addWidget(dimmed);
    column->addWidget(last);
    window.show();
    // Focus only takes effect in the active window, so the test activates it and waits before
    // sending keys.
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QSignalSpy clicks{dimmed_button, &QPushButton::clicked};

    // Both sections are told of the same page; only the one that does not list it among its
    // allowed pages dims.
    edited->set_active_page(ActiveEditPage::resources);
    dimmed->set_active_page(ActiveEditPage::resources);
    edited_button->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), last);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), edited_button);

    // Focus set from code is refused as well, not just Tab. The space bar then goes to whichever
    // widget holds the focus, as it would for a user.
    dimmed_button->setFocus();
    EXPECT_NE(QApplication::focusWidget(), dimmed_button);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(clicks.count(), 0);

    // Focused when the section dims: the focus leaves it.
    dimmed->set_active_page(std::nullopt);
    dimmed_button->setFocus();
    dimmed->set_active_page(ActiveEditPage::resources);
    EXPECT_NE(QApplication::focusWidget(), dimmed_button);

    // The edited section's focused button makes way (Configure giving way to Cancel): the focus
    // neither enters the dimmed section nor jumps to a control far away, where the space bar
    // would press it.
    edited_button->setFocus();
    // Hiding a focused widget makes Qt pass its focus along the tab chain, and the next button
    // there is the dimmed one. No focus at all is the result wanted here.
    edited_button->hide();
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
    edited_button->show();

    // Usable again once the edit ends.
    dimmed->set_active_page(std::nullopt);
    dimmed_button->setFocus();
    EXPECT_EQ(QApplication::focusWidget(), dimmed_button);
    QTest::keyClick(dimmed_button, Qt::Key_Space);
    // A count of one also confirms that none of the earlier key presses reached this button.
    EXPECT_EQ(clicks.count(), 1);
}

TEST(CreationTime, utcWhateverTheLocalZone)
{
    const auto zone = qgetenv("TZ");
    // A zone far from UTC makes a slip into local time visible: at this moment Auckland is 13
    // hours ahead, already on the next day. tzset makes the C library take up the new value.
    qputenv("TZ", "Pacific/Auckland");
    tzset();
    InstanceDetails details;
    details.mutable_creation_timestamp()->set_seconds(1700000000);
    // One nanosecond short of the next second: the fraction must be cut, as rounding would give
    // 22:13:21.
    details.mutable_creation_timestamp()->set_nanos(999999999);
    EXPECT_EQ(formatted_creation_time(details, false), "2023-11-14 22:13:20");
    EXPECT_EQ(formatted_creation_time(details, true), "2023-11-14 22:13:20");

    // Without a timestamp the flag decides: true gives a dash, false formats zero seconds, the
    // start of 1970. With a timestamp, as above, it makes no difference.
    InstanceDetails unknown;
    EXPECT_EQ(formatted_creation_time(unknown, true), "-");
    EXPECT_EQ(formatted_creation_time(unknown, false), "1970-01-01 00:00:00");
    qputenv("TZ", zone);
    tzset();
}

TEST(SpecInput, showsLabelNoteAndTheValidatorsMessage)
{
    // The form and the saved text are declared before the input, which refers to both, so they
    // outlive it.
    Form form;
    QString saved;
    SpecInput input{form,
                    {.note = QStringLiteral("Names cannot be changed once an instance is created"),
                     .hint = QStringLiteral("fitting-fox"),
                     .label = QStringLiteral("Name"),
                     .on_saved = [&](const QString& text) { saved = text; },
                     .validator = [](const QString& text) -> std::optional<QString>
                     {
                         if (text.size() == 1)
                             return QStringLiteral("Name must be at least two characters");
                         // No value means the text is valid; a returned string is the message to
                         // show.
                         return std::nullopt;
                     },
                     .width = 360}};
    input.show();
    EXPECT_EQ(input.width(), 360);
    EXPECT_EQ(input.findChild<QLabel*>(QStringLiteral("label"))->text(), "Name");
    EXPECT_EQ(input.field()->placeholderText(), "fitting-fox");
    auto* note = input.findChild<QLabel*>(QStringLiteral("note"));
    EXPECT_TRUE(note->isVisible());

    // Typing alone shows nothing yet. The message appears when the form validates, and it takes
    // the note's place.
    QTest::keyClicks(input.field(), "a");
    EXPECT_FALSE(form.validate());
    EXPECT_EQ(input.error_text(), "Name must be at least two characters");
    EXPECT_FALSE(note->isVisible());

    // A form that validates on every change clears the message as the text becomes valid.
    form.set_auto_validate(true);
    QTest::keyClicks(input.field(), "b");
    EXPECT_EQ(input.error_text(), "");
    // Saving the form is what hands the text to on_saved; until then the saved string stays as it
    // was.
    form.save();
    EXPECT_EQ(saved, "ab");
}

TEST(SpecInput, withoutLabelOnlyTheFieldAndALongNoteIsCutAfterThreeLines)
{
    Form form;
    SpecInput bare{form, {}};
    EXPECT_EQ(bare.findChild<QLabel*>(QStringLiteral("label")), nullptr);
    // The input is never shown, so isVisible would be false in any case. isVisibleTo asks whether
    // the note would appear if its parent were shown.
    EXPECT_FALSE(bare.findChild<QLabel*>(QStringLiteral("note"))->isVisibleTo(&bare));

    // Each run of four letters becomes three and a space, giving 100 short words that can wrap at
    // a width of 170.
    SpecInput noted{
        form,
        {.note =
             QString(400, QLatin1Char('w')).replace(QLatin1String("wwww"), QLatin1String("www ")),
         .width = 170}};
    noted.show();
    auto* note = noted.findChild<QLabel*>(QStringLiteral("note"));
    EXPECT_LE(note->height(), 3 * note->fontMetrics().lineSpacing());
    // The whole text would need more than three lines at this width, which proves that the height
    // above comes from cutting and not from a short note.
    EXPECT_GT(note->heightForWidth(note->width()), 3 * note->fontMetrics().lineSpacing());
}
