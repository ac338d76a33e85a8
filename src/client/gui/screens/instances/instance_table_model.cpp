/*
 * The table's calculations, kept apart from its widgets: which rows pass the filters, how the
 * select-all box reads and reacts, which selected names survive, and sums and counts over
 * instances and zones. The functions work on their arguments alone and return new values, so they
 * keep nothing between calls.
 */
#include <kestrovia/client/gui/screens/instances/instance_table_model.h>

#include <algorithm>

namespace kestrovia::gui
{
std::vector<DetailedInfoItem> filter_rows(const std::vector<DetailedInfoItem>& entries,
                                          const QString& search, bool running_only)
{
    std::vector<DetailedInfoItem> rows;
    for (const auto& entry : entries)
    {
        if (running_only && entry.instance_status().status() != InstanceStatus::RUNNING)
            continue;
        // An empty search is contained in any name and so filters nothing out. Case counts: "Web"
        // does not match "web-1".
        if (!QString::fromStdString(entry.name()).contains(search, Qt::CaseSensitive))
            continue;
        rows.push_back(entry);
    }
    return rows;
}

QStringList names_of(const std::vector<DetailedInfoItem>& entries)
{
    QStringList names;
    for (const auto& entry : entries)
        names.push_back(QString::fromStdString(entry.name()));
    return names;
}

// Selected names that are not shown play no part once the selection is non-empty. With a and b
// shown, {a} is indeterminate and {a, b, c} is ticked; an empty selection is unticked even when no
// rows are shown.
SelectAllState select_all_state(const InstanceNameSet& selection, const QStringList& shown)
{
    if (selection.isEmpty())
        return SelectAllState::unticked;
    for (const auto& name : shown)
        if (!selection.contains(name))
            return SelectAllState::indeterminate;
    return SelectAllState::ticked;
}

// A click on a ticked or indeterminate box clears the whole selection, including names not shown.
// Shown names get selected only when nothing was.
InstanceNameSet select_all_clicked(const InstanceNameSet& selection, const QStringList& shown)
{
    if (select_all_state(selection, shown) != SelectAllState::unticked)
        return {};
    return {shown.begin(), shown.end()};
}

InstanceNameSet keep_existing(const InstanceNameSet& selection, const InstanceNameSet& names)
{
    InstanceNameSet kept;
    for (const auto& name : selection)
        if (names.contains(name))
            kept.insert(name);
    return kept;
}

QString sum_of_bytes(const std::vector<DetailedInfoItem>& entries,
                     const std::function<const std::string&(const DetailedInfoItem&)>& field)
{
    qint64 sum = 0;
    for (const auto& entry : entries)
    {
        bool whole = false;
        // Text that is not entirely a number is skipped: "12", "" and "7" add up to 19.
        const auto value = QString::fromStdString(field(entry)).toLongLong(&whole);
        if (whole)
            sum += value;
    }
    return QString::number(sum);
}

int unavailable_zones(const std::vector<Zone>& zones)
{
    return static_cast<int>(std::count_if(zones.begin(), zones.end(),
                                          [](const Zone& zone) { return !zone.available(); }));
}

// An unknown zone gives no value, which callers can tell from false, a known zone that is
// unavailable.
std::optional<bool> zone_available(const std::vector<Zone>& zones, const QString& zone)
{
    const auto name = zone.toStdString();
    for (const auto& candidate : zones)
        if (candidate.name() == name)
            return candidate.available();
    return std::nullopt;
}

namespace
{
int count_in_zone(const std::vector<DetailedInfoItem>& entries, const QString& zone,
                  std::initializer_list<InstanceStatus::Status> states)
{
    const auto name = zone.toStdString();
    int count = 0;
    for (const auto& entry : entries)
        if (entry.zone().name() == name &&
            std::find(states.begin(), states.end(), entry.instance_status().status()) !=
                states.end())
            ++count;
    return count;
}
} // namespace

int running_in_zone(const std::vector<DetailedInfoItem>& entries, const QString& zone)
{
    return count_in_zone(entries, zone, {InstanceStatus::RUNNING});
}

// Suspended and changing instances count too: with one running and one suspended in the zone this
// gives 2, while running_in_zone gives 1.
int not_stopped_in_zone(const std::vector<DetailedInfoItem>& entries, const QString& zone)
{
    return count_in_zone(entries, zone,
                         {InstanceStatus::RUNNING, InstanceStatus::STARTING,
                          InstanceStatus::RESTARTING, InstanceStatus::DELAYED_SHUTDOWN,
                          InstanceStatus::SUSPENDING, InstanceStatus::SUSPENDED});
}
} // namespace kestrovia::gui
