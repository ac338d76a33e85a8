// The layout of an instance screen's header: the name, the location buttons, the usage figures
// and the actions menu on one, two or three rows, whichever fits the width. Rows are 20 apart,
// every child is centred on the tallest of its row, and the name gives way (cut with an ellipsis)
// to keep 40 between it and the rest of its row.
#pragma once

#include <QLayout>
#include <QRect>

#include <array>
#include <functional>
#include <vector>

namespace kestrovia::gui
{
struct HeaderPlacement
{
    // Name, location buttons, figures, actions.
    std::array<QRect, 4> geometry;
    int height = 0;
    // The rows, each a list of child indices.
    std::vector<std::vector<int>> rows;
};

// The placement of the four children in a width: their natural sizes, and the height of the name
// when it is laid out again with a fixed width.
HeaderPlacement place_header(int width, const std::array<QSize, 4>& natural,
                             const std::function<int(int)>& name_height_for_width);

class HeaderLayout : public QLayout
{
    Q_OBJECT
public:
    explicit HeaderLayout(QWidget* parent = nullptr);
    ~HeaderLayout() override;

    // Adds the name, location buttons, figures and actions in that order; exactly four.
    void addItem(QLayoutItem* item) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override;

    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

private:
    HeaderPlacement placement(int width) const;
    std::vector<QLayoutItem*> items;
};
} // namespace kestrovia::gui
