/*
 * Arranges exactly four children in one, two or three rows, depending on the width. place_header
 * does the arithmetic on plain sizes: it picks the rows, then works out positions from an origin
 * of 0,0. The layout class gathers the size hints and uses that one computation both to report a
 * height and to place the children, so the two agree. While the number of children is not four,
 * the size queries give empty results and setGeometry moves nothing.
 */
#include <kestrovia/client/gui/screens/details/header_layout.h>

#include <QWidget>

#include <algorithm>
#include <stdexcept>

namespace kestrovia::gui
{
namespace
{
// Indexes into the item list and the arrays of four. The order in which children are added decides
// which part each one plays.
constexpr int name = 0;
constexpr int location = 1;
constexpr int figures = 2;
constexpr int actions = 3;
constexpr int row_gap = 20;
constexpr int child_gap = 40;
// Only for the choice of rows, a long name counts as this wide.
constexpr int name_width_for_choice = 150;
} // namespace

// The name opens the first row in every arrangement, so name_height_for_width is called once, with
// the width left over for the name.
HeaderPlacement place_header(int width, const std::array<QSize, 4>& natural,
                             const std::function<int(int)>& name_height_for_width)
{
    const auto n = std::min(natural[name].width(), name_width_for_choice);
    const auto l = natural[location].width();
    const auto f = natural[figures].width();
    const auto a = natural[actions].width();

    HeaderPlacement placement;
    // 120, 80 and 40 are three, two and one child gaps. With widths 150, 100, 300 and 150, one row
    // needs 820, the actions drop to a second row down to 630, two pairs hold down to 490, and
    // below that there are three rows.
    if (n + l + f + a + 120 <= width)
        placement.rows = {{name, location, figures, actions}};
    else if (n + l + f + 80 <= width)
        placement.rows = {{name, location, figures}, {actions}};
    else if (f + a + 40 > width)
        placement.rows = {{name, location}, {figures}, {actions}};
    else
        placement.rows = {{name, location}, {figures, actions}};

    // A copy, because the name's size is replaced once its real width is known.
    auto sizes = natural;
    int y = 0;
    for (std::size_t row_index = 0; row_index < placement.rows.size(); ++row_index)
    {
        const auto& row = placement.rows[row_index];
        if (row_index > 0)
            y += row_gap;

        std::vector<int> x(row.size());
        if (row.front() == name)
        {
            int rest = 0;
            for (std::size_t i = 1; i < row.size(); ++i)
                rest += sizes[row[i]].width();
            const auto others = static_cast<int>(row.size()) - 1;
            // The others keep their natural widths and end flush right, and the name gets the
            // rest. At width 900 with others of 100, 300 and 150, they take 550 plus two gaps, so
            // x0 is 270 and the name is 230 wide.
            const auto x0 = width - (rest + (others - 1) * child_gap);
            const auto name_width = std::max(x0 - child_gap, 0);
            sizes[name] = QSize{name_width, name_height_for_width(name_width)};
            x[0] = 0;
            auto next = x0;
            for (std::size_t i = 1; i < row.size(); ++i)
            {
                x[i] = next;
                next += sizes[row[i]].width() + child_gap;
            }
        }
        else if (row.size() == 1)
            x[0] = row[0] == actions ? width - sizes[row[0]].width() : 0;
        else
        {
            // Only figures and actions get here, pushed to opposite edges with the slack between
            // them.
            x.front() = 0;
            x.back() = width - sizes[row.back()].width();
        }

        // Needs the name's final height, so it follows the width step. Lower children are centred:
        // one 20 high in a row of 50 starts 15 down.
        int height = 0;
        for (const auto child : row)
            height = std::max(height, sizes[child].height());
        for (std::size_t i = 0; i < row.size(); ++i)
        {
            const auto& size = sizes[row[i]];
            placement.geometry[row[i]] =
                QRect{QPoint{x[i], y + (height - size.height()) / 2}, size};
        }
        y += height;
    }
    placement.height = y;
    return placement;
}

HeaderLayout::HeaderLayout(QWidget* parent) : QLayout{parent}
{
    setContentsMargins(0, 0, 0, 0);
}

HeaderLayout::~HeaderLayout()
{
    for (auto* item : items)
        delete item;
}

void HeaderLayout::addItem(QLayoutItem* item)
{
    if (items.size() == 4)
    {
        // The layout owns what is passed in, so the refused item is freed before the throw.
        delete item;
        throw std::logic_error{"the header layout takes exactly four children"};
    }
    items.push_back(item);
}

QLayoutItem* HeaderLayout::itemAt(int index) const
{
    return index >= 0 && index < count() ? items[static_cast<std::size_t>(index)] : nullptr;
}

QLayoutItem* HeaderLayout::takeAt(int index)
{
    // Qt's loops over a layout rely on a null result past the end. A taken item belongs to the
    // caller.
    if (index < 0 || index >= count())
        return nullptr;
    auto* item = items[static_cast<std::size_t>(index)];
    items.erase(items.begin() + index);
    return item;
}

int HeaderLayout::count() const
{
    return static_cast<int>(items.size());
}

HeaderPlacement HeaderLayout::placement(int width) const
{
    if (items.size() != 4)
        throw std::logic_error{"the header layout takes exactly four children"};
    std::array<QSize, 4> natural;
    for (std::size_t i = 0; i < 4; ++i)
        natural[i] = items[i]->sizeHint();
    auto* name_item = items[name];
    return place_header(width, natural,
                        [name_item](int name_width)
                        {
                            // An item whose height does not depend on its width keeps the height
                            // of its hint.
                            return name_item->hasHeightForWidth()
                                       ? name_item->heightForWidth(name_width)
                                       : name_item->sizeHint().height();
                        });
}

QSize HeaderLayout::sizeHint() const
{
    if (items.size() != 4)
        return {};
    int width = 0;
    for (auto* item : items)
        width += item->sizeHint().width();
    // Swaps the name's natural width for the capped one, which gives the least width for a single
    // row: 400, 100, 300 and 150 sum to 950, become 700 with the cap, and 820 with the gaps.
    width = std::min(items[name]->sizeHint().width(), name_width_for_choice) + width -
            items[name]->sizeHint().width() + 3 * child_gap;
    return {width, heightForWidth(width)};
}

QSize HeaderLayout::minimumSize() const
{
    if (items.size() != 4)
        return {};
    // Zero width lets the parent shrink the header freely. At the width of the figures alone
    // place_header always chooses three rows, so room is kept for the most broken-up form.
    return {0, heightForWidth(items[figures]->sizeHint().width())};
}

int HeaderLayout::heightForWidth(int width) const
{
    if (items.size() != 4)
        return 0;
    return placement(width).height;
}

void HeaderLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    if (items.size() != 4)
        return;
    const auto placed = placement(rect.width());
    for (std::size_t i = 0; i < 4; ++i)
        items[i]->setGeometry(placed.geometry[i].translated(rect.topLeft()));
}
} // namespace kestrovia::gui
