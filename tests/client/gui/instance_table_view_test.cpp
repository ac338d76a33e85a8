// The generic table driven with the pointer: the sort cycle on header clicks, stable ties, sorting
// kept by position, resize drags with their minimum, the last row and cells kept across builds.
#include "client/gui/gui_application.h"

#include <kestrovia/client/gui/screens/instances/table.h>

#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

using namespace kestrovia::gui;

namespace
{
// Plain row data. The fixture's table takes `name` as the row's key, so two rows with the same
// name in one build would share an identity.
struct Row
{
    QString name;
    QString zone;
};

using RowTable = Table<Row>;
using Header = TableHeader<Row>;

// Reuses the widget of the previous build when there is one. A null `previous` also fails the
// cast, so a first build takes the path that makes a new label.
QWidget* text_cell(const QString& text, QWidget* previous)
{
    if (auto* label = qobject_cast<QLabel*>(previous))
    {
        label->setText(text);
        return label;
    }
    return new QLabel{text};
}

// NAME and ZONE get their key by name, whatever `sortable` says; for the others the flag decides.
// With neither, `key` stays empty, which marks the column as unsortable.
std::shared_ptr<Header> column(const QString& name, bool sortable, double width, double min_width)
{
    Header::SortKey key;
    if (name == "NAME")
        key = [](const Row& row) { return row.name; };
    else if (name == "ZONE")
        key = [](const Row& row) { return row.zone; };
    else if (sortable)
        key = [name](const Row&) { return name; };
    // Only ZONE shows the zone; the other columns, even the checkbox one, show the row's name.
    return std::make_shared<Header>(
        name, default_header_builder, key, width, min_width,
        [name](const Row& row, QWidget* previous)
        { return text_cell(name == "ZONE" ? row.zone : row.name, previous); });
}

// GoogleTest builds a new fixture for each test, so column widths changed by a drag do not carry
// over into the next one.
class TableTest : public testing::Test
{
protected:
    TableTest()
    {
        table.resize(900, 400);
        table.show();
    }

    void click_header(int position)
    {
        auto* cell = table.header_cell(position);
        ASSERT_NE(cell, nullptr);
        QTest::mouseClick(cell, Qt::LeftButton, {}, cell->rect().center());
    }

    // Sends a mouse event at a global position, as the pointer would: the handle moves under it.
    static void send(QWidget* widget, QEvent::Type type, QPointF global, Qt::MouseButton button,
                     Qt::MouseButtons held)
    {
        // The local position is worked out at each send, because the handle shifts as its column
        // changes width. The global position is the fixed reference.
        QMouseEvent event{type,          widget->mapFromGlobal(global), global, button, held,
                          Qt::NoModifier};
        QApplication::sendEvent(widget, &event);
    }

    // Presses the column's handle at its left edge, moves by `distance`, releases.
    void drag_handle(int position, int distance)
    {
        auto* handle = table.resize_handle(position);
        ASSERT_NE(handle, nullptr);
        // Taken once, before the drag. The later positions are offsets from this point, not from
        // where the handle has moved to.
        const auto start = handle->mapToGlobal(QPointF{0, handle->height() / 2.0});
        send(handle, QEvent::MouseButtonPress, start, Qt::LeftButton, Qt::LeftButton);
        EXPECT_EQ(table.resize_hover(), 1);
        // Two moves show that the distance counts from the press and does not add up: a drag of 25
        // sends 12.5 and then 25, and must widen the column by 25, not 37.5. Qt reports a move
        // with no button of its own, only the held ones.
        send(handle, QEvent::MouseMove, start + QPointF{distance / 2.0, 0}, Qt::NoButton,
             Qt::LeftButton);
        send(handle, QEvent::MouseMove, start + QPointF{double(distance), 0}, Qt::NoButton,
             Qt::LeftButton);
        send(handle, QEvent::MouseButtonRelease, start + QPointF{double(distance), 0},
             Qt::LeftButton, Qt::NoButton);
        EXPECT_EQ(table.resize_hover(), 0);
    }

    std::vector<QString> order() const { return table.shown_order(); }

    RowTable table{[](const Row& row) { return row.name; }};
    // The columns start at x = 0, 50, 165, 275, 375 and 505, the running sums of the widths. The
    // entries are shared pointers, so a copy of this list still refers to the same columns and
    // widths.
    RowTable::Headers headers{
        column("checkbox", false, 50, 50),    column("NAME", true, 115, 70),
        column("STATE", true, 110, 70),       column("ZONE", true, 100, 70),
        column("CPU USAGE", false, 130, 100), column("MEMORY USAGE", false, 140, 130)};
};
} // namespace

TEST_F(TableTest, ClicksOnASortableHeaderCycleAscendingDescendingAndGiven)
{
    table.set(headers, {{"b", ""}, {"C", ""}, {"a", ""}}, std::nullopt);
    EXPECT_EQ(order(), (std::vector<QString>{"b", "C", "a"}));

    click_header(1);
    EXPECT_EQ(table.sort_index(), 1);
    EXPECT_TRUE(table.sort_ascending());
    // Capitals sort before small letters.
    EXPECT_EQ(order(), (std::vector<QString>{"C", "a", "b"}));

    click_header(1);
    EXPECT_FALSE(table.sort_ascending());
    EXPECT_EQ(order(), (std::vector<QString>{"b", "a", "C"}));

    click_header(1);
    EXPECT_EQ(table.sort_index(), std::nullopt);
    EXPECT_EQ(order(), (std::vector<QString>{"b", "C", "a"}));

    // Another column starts ascending; an unsortable one does not respond.
    click_header(1);
    click_header(3);
    EXPECT_EQ(table.sort_index(), 3);
    EXPECT_TRUE(table.sort_ascending());
    // CPU USAGE has no key, so the click leaves both the sorted column and its direction alone.
    click_header(4);
    EXPECT_EQ(table.sort_index(), 3);
    EXPECT_TRUE(table.sort_ascending());
}

TEST_F(TableTest, RowsWithEqualKeysKeepTheirOrderAscendingAndReverseItDescending)
{
    table.set(headers, {{"r1", "z"}, {"r2", "z"}, {"r3", "a"}, {"r4", "z"}}, std::nullopt);
    click_header(3);
    EXPECT_EQ(order(), (std::vector<QString>{"r3", "r1", "r2", "r4"}));
    click_header(3);
    // Descending is the exact reverse of the ascending order, ties included. A stable descending
    // sort would give r1, r2, r4, r3 instead.
    EXPECT_EQ(order(), (std::vector<QString>{"r4", "r2", "r1", "r3"}));
}

TEST_F(TableTest, TheSortFollowsThePositionWhenAColumnIsHidden)
{
    table.set(headers, {{"b", "2"}, {"a", "1"}, {"c", "3"}}, std::nullopt);
    click_header(3); // ZONE
    EXPECT_EQ(order(), (std::vector<QString>{"a", "b", "c"}));

    // Without STATE, CPU USAGE stands fourth: it has no key, so the given order returns.
    auto fewer = headers;
    // Removes STATE at position 2, so ZONE moves to 2 and CPU USAGE to 3.
    fewer.erase(fewer.begin() + 2);
    table.set(fewer, {{"b", "2"}, {"a", "1"}, {"c", "3"}}, std::nullopt);
    // The position is kept even while it sorts nothing, which lets the sort come back below.
    EXPECT_EQ(table.sort_index(), 3);
    EXPECT_EQ(order(), (std::vector<QString>{"b", "a", "c"}));

    // Showing it again puts ZONE back in fourth place, with its width.
    table.set(headers, {{"b", "2"}, {"a", "1"}, {"c", "3"}}, std::nullopt);
    EXPECT_EQ(order(), (std::vector<QString>{"a", "b", "c"}));

    // A position beyond the columns sorts nothing.
    click_header(5);
    // MEMORY USAGE has no key, so these clicks leave the sort at position 3. That is the position
    // beyond the two columns set next.
    click_header(5);
    table.set({headers[0], headers[1]}, {{"b", "2"}, {"a", "1"}}, std::nullopt);
    EXPECT_EQ(order(), (std::vector<QString>{"b", "a"}));
}

TEST_F(TableTest, DraggingAHandleResizesItsColumnDownToItsMinimum)
{
    table.set(headers, {{"a", "1"}}, std::nullopt);
    // 50 for the checkbox column plus 115 for NAME.
    ASSERT_EQ(table.header_cell(2)->x(), 165);

    drag_handle(1, 25);
    EXPECT_EQ(headers[1]->width, 140);
    // After the release the start width has caught up with the width, so the next drag counts from
    // 140.
    EXPECT_EQ(headers[1]->drag_start_width, 140);
    // The columns to the right move along.
    EXPECT_EQ(table.header_cell(2)->x(), 190);

    // 140 - 500 would be -360, so the minimum of 70 applies.
    drag_handle(1, -500);
    EXPECT_EQ(headers[1]->width, 70);
    EXPECT_EQ(headers[1]->drag_start_width, 70);

    drag_handle(5, -500);
    EXPECT_EQ(headers[5]->width, 130);

    // No upper limit.
    drag_handle(5, 1000);
    // 130 + 1000: the drag starts from the clamped width, not from the -360 that the previous drag
    // asked for.
    EXPECT_EQ(headers[5]->width, 1130);

    // The width lives in the column: another table with the same column shows it.
    RowTable other{[](const Row& row) { return row.name; }};
    other.set(headers, {}, std::nullopt);
    other.show();
    // 50 + 70, the width that the drags on the first table left behind.
    EXPECT_EQ(other.header_cell(2)->x(), 120);
}

TEST_F(TableTest, HoveringAHandleCountsAndShowsTheResizeCursorOverTheTable)
{
    table.set(headers, {}, std::nullopt);
    auto* handle = table.resize_handle(2);
    QEnterEvent enter{QPointF{1, 1}, QPointF{1, 1}, handle->mapToGlobal(QPointF{1, 1})};
    QApplication::sendEvent(handle, &enter);
    EXPECT_EQ(table.resize_hover(), 1);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::SplitHCursor);

    QEvent leave{QEvent::Leave};
    QApplication::sendEvent(handle, &leave);
    EXPECT_EQ(table.resize_hover(), 0);
    // The override cursor belongs to the whole application, so one left set would also show
    // outside this table.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(TableTest, TheGridIsTheHeaderTheRowsAndTheLastRow)
{
    table.set(headers, {}, std::nullopt);
    EXPECT_EQ(table.grid().size(), 1u);

    std::vector<QWidget*> last;
    // The last row takes one widget per column, in column order.
    for (std::size_t i = 0; i < headers.size(); ++i)
        last.push_back(new QLabel{i == 1 ? "Total" : ""});
    // QPointer turns null when its widget is deleted, which is how the check further down sees the
    // old last row go.
    QPointer<QWidget> total = last[1];
    table.set(headers, {{"a", ""}, {"b", ""}}, last);
    ASSERT_EQ(table.grid().size(), 4u);
    EXPECT_EQ(table.grid()[3][1], total.data());
    // The header and two rows of 50 each lie above it.
    EXPECT_EQ(total->y(), 150);
    EXPECT_EQ(total->x(), 50);

    // A new last row replaces the old one.
    table.set(headers, {{"a", ""}}, std::nullopt);
    EXPECT_TRUE(total.isNull());
    EXPECT_EQ(table.grid().size(), 2u);
}

TEST_F(TableTest, ARowKeepsItsCellsWhenItMovesAndLosesThemWhenItGoes)
{
    table.set(headers, {{"a", "1"}, {"b", "2"}, {"c", "3"}}, std::nullopt);
    const QPointer<QWidget> zone_of_a = table.grid()[1][3];
    const QPointer<QWidget> zone_of_c = table.grid()[3][3];
    ASSERT_EQ(qobject_cast<QLabel*>(zone_of_a.data())->text(), "1");

    // Row b goes, c moves up and a moves down with a new zone. Rows are matched by name, so a
    // keeps its label and `text_cell` only changes the text from 1 to 9.
    table.set(headers, {{"c", "3"}, {"a", "9"}}, std::nullopt);
    EXPECT_EQ(table.grid()[2][3], zone_of_a.data());
    EXPECT_EQ(qobject_cast<QLabel*>(zone_of_a.data())->text(), "9");
    EXPECT_EQ(table.grid()[1][3], zone_of_c.data());
    // The row at grid index 2 starts at 2 * 50 = 100. The cell is centred in a band 30 high that
    // begins 10 below that.
    EXPECT_EQ(zone_of_a->y(), 100 + 10 + (30 - zone_of_a->height()) / 2);

    table.set(headers, {{"c", "3"}}, std::nullopt);
    EXPECT_TRUE(zone_of_a.isNull());
    EXPECT_FALSE(zone_of_c.isNull());
}
