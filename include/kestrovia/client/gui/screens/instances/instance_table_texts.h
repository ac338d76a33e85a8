// The English texts of the instance table that take no argument (the ones with arguments are
// entries of AppLocalizations). One table, so that no view of the screen holds its own wording.
#pragma once

#include <QString>

namespace kestrovia::gui::instance_table_texts
{
using namespace Qt::Literals::StringLiterals;

inline const QString zero_instances = u"Zero Instances"_s;
inline const QString return_to_the = u"Return to the "_s;
inline const QString catalogue = u"Catalogue"_s;
inline const QString to_choose_your_instance =
    u" to choose your instance or get started with the primary Orlena Image"_s;
inline const QString all_instances = u"All Instances"_s;
inline const QString launch = u"Launch"_s;
inline const QString show_running_only = u"Show running instances only"_s;
inline const QString search_instances = u"Search instances..."_s;
inline const QString columns = u"Columns"_s;
inline const QString total = u"Total"_s;
inline const QString other_ip_addresses = u"Other IP addresses"_s;
inline const QString zones = u"Zones"_s;
inline const QString change_zone_availability = u"Change zone availability"_s;
inline const QString enable_disable_zones = u"Enable/disable zones"_s;
inline const QString cancel = u"Cancel"_s;
inline const QString delete_ = u"Delete"_s;
inline const QString not_available = u"n/a"_s;
inline const QString none = u"-"_s;

// Column headers: the localised texts equal the column names.
inline const QString checkbox_column = u"checkbox"_s;
inline const QString name_column = u"NAME"_s;
inline const QString state_column = u"STATE"_s;
inline const QString zone_column = u"ZONE"_s;
inline const QString cpu_column = u"CPU USAGE"_s;
inline const QString memory_column = u"MEMORY USAGE"_s;
inline const QString disk_column = u"DISK USAGE"_s;
inline const QString image_column = u"IMAGE"_s;
inline const QString private_ip_column = u"PRIVATE IP"_s;
inline const QString public_ip_column = u"PUBLIC IP"_s;
} // namespace kestrovia::gui::instance_table_texts
