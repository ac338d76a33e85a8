/*
 * Shows a zone chooser with an error line below it, both redrawn from the stored value, zone list
 * and enabled flag whenever one of them is set. A user's pick is only reported through the
 * callback; the stored value changes when the owner answers with set_value(). While no value is
 * set, the widget itself proposes the first available zone through the same callback.
 */
#include <kestrovia/client/gui/l10n/app_localizations.h>
#include <kestrovia/client/gui/screens/launch/zone_dropdown.h>
#include <kestrovia/client/gui/view_elements.h>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace kestrovia::gui
{
ZoneDropdown::ZoneDropdown(QString value, ChangeCallback on_change, bool enabled,
                           std::vector<Zone> zones, QWidget* parent)
    : QWidget{parent}, value{std::move(value)}, on_change{std::move(on_change)}, enabled{enabled},
      zones{std::move(zones)}, box{new QComboBox{this}}, error{new QLabel{this}},
      info{information_mark(16, {}, this)}
{
    auto* column = new QVBoxLayout{this};
    column->setContentsMargins(0, 0, 0, 0);
    auto* heading = new QHBoxLayout;
    heading->addWidget(new QLabel{QStringLiteral("Zone"), this});
    info->setToolTip(QStringLiteral("Zones simulate availability zones in public clouds\n"
                                    "and allow for testing resilience against real-world "
                                    "incidents"));
    heading->addWidget(info);
    heading->addStretch(1);
    column->addLayout(heading);
    column->addWidget(box);
    error->setObjectName(QStringLiteral("zoneError"));
    error->setStyleSheet(QStringLiteral("color: #C7162B"));
    // Reserves one line of text even before the first message.
    error->setMinimumHeight(error->fontMetrics().lineSpacing());
    column->addWidget(error);

    // activated is emitted for a user's choice and not for setCurrentIndex(), so refilling the box
    // does not report back. The members are reached through this-> because the constructor's
    // parameters hide them, and on_change has been moved from by now.
    connect(box, &QComboBox::activated, this,
            [this](int index)
            {
                if (this->enabled && this->on_change)
                    this->on_change(box->itemData(index).toString());
            });
    rebuild();
}

void ZoneDropdown::set_zones(std::vector<Zone> new_zones)
{
    zones = std::move(new_zones);
    rebuild();
}

void ZoneDropdown::set_value(const QString& new_value)
{
    value = new_value;
    rebuild();
}

void ZoneDropdown::set_choosable(bool on)
{
    enabled = on;
    rebuild();
}

// Rebuilds the box and the message from scratch. For example, with no value, zone1 unavailable and
// zone2 available, the list reads "zone1 (unavailable)" and "zone2", zone2 is shown, and a call of
// on_change("zone2") is queued.
void ZoneDropdown::rebuild()
{
    const auto first_available =
        std::find_if(zones.begin(), zones.end(), [](const Zone& zone) { return zone.available(); });
    const bool some_available = first_available != zones.end();

    // Clearing and refilling would otherwise emit index changes for states that last only until
    // the end of this method.
    const QSignalBlocker blocker{box};
    box->clear();
    for (const auto& zone : zones)
    {
        const auto name = QString::fromStdString(zone.name());
        // The plain name travels as item data, so the suffix never reaches the callback or the
        // lookup below.
        box->addItem(zone.available() ? name : name + QStringLiteral(" (unavailable)"), name);
    }
    box->setEnabled(enabled);

    auto shown = value;
    if (value.isEmpty() && some_available)
    {
        // The first available zone is proposed right after this frame; until then it shows.
        shown = QString::fromStdString(first_available->name());
        QPointer<ZoneDropdown> self{this};
        // Calling back directly would let the owner call set_value() and re-enter this method
        // halfway through. The value is tested again when the timer fires, since one may have been
        // set in the meantime.
        QTimer::singleShot(0, this,
                           [self, shown]
                           {
                               if (self && self->value.isEmpty() && self->on_change)
                                   self->on_change(shown);
                           });
    }
    // findData() gives -1 for a name that is not in the list, which leaves the box without a
    // selection.
    box->setCurrentIndex(box->findData(shown));

    const bool value_available =
        std::any_of(zones.begin(), zones.end(),
                    [&](const Zone& zone)
                    { return zone.available() && QString::fromStdString(zone.name()) == value; });
    QString message;
    // An empty list of zones also ends up here.
    if (!some_available)
        message = QStringLiteral("All zones are unavailable");
    else if (!value.isEmpty() && !value_available)
        message = l10n().zoneDropdownSelectedZoneUnavailableError(value);
    // The line of the message is kept while there is none: the form does not jump.
    error->setText(message);
}
} // namespace kestrovia::gui
