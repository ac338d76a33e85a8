// The instance database: one JSON file, "kestroviad-vm-instances.json", that maps every instance
// name to its record. It is read once when the daemon starts and rewritten whole after every
// change.
#pragma once

#include <kestrovia/vm_specs.h>

#include <QString>

#include <string>
#include <unordered_map>

namespace kestrovia
{
class AvailabilityZoneManager;

inline constexpr auto instance_db_name = "kestroviad-vm-instances.json";

using InstanceTable = std::unordered_map<std::string, VMSpecs>;

// The records of the database in `data_path`, or, when there is no such file, of the legacy one
// in `cache_path`. A missing or empty file gives no records. A file that is not a JSON object is
// renamed aside with the suffix ".corrupt" and logged, so that the next write cannot destroy it,
// and gives no records; a record that cannot be read is logged, costs only itself, and the file
// that holds it is copied aside the same way. A file that exists but cannot be read throws.
InstanceTable load_instance_db(const QString& data_path, const QString& cache_path,
                               const AvailabilityZoneManager& zones);

// The whole table, 4-space indented with a final line feed, as the new content of the database
// in `data_path`, written transactionally. Throws when the write fails.
void write_instance_db(const QString& data_path, const InstanceTable& records);
} // namespace kestrovia
