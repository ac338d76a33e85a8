/*
 * Turns vault records into JSON text and back, and keeps a file of them. write_records converts
 * each record through the tag_invoke overloads and replaces the file; load_records reads it back
 * with a strict parser. Damage is handled at two levels: a file that is no JSON object is moved
 * aside and yields no records, while one bad record is left out and the rest are kept. Access
 * times pass through the two clock functions, which must stay inverse to each other up to the
 * record unit.
 */
#include <kestrovia/image_vault/vault_record.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/utils/corrupt_file.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/json_utils.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <vector>

namespace fs = std::filesystem;
namespace json = boost::json;

namespace kestrovia
{
namespace
{
constexpr auto category = "image vault";

// Strict JSON: no comments, no trailing commas, valid UTF-8, nesting at most 32 levels.
json::value parse_strictly(const std::string& text, std::error_code& error)
{
    // A syntax error comes back in `error` instead of as an exception, so that load_records can
    // treat it like a document of the wrong kind.
    json::parse_options options;
    options.max_depth = 32;
    return json::parse(text, error, {}, options);
}
} // namespace

std::int64_t to_record_clock(std::chrono::system_clock::time_point time)
{
    // The cast truncates towards zero, so whatever is finer than one record unit is lost on
    // writing.
    return std::chrono::duration_cast<RecordClockUnits>(time.time_since_epoch()).count();
}

std::chrono::system_clock::time_point from_record_clock(std::int64_t count)
{
    // The system clock counts finer units: a count beyond its range stands for its last moment
    // rather than overflowing into the past.
    using Clock = std::chrono::system_clock;
    // Counts strictly between -limit and limit can be converted without overflow.
    // time_point::max() is itself written as `limit`, so the test with >= brings it back as
    // exactly max().
    constexpr auto limit =
        std::chrono::duration_cast<RecordClockUnits>(Clock::duration::max()).count();
    if (count >= limit)
        return Clock::time_point::max();
    if (count <= -limit)
        return Clock::time_point::min();
    return std::chrono::system_clock::time_point{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(RecordClockUnits{count})};
}

void tag_invoke(const json::value_from_tag&, json::value& value, const VaultRecord& record)
{
    json::object object{{"image", json::value_from(record.image)},
                        {"query", json::value_from(record.query)},
                        {"last_accessed", to_record_clock(record.last_accessed)}};
    // An unknown size is left out rather than written as 0, and reading keeps the two apart.
    if (record.size)
        object["size"] = *record.size;
    value = std::move(object);
}

VaultRecord tag_invoke(const json::value_to_tag<VaultRecord>&, const json::value& value)
{
    // as_object, at and value_to throw on a wrong type, a missing member or a number that does not
    // fit; load_records relies on that to reject the single record.
    const auto& object = value.as_object();
    const auto last_accessed = json::value_to<std::int64_t>(object.at("last_accessed"));
    std::optional<std::uintmax_t> size;
    if (const auto* member = object.if_contains("size"))
        size = json::value_to<std::uint64_t>(*member);
    // A stored 0 is read as "accessed now", not as the epoch, so such a record looks freshly used.
    return {json::value_to<VMImage>(object.at("image")), json::value_to<Query>(object.at("query")),
            last_accessed == 0 ? std::chrono::system_clock::now()
                               : from_record_clock(last_accessed),
            size};
}

VaultRecords load_records(const fs::path& file)
{
    const auto& file_ops = FileOps::instance();
    const auto text = file_ops.try_read_file(file);
    // No text means no records yet; unlike the cases below, nothing is logged or moved.
    if (!text)
        return {};
    if (text->empty())
    {
        // Every write leaves at least "{}": an empty file is one cut short.
        logging::log_error(category, "The image records in {} are empty; kept as {}", file.string(),
                           utils::move_corrupt_file_aside(file).string());
        return {};
    }

    std::error_code error;
    const auto value = parse_strictly(*text, error);
    if (error || !value.is_object())
    {
        // Moved before logging, as the message names the file's new place.
        const auto aside = utils::move_corrupt_file_aside(file);
        logging::log_error(
            category, "Cannot read the image records in {}: {}; kept as {}", file.string(),
            error ? error.message() : std::string{"not a JSON object"}, aside.string());
        return {};
    }

    VaultRecords records;
    std::vector<std::string> unreadable;
    for (const auto& [key, member] : value.as_object())
    {
        // Caught per record: of three records where one lacks "image", two are returned and one
        // key goes to `unreadable`.
        try
        {
            records.emplace(key, json::value_to<VaultRecord>(member));
        }
        catch (const std::exception& e)
        {
            logging::log_error(category, "Cannot read the image record \"{}\" in {}: {}",
                               std::string{key}, file.string(), e.what());
            unreadable.emplace_back(key);
        }
    }

    if (!unreadable.empty())
    {
        // Copied, not moved, since the file still holds the good records. The next write_records
        // rebuilds it from the map alone, after which the copy is what still has the unreadable
        // ones.
        const auto aside = utils::copy_corrupt_file_aside(file);
        logging::log_error(category, "Left out {} unreadable image record(s) of {}; kept as {}",
                           unreadable.size(), file.string(), aside.string());
    }
    return records;
}

void write_records(const VaultRecords& records, const fs::path& file)
{
    json::object object;
    for (const auto& [key, record] : records)
        object[key] = json::value_from(record);

    const auto text = pretty_print(object);
    // The view only borrows `text`, which therefore has to live until the write is over.
    FileOps::instance().write_transactionally(file,
                                              QByteArrayView{text.data(), qsizetype(text.size())});
}
} // namespace kestrovia
