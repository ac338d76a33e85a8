// The instance table's rules that need no widget: which rows are shown, what the select-all box
// shows and does, how the selection follows the instance list, and the totals of the last row.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>

#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace kestrovia::gui
{
using InstanceNameSet = QSet<QString>;

// The entries, in their order, that pass the running-only switch and whose name holds the search
// text (case-sensitive; an empty text matches every name).
std::vector<DetailedInfoItem> filter_rows(const std::vector<DetailedInfoItem>& entries,
                                          const QString& search, bool running_only);
QStringList names_of(const std::vector<DetailedInfoItem>& entries);

enum class SelectAllState
{
    unticked,
    ticked,
    indeterminate,
};
SelectAllState select_all_state(const InstanceNameSet& selection, const QStringList& shown);
// The selection after a click on the select-all box: all shown names when it was unticked, none
// otherwise.
InstanceNameSet select_all_clicked(const InstanceNameSet& selection, const QStringList& shown);
// The selection kept when the instances are now `names`.
InstanceNameSet keep_existing(const InstanceNameSet& selection, const InstanceNameSet& names);

// The sum of a byte count over the entries, as decimal text; a value that is empty or not a whole
// number adds 0.
QString sum_of_bytes(const std::vector<DetailedInfoItem>& entries,
                     const std::function<const std::string&(const DetailedInfoItem&)>& field);

// The number of zones that are not available.
int unavailable_zones(const std::vector<Zone>& zones);
// The first zone of the name's availability; none when no zone bears it.
std::optional<bool> zone_available(const std::vector<Zone>& zones, const QString& zone);
// The instances in the zone that are running.
int running_in_zone(const std::vector<DetailedInfoItem>& entries, const QString& zone);
// The instances in the zone that making it unavailable would force to stop.
int not_stopped_in_zone(const std::vector<DetailedInfoItem>& entries, const QString& zone);
} // namespace kestrovia::gui
