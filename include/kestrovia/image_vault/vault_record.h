// The vault's memory across restarts: records of the source images in its cache (by image id) and
// of the image each instance was made from (by instance name), each map kept in one JSON file.
#pragma once

#include <kestrovia/image_host/query.h>
#include <kestrovia/image_vault/vm_image.h>

#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

namespace kestrovia
{
inline constexpr auto image_records_file_name = "kestroviad-image-records.json";
inline constexpr auto instance_image_records_file_name = "kestroviad-instance-image-records.json";

struct VaultRecord
{
    VMImage image;
    // The query that produced the image; with an empty name in the source-image records.
    Query query;
    // When the record was last created or renewed.
    std::chrono::system_clock::time_point last_accessed;
    // The bytes of the cached image file when it was made, so that a file cut short since is
    // told from a whole one; absent in the instance records and in records written before.
    std::optional<std::uintmax_t> size{};
};

using VaultRecords = std::unordered_map<std::string, VaultRecord>;

// The stored clock: 100-nanosecond units since 1970-01-01 00:00:00 UTC.
using RecordClockUnits = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
std::int64_t to_record_clock(std::chrono::system_clock::time_point time);
std::chrono::system_clock::time_point from_record_clock(std::int64_t count);

// {"image": ..., "query": ..., "last_accessed": <count>, "size": <bytes>}; the first three are
// required, and a count of 0 reads as the time of reading. "size" is written only when known.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json,
                const VaultRecord& record);
VaultRecord tag_invoke(const boost::json::value_to_tag<VaultRecord>&,
                       const boost::json::value& json);

// A records file. A missing or empty file is an empty map. A file that is not a JSON object is
// set aside as "<file>.corrupt" and reads as empty; a record that does not read is left out and
// the file is copied aside the same way, so that the next save, which drops it, loses nothing.
// Each is logged as an error. Throws only when a file cannot be read or set aside.
VaultRecords load_records(const std::filesystem::path& file);

// Writes the whole map with four spaces of indentation, transactionally.
void write_records(const VaultRecords& records, const std::filesystem::path& file);
} // namespace kestrovia
