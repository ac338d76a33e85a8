#include <kestrovia/client/gui/screens/instances/table.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

namespace kestrovia::gui
{
using namespace Qt::Literals::StringLiterals;

namespace
{
const QColor line_colour{0xBD, 0xBD, 0xBD};
const QColor highlight_colour{0xE3, 0xEE, 0xFB};

// Places a data cell's view: left-aligned and vertically centred inside a margin of 10, filling
// the space in a direction in which it wants to grow.
void place_cell(QWidget* cell, const QRect& box)
{
    const auto inner = box.adjusted(10, 10, -10, -10);
    const auto hint = cell->sizeHint().expandedTo(cell->minimumSizeHint());
    const auto policy = cell->sizePolicy();
    const auto fills = [](QSizePolicy::Policy policy)
    { return (policy & (QSizePolicy::ExpandFlag | QSizePolicy::IgnoreFlag)) != 0; };
    const auto width = fills(policy.horizontalPolicy())
                           ? inner.width()
                           : std::min(std::max(hint.width(), 0), inner.width());
    const auto height = fills(policy.verticalPolicy())
                            ? inner.height()
                            : std::min(std::max(hint.height(), 0), inner.height());
    cell->setGeometry(inner.x(), inner.y() + (inner.height() - height) / 2, width, height);
}
} // namespace

QWidget* default_header_builder(const QString& text)
{
    auto* label = new QLabel{text};
    auto bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setContentsMargins(10, 0, 0, 0);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    return label;
}

// The scrolled surface: cells are its children; it draws the row lines and nothing else.
class TableBase::Canvas : public QWidget
{
public:
    Canvas(TableBase& table, QWidget* parent) : QWidget{parent}, table{table} {}

    int rows = 0;

protected:
    bool event(QEvent* event) override
    {
        // A cell whose size hint changed (new text, a font from its style) asks its parent to lay
        // out again; the cells have no layout but the table's.
        if (event->type() == QEvent::LayoutRequest)
            table.relayout();
        return QWidget::event(event);
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter{this};
        // A highlighted row's band runs across the whole width, under its cells.
        for (int row = 1; row < rows; ++row)
            if (table.row_highlighted(static_cast<std::size_t>(row - 1)))
                painter.fillRect(QRect{0, row * row_height, width(), row_height}, highlight_colour);
        painter.setPen(QPen{line_colour, 0.5});
        // Every row but the last has its line, across the filler column too.
        for (int row = 1; row < rows; ++row)
            painter.drawLine(QPointF{0, row * row_height - 0.25},
                             QPointF{static_cast<double>(width()), row * row_height - 0.25});
    }

private:
    TableBase& table;
};

// The header view of one column with its sort arrow; a click sorts when the column can.
class TableBase::HeaderCell : public QWidget
{
public:
    HeaderCell(TableBase& table, int position, QWidget* view, QWidget* parent)
        : QWidget{parent}, table{table}, position{position}, view{view}
    {
        auto* layout = new QHBoxLayout{this};
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        view->setParent(this);
        layout->addWidget(view, 1);
        setObjectName(u"header-cell"_s);
        if (table.column_sortable(position))
            setCursor(Qt::PointingHandCursor);
    }

    QWidget* header_view() const noexcept { return view; }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && table.column_sortable(position))
        {
            pressed = true;
            update();
        }
        event->accept();
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        const auto was_pressed = std::exchange(pressed, false);
        update();
        if (was_pressed && rect().contains(event->position().toPoint()))
            table.set_sorting(position);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter{this};
        if (pressed)
            painter.fillRect(rect(), QColor{0, 0, 0, 20});
        if (table.sort_index() != position)
            return;
        // The arrow sits at the right, clear of the resize handle above it.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        const QPointF tip{width() - handle_width - 8.0, height() / 2.0};
        QPolygonF arrow;
        if (table.sort_ascending())
            arrow << tip + QPointF{0, -4} << tip + QPointF{-4, 3} << tip + QPointF{4, 3};
        else
            arrow << tip + QPointF{0, 4} << tip + QPointF{-4, -3} << tip + QPointF{4, -3};
        painter.drawPolygon(arrow);
    }

private:
    TableBase& table;
    int position;
    QWidget* view;
    bool pressed = false;
};

// The strip at a header cell's right edge that resizes its column.
class TableBase::ResizeHandle : public QWidget
{
public:
    ResizeHandle(TableBase& table, int position, QWidget* parent)
        : QWidget{parent}, table{table}, position{position}
    {
        setObjectName(u"resize-handle"_s);
        setCursor(Qt::SplitHCursor);
    }

protected:
    void enterEvent(QEnterEvent*) override
    {
        if (!inside)
        {
            inside = true;
            table.change_hover(1);
        }
    }
    void leaveEvent(QEvent*) override
    {
        if (inside)
        {
            inside = false;
            table.change_hover(-1);
        }
    }
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton || dragging)
            return;
        dragging = true;
        // The distance is measured from where the handle's left edge lay when the drag began.
        start_left = mapToGlobal(QPointF{0, 0}).x();
        table.change_hover(1);
        event->accept();
    }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (dragging)
            table.drag_column(position, event->globalPosition().x() - start_left);
    }
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton || !dragging)
            return;
        dragging = false;
        table.end_drag(position);
        table.change_hover(-1);
    }
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter{this};
        painter.setPen(QPen{line_colour, 0.5});
        painter.drawLine(QPointF{width() - 0.25, 10.0}, QPointF{width() - 0.25, height() - 10.0});
    }

public:
    ~ResizeHandle() override
    {
        if (inside)
            table.change_hover(-1);
        if (dragging)
            table.change_hover(-1);
    }

private:
    TableBase& table;
    int position;
    bool inside = false;
    bool dragging = false;
    double start_left = 0;
};

TableBase::TableBase(QWidget* parent) : QScrollArea{parent}, canvas{new Canvas{*this, this}}
{
    setObjectName(u"table"_s);
    setWidgetResizable(false);
    setWidget(canvas);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFrameShape(QFrame::NoFrame);
    setStyleSheet(u"QScrollArea#table { border: 1px solid #BDBDBD; }"_s);
}

TableBase::~TableBase()
{
    // The handles give back their share of the hover count (and so the cursor) while this table
    // is still whole.
    for (auto* handle : handles)
        delete handle;
    handles.clear();
    if (std::exchange(hover, 0) != 0)
        QApplication::restoreOverrideCursor();
}

QWidget* TableBase::header_cell(int position) const
{
    if (position < 0 || position >= static_cast<int>(header_cells.size()))
        return nullptr;
    return header_cells[position];
}

QWidget* TableBase::resize_handle(int position) const
{
    if (position < 0 || position >= static_cast<int>(handles.size()))
        return nullptr;
    return handles[position];
}

void TableBase::set_sorting(int position)
{
    if (sorting == position && !ascending)
    {
        sorting.reset();
        ascending = false;
    }
    else
    {
        ascending = sorting == position ? !ascending : true;
        sorting = position;
    }
    for (auto* cell : header_cells)
        cell->update();
    rebuild();
}

void TableBase::change_hover(int by)
{
    const auto before = hover;
    hover += by;
    // The resize cursor shows over the whole table while a handle is hovered or dragged.
    if (before == 0 && hover != 0)
        QApplication::setOverrideCursor(Qt::SplitHCursor);
    else if (before != 0 && hover == 0)
        QApplication::restoreOverrideCursor();
}

void TableBase::set_header_views(std::vector<QWidget*> views)
{
    for (auto* handle : handles)
        delete handle;
    handles.clear();
    for (auto* cell : header_cells)
        delete cell;
    header_cells.clear();
    for (std::size_t i = 0; i < views.size(); ++i)
    {
        header_cells.push_back(new HeaderCell{*this, static_cast<int>(i), views[i], canvas});
        handles.push_back(new ResizeHandle{*this, static_cast<int>(i), canvas});
    }
}

void TableBase::place(std::vector<std::vector<QWidget*>> data_rows,
                      std::optional<std::vector<QWidget*>> final_row)
{
    grid_rows.clear();
    grid_rows.emplace_back(header_cells.begin(), header_cells.end());
    for (auto& row : data_rows)
        grid_rows.push_back(std::move(row));
    has_final_row = final_row.has_value();
    if (final_row)
        grid_rows.push_back(std::move(*final_row));
    for (std::size_t row = 1; row < grid_rows.size(); ++row)
        for (auto* cell : grid_rows[row])
            if (cell->parentWidget() != canvas)
                cell->setParent(canvas);
    // Shown first: a cell is polished when shown, which may change its size hint.
    for (const auto& row : grid_rows)
        for (auto* cell : row)
            cell->show();
    relayout();
    for (auto* handle : handles)
    {
        handle->show();
        handle->raise();
    }
}

void TableBase::relayout()
{
    const auto columns = column_count();
    std::vector<int> left(columns + 1, 0);
    double x = 0;
    for (int i = 0; i < columns; ++i)
    {
        left[i] = static_cast<int>(std::lround(x));
        x += column_width(i);
    }
    left[columns] = static_cast<int>(std::lround(x));
    // The filler column takes whatever width is left.
    const auto width = std::max(left[columns], viewport()->width());
    const auto rows = static_cast<int>(grid_rows.size());
    canvas->rows = rows;
    canvas->resize(width, rows * row_height);

    for (int row = 0; row < rows; ++row)
    {
        const auto& cells = grid_rows[row];
        for (int i = 0; i < static_cast<int>(cells.size()) && i < columns; ++i)
        {
            const QRect box{left[i], row * row_height, left[i + 1] - left[i], row_height};
            if (row == 0)
                cells[i]->setGeometry(box);
            else if (has_final_row && row == rows - 1)
                cells[i]->setGeometry(box); // the final row's views are placed as they are
            else
                place_cell(cells[i], box);
        }
    }
    for (int i = 0; i < static_cast<int>(handles.size()); ++i)
        handles[i]->setGeometry(left[i + 1] - handle_width, 0, handle_width, row_height);
    canvas->update();
    for (auto* cell : header_cells)
        cell->update();
}

void TableBase::set_highlighted(std::vector<bool> rows)
{
    if (rows == highlighted)
        return;
    highlighted = std::move(rows);
    canvas->update();
}

void TableBase::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    relayout();
}
} // namespace kestrovia::gui
