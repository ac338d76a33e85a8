// The column chooser of the instance table: a "Columns" button whose menu ticks the optional
// columns on and off and stays open while the user does so.
#pragma once

#include <QCheckBox>
#include <QString>
#include <QToolButton>

#include <functional>
#include <vector>

class QMenu;

namespace kestrovia::gui
{
// One entry of the menu: a checkbox before the column's label.
class HeaderSelectionTile : public QCheckBox
{
    Q_OBJECT
public:
    HeaderSelectionTile(const QString& name, const QString& label, bool shown,
                        std::function<void(const QString&, bool)> toggle,
                        QWidget* parent = nullptr);
    const QString& column() const noexcept { return name; }

private:
    QString name;
};

class HeaderSelection : public QToolButton
{
    Q_OBJECT
public:
    using Shown = std::function<bool(const QString& name)>;
    using Toggle = std::function<void(const QString& name, bool shown)>;

    // `columns`: every column's name in order; the first two are always shown and not offered.
    HeaderSelection(std::vector<QString> columns, Shown shown, Toggle toggle,
                    QWidget* parent = nullptr);

    QMenu* columns_menu() const noexcept { return menu; }
    // The entries as the menu shows them now (filled each time it opens).
    std::vector<HeaderSelectionTile*> tiles() const;

private:
    void fill_menu();

    std::vector<QString> columns;
    Shown shown;
    Toggle toggle;
    QMenu* menu;
};
} // namespace kestrovia::gui
