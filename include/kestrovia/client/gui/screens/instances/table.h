// A table that scrolls both ways with its header row, sorts by a column when its header is
// clicked (ascending, descending, back to the given order), lets the user drag columns wider or
// narrower down to their minimum, and can end with a row of its own. It knows nothing of what its
// rows are: each column says how to build its header, its cells and, optionally, its sort key.
#pragma once

#include <QScrollArea>
#include <QString>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kestrovia::gui
{
// One column of a table of T. Its widths change as the user resizes it, and last as long as the
// column object does.
template <typename T>
struct TableHeader
{
    using HeaderBuilder = std::function<QWidget*(const QString& name)>;
    using SortKey = std::function<QString(const T&)>;
    // Builds the cell of a row; `previous` is the cell that the same row had in this column at the
    // last build (or null), which the builder may bring up to date and return instead.
    using CellBuilder = std::function<QWidget*(const T& row, QWidget* previous)>;

    TableHeader(QString name, HeaderBuilder header_builder, SortKey sort_key, double width,
                double min_width, CellBuilder cell_builder)
        : name{std::move(name)}, header_builder{std::move(header_builder)},
          sort_key{std::move(sort_key)}, width{width}, min_width{min_width},
          drag_start_width{width}, cell_builder{std::move(cell_builder)}
    {
    }

    QString name;
    HeaderBuilder header_builder;
    SortKey sort_key; // empty: the column does not sort
    double width;
    double min_width;
    double drag_start_width;
    CellBuilder cell_builder;
};

// The usual header: the text in bold, left-aligned, vertically centred, 10 from the left edge.
QWidget* default_header_builder(const QString& text);

// What a table does that does not depend on its rows: the grid, the header cells with their sort
// arrows and resize handles, the sort state and the resize drags.
class TableBase : public QScrollArea
{
    Q_OBJECT
public:
    static constexpr int row_height = 50;
    static constexpr int handle_width = 10;

    explicit TableBase(QWidget* parent = nullptr);
    ~TableBase() override;

    std::optional<int> sort_index() const noexcept { return sorting; }
    bool sort_ascending() const noexcept { return ascending; }
    int resize_hover() const noexcept { return hover; }
    // The header cell of the column at `position`, and its resize handle.
    QWidget* header_cell(int position) const;
    QWidget* resize_handle(int position) const;
    // The cells of the grid's rows, header first, as placed at the last build.
    const std::vector<std::vector<QWidget*>>& grid() const noexcept { return grid_rows; }

    // One click on the header at `position`: ascending, then descending, then unsorted.
    void set_sorting(int position);
    // Whether the data row at `row` (0 for the first below the header) is drawn highlighted.
    bool row_highlighted(std::size_t row) const
    {
        return row < highlighted.size() && highlighted[row];
    }

protected:
    virtual int column_count() const = 0;
    virtual double column_width(int position) const = 0;
    virtual bool column_sortable(int position) const = 0;
    virtual void drag_column(int position, double distance) = 0;
    virtual void end_drag(int position) = 0;
    virtual void rebuild() = 0;

    // Makes the header cells anew around the header views (one per column).
    void set_header_views(std::vector<QWidget*> views);
    // Places the header row, then the given rows (cells one per column, or fewer for a final row
    // placed as it is), and lays out the grid.
    void place(std::vector<std::vector<QWidget*>> data_rows,
               std::optional<std::vector<QWidget*>> final_row);
    // Lays the grid out again at the present widths.
    void relayout();
    // Which data rows are highlighted, in the order shown.
    void set_highlighted(std::vector<bool> rows);

    void resizeEvent(QResizeEvent* event) override;

private:
    class Canvas;
    class HeaderCell;
    class ResizeHandle;

    void change_hover(int by);

    Canvas* canvas;
    std::vector<HeaderCell*> header_cells;
    std::vector<ResizeHandle*> handles;
    std::vector<std::vector<QWidget*>> grid_rows;
    std::size_t final_row_cells = 0;
    bool has_final_row = false;
    std::optional<int> sorting;
    bool ascending = false;
    int hover = 0;
    std::vector<bool> highlighted;
};

template <typename T>
class Table : public TableBase
{
public:
    using Header = TableHeader<T>;
    using Headers = std::vector<std::shared_ptr<Header>>;
    // Tells rows apart across builds, so that a row keeps its cells when it moves.
    using RowKey = std::function<QString(const T&)>;
    // Whether a row is drawn highlighted (a selected row, say).
    using Highlight = std::function<bool(const T&)>;

    explicit Table(RowKey row_key, QWidget* parent = nullptr)
        : TableBase{parent}, row_key{std::move(row_key)}
    {
    }

    // Shows the columns, rows and last row (its views, one per column, owned by the table from
    // now on). The header cells are built anew only when the columns change.
    void set(Headers new_headers, std::vector<T> new_rows,
             std::optional<std::vector<QWidget*>> new_final_row)
    {
        if (new_headers != headers)
        {
            headers = std::move(new_headers);
            std::vector<QWidget*> views;
            for (const auto& header : headers)
                views.push_back(header->header_builder(header->name));
            set_header_views(std::move(views));
        }
        rows = std::move(new_rows);
        for (auto* view : final_row)
            delete view;
        final_row = new_final_row.value_or(std::vector<QWidget*>{});
        has_final = new_final_row.has_value();
        rebuild();
    }

    // Rows for which `is_highlighted` holds are drawn highlighted, from now on and at every build.
    void set_highlight(Highlight is_highlighted)
    {
        highlight = std::move(is_highlighted);
        refresh_highlight();
    }
    // Asks the highlight again of every row shown, without building anything.
    void refresh_highlight()
    {
        std::vector<bool> marks;
        for (const auto& row : ordered_rows())
            marks.push_back(highlight && highlight(row));
        set_highlighted(std::move(marks));
    }

    const Headers& shown_headers() const noexcept { return headers; }
    // The row keys in the order shown.
    std::vector<QString> shown_order() const
    {
        std::vector<QString> keys;
        for (const auto& row : ordered_rows())
            keys.push_back(row_key(row));
        return keys;
    }

protected:
    int column_count() const override { return static_cast<int>(headers.size()); }
    double column_width(int position) const override { return headers.at(position)->width; }
    bool column_sortable(int position) const override
    {
        return static_cast<bool>(headers.at(position)->sort_key);
    }
    void drag_column(int position, double distance) override
    {
        auto& header = *headers.at(position);
        header.width = std::max(header.min_width, header.drag_start_width + distance);
        relayout();
    }
    void end_drag(int position) override
    {
        auto& header = *headers.at(position);
        header.drag_start_width = header.width;
    }

    void rebuild() override
    {
        std::map<std::pair<QString, QString>, QWidget*> kept;
        std::vector<std::vector<QWidget*>> data_rows;
        for (const auto& row : ordered_rows())
        {
            const auto key = row_key(row);
            std::vector<QWidget*> row_cells;
            for (const auto& header : headers)
            {
                const std::pair id{key, header->name};
                QWidget* previous = nullptr;
                if (const auto found = cells.find(id); found != cells.end())
                {
                    previous = found->second;
                    cells.erase(found);
                }
                auto* cell = header->cell_builder(row, previous);
                if (previous && cell != previous)
                    delete previous;
                kept.emplace(id, cell);
                row_cells.push_back(cell);
            }
            data_rows.push_back(std::move(row_cells));
        }
        // What is left belongs to rows or columns that are gone.
        for (auto& [id, cell] : cells)
            delete cell;
        cells = std::move(kept);
        place(std::move(data_rows),
              has_final ? std::optional<std::vector<QWidget*>>{final_row} : std::nullopt);
        refresh_highlight();
    }

private:
    std::vector<T> ordered_rows() const
    {
        const auto index = sort_index();
        if (!index || *index >= column_count() || !headers.at(*index)->sort_key)
            return rows;
        const auto& key = headers.at(*index)->sort_key;
        std::vector<std::pair<QString, const T*>> keyed;
        for (const auto& row : rows)
            keyed.emplace_back(key(row), &row);
        // QString orders by UTF-16 code units, so capitals sort before small letters.
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        if (!sort_ascending())
            std::reverse(keyed.begin(), keyed.end());
        std::vector<T> sorted;
        for (const auto& [text, row] : keyed)
            sorted.push_back(*row);
        return sorted;
    }

    RowKey row_key;
    Highlight highlight;
    Headers headers;
    std::vector<T> rows;
    std::vector<QWidget*> final_row;
    bool has_final = false;
    std::map<std::pair<QString, QString>, QWidget*> cells;
};
} // namespace kestrovia::gui
