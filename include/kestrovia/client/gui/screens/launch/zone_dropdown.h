// The launch form's zone chooser: the zones with the unavailable ones marked, the first
// available zone proposed when none is chosen, and what is wrong with the choice under it.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>

#include <QWidget>

#include <functional>
#include <vector>

class QComboBox;
class QLabel;

namespace kestrovia::gui
{
class ZoneDropdown : public QWidget
{
    Q_OBJECT
public:
    using ChangeCallback = std::function<void(const QString&)>;

    ZoneDropdown(QString value, ChangeCallback on_change, bool enabled, std::vector<Zone> zones,
                 QWidget* parent = nullptr);

    void set_zones(std::vector<Zone> zones);
    void set_value(const QString& value);
    void set_choosable(bool enabled);

    QComboBox* menu() const noexcept { return box; }
    // Hidden while there is nothing to say.
    QLabel* error_label() const noexcept { return error; }
    QLabel* info_mark() const noexcept { return info; }

private:
    void rebuild();

    QString value;
    ChangeCallback on_change;
    bool enabled;
    std::vector<Zone> zones;
    QComboBox* box;
    QLabel* error;
    QLabel* info;
};
} // namespace kestrovia::gui
