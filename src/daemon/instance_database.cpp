/*
 * Reads the table of instance records from a JSON file and writes it back whole. Loading tries the
 * data directory, then the cache directory, and passes the text through three checks: blank text
 * and text that is no JSON object give an empty table, while single unreadable records are merely
 * left out. In the data directory, unreadable content is logged and kept aside before a later
 * write can replace it.
 */
#include <kestrovia/availability_zone_manager.h>
#include <kestrovia/daemon/instance_database.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/corrupt_file.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/json_utils.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

namespace kestrovia
{
namespace
{
namespace fs = std::filesystem;
namespace json = boost::json;

constexpr auto category = "daemon";

fs::path database_path(const QString& directory)
{
    return platform::Platform::instance().qstring_to_path(directory) / instance_db_name;
}

// Empty text counts as blank, since all_of holds for an empty range. The unsigned char parameter
// is needed because std::isspace is undefined for negative values, which a plain char may hold.
bool blank(const std::string& text)
{
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isspace(c) != 0; });
}
} // namespace

InstanceTable load_instance_db(const QString& data_path, const QString& cache_path,
                               const AvailabilityZoneManager& zones)
{
    const auto& file_ops = FileOps::instance();
    const auto data_file = database_path(data_path);
    auto file = data_file;
    auto contents = file_ops.try_read_file(file);
    if (!contents)
    {
        file = database_path(cache_path);
        contents = file_ops.try_read_file(file);
    }
    if (!contents)
        return {};

    // Only the file in the data directory is ever written again: that is the one to keep aside
    // when it holds something this daemon cannot read. The legacy file is never touched.
    const bool writable = file == data_file;
    if (blank(*contents))
    {
        // Every write leaves at least "{}": an empty file is one cut short.
        if (writable)
            logging::log_error(category, "The instance database {} is empty; kept it as {}",
                               file.string(), utils::move_corrupt_file_aside(file).string());
        return {};
    }

    json::error_code error;
    auto database = json::parse(*contents, error);
    // Valid JSON of another shape, such as an array, joins the path of a syntax error, so the code
    // after it can count on an object.
    if (!error && !database.is_object())
        error = json::make_error_code(json::error::not_object);
    if (error)
    {
        if (!writable)
        {
            logging::log_error(category, "Cannot read the instance database {}: {}", file.string(),
                               error.message());
            return {};
        }
        const auto kept = utils::move_corrupt_file_aside(file);
        logging::log_error(category, "Cannot read the instance database {}: {}; kept it as {}",
                           file.string(), error.message(), kept.string());
        return {};
    }

    auto records = read_instance_records(database, zones);
    // A copy rather than a move leaves the readable records in place, so they are still there if
    // the daemon ends before its next write.
    if (!records.rejected.empty() && writable)
    {
        // The next write leaves the unreadable records out; the copy keeps them for whoever
        // mends them by hand.
        const auto kept = utils::copy_corrupt_file_aside(file);
        for (const auto& rejected : records.rejected)
            logging::log_error(category,
                               "Instance {} left out of the instance database; its "
                               "record is kept in {}",
                               rejected.name, kept.string());
    }
    // A member of a local is not moved implicitly on return; without std::move the table would be
    // copied.
    return std::move(records.specs);
}

// The table replaces the file's whole content, so a record absent from `records` is gone from the
// file afterwards.
void write_instance_db(const QString& data_path, const InstanceTable& records)
{
    json::object database;
    for (const auto& [name, specs] : records)
        database.emplace(name, json::value_from(specs));
    const auto text =
        pretty_print(database, PrettyPrintOptions{.indent = 4, .trailing_newline = true});
    FileOps::instance().write_transactionally(database_path(data_path),
                                              QByteArrayView{text.data(), qsizetype(text.size())});
}
} // namespace kestrovia
