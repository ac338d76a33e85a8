// The machine-readable outputs read back with the standard parsers of another language (Python's
// json, yaml and csv modules) to the data they stand for, over texts that trip up writers of
// these formats: separators, quotes, line breaks, words that read as truth values or numbers,
// and text beyond ASCII.
#include "reply_builders.h"
#include "support/temp_dir.h"

#include <kestrovia/client/cli/formatter/formatter.h>
#include <kestrovia/utils/string_utils.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

namespace kv = kestrovia;
namespace test = kestrovia::test;
namespace json = boost::json;

namespace
{
// The texts become object keys below, so they must stay distinct: a repeated one would give two
// rows but a single member. The alias case also uses the entry at index 1 as a context name that
// has to sort after "default".
const std::vector<std::string> texts{"plain",       "with, comma", "with \"quotes\"",
                                     "line\nbreak", "cr\r\nlf",    "yes",
                                     "No",          "on",          "null",
                                     "~",           "0755",        "755",
                                     "0",           "1e3",         "24.10",
                                     "C:\\work",    "key: value",  "- dash",
                                     "#hash",       "[bracket]",   "{brace}",
                                     "&anchor",     "*star",       "!bang",
                                     "%percent",    "@at",         "`tick",
                                     "'single'",    " padded ",    "",
                                     "日本語",      "café, ünï"};

// Each element stays a JSON string, so "24.10" must come back as that text and not as the number
// 24.1.
json::array strings(const std::vector<std::string>& values)
{
    return json::array(values.begin(), values.end());
}

// The object with the named members (all of them when none are named) null where they hold an
// empty text: the YAML documents write "null when empty" fields so.
json::object nullable(json::object object, const std::vector<std::string>& keys = {})
{
    // The object came in by value, so the caller's copy keeps its empty texts.
    for (auto& [key, value] : object)
    {
        // With size and cpu_count both empty and only size named, size turns into null and
        // cpu_count stays "". Values that are not strings, such as arrays, are left alone.
        const bool named = keys.empty() || std::find(keys.begin(), keys.end(), key) != keys.end();
        if (named && value.is_string() && value.as_string().empty())
            value = nullptr;
    }
    return object;
}

// Strings compare by byte, so the empty text comes first, " padded " second and the Japanese one
// last. Cases whose output is sorted by name build their expected data from this list, while their
// replies are filled in the order of texts.
std::vector<std::string> sorted_texts()
{
    auto sorted = texts;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

// Gathers pairs of files in a temporary directory, one with the output and one with the data it
// should hold. Nothing is compared until the script at the end of the test has read them all.
class ParseBack : public testing::Test
{
protected:
    // Writes the output of every machine-readable format, with the data it must read back as.
    void add(const std::string& name, const std::string& format, const std::string& output,
             const json::value& expected)
    {
        // Zones as CSV go to zones.csv.out and zones.csv.expected. The expected side is JSON for
        // every format, so the script needs one reader for it. Each stream is a temporary that
        // closes at the end of its statement, so the files are complete before the script starts.
        std::ofstream{dir / (name + "." + format + ".out"), std::ios::binary} << output;
        std::ofstream{dir / (name + "." + format + ".expected"), std::ios::binary}
            << json::serialize(expected);
    }

    // The three expected values are separate because the formats shape the same reply differently.
    // CSV is expected as an array of rows, header first, with strings in all cells, since a CSV
    // reader knows no other type.
    template <typename Reply>
    void add_all(const std::string& name, const Reply& reply, const json::value& as_json,
                 const json::value& as_yaml, const json::value& as_csv)
    {
        add(name, "json", kv::formatter_from_name("json")->format(reply), as_json);
        add(name, "yaml", kv::formatter_from_name("yaml")->format(reply), as_yaml);
        add(name, "csv", kv::formatter_from_name("csv")->format(reply), as_csv);
    }

    test::TempDir dir;
    // Matches none of the texts, so no instance is moved out of its sorted place for being the
    // primary one.
    test::PrimaryName primary{"not-a-name-of-the-tests"};
    test::UtcTimes times;
    test::NullTerminal terminal;
};

TEST_F(ParseBack, EveryOutputReadsBackAsItsData)
{
    {
        kv::ZonesReply reply;
        // JSON and YAML have the same shape for zones, so this object serves for both. Truth
        // values are real booleans here but the words "true" and "false" in CSV.
        json::object as_json;
        json::array rows{strings({"Name", "Available", "Subnet"})};
        // Flips with each zone so that both values occur.
        bool available = false;
        // The rows follow the order of the reply: zones are not sorted.
        for (const auto& text : texts)
        {
            *reply.add_zones() = test::zone(text, available, text);
            as_json[text] = json::object{{"available", available}, {"subnet", text}};
            rows.push_back(strings({text, available ? "true" : "false", text}));
            available = !available;
        }
        add_all("zones", reply, as_json, as_json, rows);
    }
    {
        kv::NetworksReply reply;
        for (const auto& text : texts)
            *reply.add_interfaces() = test::net(text, text, text);
        json::array list, rows{strings({"Name", "Type", "Description"})};
        json::object as_yaml;
        // The reply above is unsorted, so the JSON list and the CSV rows match only if the
        // formatters sort by name.
        for (const auto& text : sorted_texts())
        {
            list.push_back(json::object{{"name", text}, {"type", text}, {"description", text}});
            // YAML puts a list under each name, here with a single entry, and leaves the name out
            // of the entry itself.
            as_yaml[text] = json::array{json::object{{"type", text}, {"description", text}}};
            rows.push_back(strings({text, text, text}));
        }
        add_all("networks", reply, json::object{{"list", list}}, as_yaml, rows);
    }
    {
        kv::FindReply reply;
        json::object images;
        json::array rows{
            strings({"Image", "Remote", "Aliases", "OS", "Release", "Version", "Type"})};
        for (const auto& text : texts)
        {
            *reply.add_images_info() = test::image("release", {text}, text, text, text);
            // The only alias of the image becomes its key and is not repeated under "aliases",
            // which is why that array is empty.
            images[text] = json::object{{"os", text},
                                        {"release", text},
                                        {"version", text},
                                        {"aliases", json::array{}},
                                        {"remote", "release"}};
            // The columns run image, remote, aliases, so the third cell is empty for the same
            // reason.
            rows.push_back(strings({text, "release", "", text, text, text, "Cloud Image"}));
        }
        // "errors" is an empty array in both formats here, unlike in the info documents, where
        // YAML holds a single null.
        json::object document{{"errors", json::array{}}, {"images", images}};
        add_all("find", reply, document, document, rows);
    }
    {
        // All instances share their addresses and system name, so what differs between entries
        // comes from the text alone.
        std::vector<test::ListedInstance> instances;
        for (const auto& text : texts)
            instances.push_back({.name = text,
                                 .ipv4 = {"10.0.0.2", "10.0.0.3"},
                                 .os = "Orlena",
                                 .release = text,
                                 .zone = test::zone(text, true)});
        const auto reply = test::instance_list(instances);

        json::array list;
        // The JSON list keeps the order of the reply, while the YAML and CSV data below are
        // sorted. Swapping the two loops would break the comparison.
        for (const auto& text : texts)
        {
            // An empty release gives "Not Available" even though the system name is set. Otherwise
            // the text follows "Orlena ", so "24.10" becomes "Orlena 24.10", and a blank before
            // the text ends up inside the result, where trimming does not reach it.
            const auto release =
                text.empty() ? std::string{"Not Available"} : kv::utils::trim("Orlena " + text);
            // The reply does set a zone for the empty text, but a zone without a name counts as
            // none and reads as null.
            const auto zone = text.empty()
                                  ? json::value(nullptr)
                                  : json::value(json::object{{"name", text}, {"available", true}});
            json::object entry{{"name", text},
                               {"state", "Running"},
                               {"ipv4", strings({"10.0.0.2", "10.0.0.3"})},
                               {"release", release}};
            entry["zone"] = zone;
            list.push_back(std::move(entry));
        }
        json::object as_yaml;
        json::array rows{
            strings({"Name", "State", "IPv4", "Release", "AllIPv4", "Zone", "Zone available"})};
        // Release and zone follow the same rules as in the JSON list; only the order and the place
        // of the name change.
        for (const auto& text : sorted_texts())
        {
            const auto release =
                text.empty() ? std::string{"Not Available"} : kv::utils::trim("Orlena " + text);
            const auto zone = text.empty()
                                  ? json::value(nullptr)
                                  : json::value(json::object{{"name", text}, {"available", true}});
            json::object entry{{"state", "Running"},
                               {"ipv4", strings({"10.0.0.2", "10.0.0.3"})},
                               {"release", release}};
            entry["zone"] = zone;
            as_yaml[text] = json::array{std::move(entry)};
            // The IPv4 column has the first address alone, AllIPv4 has both joined by a comma, so
            // that cell must be quoted to stay one cell. A zone without a name gives "n/a" and an
            // empty availability.
            rows.push_back(strings({text, "Running", "10.0.0.2", release, "10.0.0.2,10.0.0.3",
                                    text.empty() ? "n/a" : text, text.empty() ? "" : "true"}));
        }
        add_all("instances", reply, json::object{{"list", list}}, as_yaml, rows);
    }
    {
        std::vector<test::ListedSnapshot> snapshots;
        // The index is also the creation time in seconds, so the order of the texts is the order
        // of creation. The expected rows and the YAML list therefore use texts unsorted.
        for (std::size_t i = 0; i < texts.size(); ++i)
            snapshots.push_back({.instance = "vm",
                                 .name = texts[i],
                                 .parent = texts[i],
                                 .comment = texts[i],
                                 .created = test::timestamp(static_cast<std::int64_t>(i))});
        const auto reply = test::snapshot_list(snapshots);

        json::object of_vm;
        json::array yaml_list, rows{strings({"Instance", "Snapshot", "Parent", "Comment"})};
        for (const auto& text : texts)
        {
            // JSON keeps an empty parent or comment as an empty text.
            of_vm[text] = json::object{{"parent", text}, {"comment", text}};
            // Each list entry is an object with one member, keyed by the snapshot name, and here
            // an empty parent or comment turns into null.
            yaml_list.push_back(
                json::object{{text, json::array{nullable({{"parent", text}, {"comment", text}})}}});
            rows.push_back(strings({"vm", text, text, text}));
        }
        // Only the JSON document has an "errors" member for a snapshot list.
        add_all("snapshots", reply,
                json::object{{"errors", json::array{}}, {"info", {{"vm", of_vm}}}},
                json::object{{"vm", yaml_list}}, rows);
    }
    {
        // Load, disk and memory figures are left out, so this case also fixes how each format
        // writes missing figures. The mount has a uid mapping to -1, which reads as "default", and
        // no gid mapping.
        kv::InfoReply reply;
        for (const auto& text : texts)
            *reply.add_details() = test::instance_item(
                {.name = text,
                 .ipv4 = {text},
                 .current_release = text,
                 .image_release = text,
                 .image_hash = text,
                 .cpus = text,
                 .mounts = {{.source = text, .target = "/mnt/" + text, .uids = {{1000, -1}}}}});

        // YAML writes an empty list of errors as a list with one null in it, where JSON has an
        // empty array.
        json::object as_json, as_yaml{{"errors", json::array{nullptr}}};
        json::array rows{strings({"Name", "State", "Zone", "Zone available", "Ipv4", "Release",
                                  "Image hash", "Image release", "Load", "Disk usage", "Disk total",
                                  "Memory usage", "Memory total", "Mounts", "AllIPv4", "CPU(s)"})};
        for (const auto& text : sorted_texts())
        {
            // Missing figures leave empty objects and an empty load array rather than nulls. The
            // missing gid mapping still shows as an empty array.
            as_json[text] = json::object{{"zone", nullptr},
                                         {"state", "Running"},
                                         {"image_hash", text},
                                         {"image_release", text},
                                         {"release", text},
                                         {"cpu_count", text},
                                         {"load", json::array{}},
                                         {"disks", {{"sda1", json::object{}}}},
                                         {"memory", json::object{}},
                                         {"ipv4", strings({text})},
                                         {"mounts",
                                          {{"/mnt/" + text,
                                            {{"uid_mappings", strings({"1000:default"})},
                                             {"gid_mappings", json::array{}},
                                             {"source_path", text}}}}}};
            // The differences from JSON: missing figures are null, there is no "load" member and
            // no empty gid list. The usage is called "used" under disks but "usage" under memory.
            // Only release and cpu_count become null when empty; the image hash and image release
            // stay empty texts.
            as_yaml[text] = json::array{nullable(
                json::object{
                    {"state", "Running"},
                    {"zone", nullptr},
                    {"image_hash", text},
                    {"image_release", text},
                    {"release", text},
                    {"cpu_count", text},
                    {"disks", json::array{{{"sda1", {{"used", nullptr}, {"total", nullptr}}}}}},
                    {"memory", {{"usage", nullptr}, {"total", nullptr}}},
                    {"ipv4", strings({text})},
                    {"mounts",
                     {{"/mnt/" + text,
                       {{"uid_mappings", strings({"1000:default"})}, {"source_path", text}}}}}},
                {"release", "cpu_count"})};
            // The mount reads "source => target", so the text "yes" gives "yes => /mnt/yes". With
            // a single address, the Ipv4 and AllIPv4 cells are equal.
            rows.push_back(strings({text, "Running", "n/a", "", text, text, text, text, "", "", "",
                                    "", "", text + " => /mnt/" + text, text, text}));
        }
        add_all("info", reply, json::object{{"errors", json::array{}}, {"info", as_json}}, as_yaml,
                rows);
    }
    {
        kv::InfoReply reply;
        // Times rise with the index, as in the snapshot list, so the expected order is again that
        // of texts.
        for (std::size_t i = 0; i < texts.size(); ++i)
            *reply.add_details() =
                test::snapshot_item({.instance = "vm",
                                     .name = texts[i],
                                     .size = texts[i],
                                     .cpus = texts[i],
                                     .created = test::timestamp(static_cast<std::int64_t>(i)),
                                     .parent = texts[i],
                                     .children = {texts[i]},
                                     .comment = texts[i]});

        json::object of_vm;
        json::array yaml_snapshots;
        json::array rows{strings({"Snapshot", "Instance", "CPU(s)", "Disk space", "Memory size",
                                  "Mounts", "Created", "Parent", "Children", "Comment"})};
        for (std::size_t i = 0; i < texts.size(); ++i)
        {
            const auto& text = texts[i];
            // Goes through the replaced singleton, so the expected time has the same UTC form the
            // fixture sets up for the formatters.
            const auto created = kv::FormatUtils::instance().localized_timestamp(
                test::timestamp(static_cast<std::int64_t>(i)));
            // Disk space and memory size were not set in the reply and read as empty texts.
            // Missing mounts are an empty object.
            of_vm[text] = json::object{
                {"size", text},      {"cpu_count", text},           {"disk_space", ""},
                {"memory_size", ""}, {"mounts", json::object{}},    {"created", created},
                {"parent", text},    {"children", strings({text})}, {"comment", text}};
            // Only size, parent and comment turn into null when empty; cpu_count, disk_space and
            // memory_size keep the empty text. Missing mounts are null here, not an empty object.
            yaml_snapshots.push_back(json::object{{text, nullable({{"size", text},
                                                                   {"cpu_count", text},
                                                                   {"disk_space", ""},
                                                                   {"memory_size", ""},
                                                                   {"mounts", nullptr},
                                                                   {"created", created},
                                                                   {"parent", text},
                                                                   {"children", strings({text})},
                                                                   {"comment", text}},
                                                                  {"size", "parent", "comment"})}});
            rows.push_back(strings({text, "vm", text, "", "", "", created, text, text, text}));
        }
        // JSON nests the snapshots in an object under the instance, while YAML has a list under
        // the instance name whose one entry holds the list of snapshots.
        add_all("snapshot-details", reply,
                json::object{{"errors", json::array{}}, {"info", {{"vm", {{"snapshots", of_vm}}}}}},
                json::object{{"errors", json::array{nullptr}},
                             {"vm", json::array{{{"snapshots", yaml_snapshots}}}}},
                rows);
    }
    {
        std::vector<test::Alias> aliases;
        for (const auto& text : texts)
            aliases.push_back({"default", text, text, text, "map"});
        // A second context shows that only the active one is marked and that context names are
        // written with the same care as other texts.
        aliases.push_back({texts[1], "in-another-context", "vm", "ls", "default"});
        const auto dict = test::alias_dict(terminal, "default", aliases);

        json::object of_default, yaml_context;
        json::array default_list,
            rows{strings({"Alias", "Instance", "Command", "Working directory", "Context"})};
        // JSON keys the aliases by name, so their order does not matter here, unlike in the YAML
        // list and the CSV rows built below.
        for (const auto& text : texts)
            of_default[text] =
                json::object{{"instance", text}, {"command", text}, {"working-directory", "map"}};
        for (const auto& text : sorted_texts())
        {
            default_list.push_back(json::object{{"alias", text},
                                                {"command", text},
                                                {"instance", text},
                                                {"working-directory", "map"}});
            // The asterisk marks the active context. It appears only in CSV; the other formats
            // name the active context in a member of its own.
            rows.push_back(strings({text, text, text, "map", "default*"}));
        }
        // Contexts in byte order: "with, comma" after "default".
        rows.push_back(strings({"in-another-context", "vm", "ls", "default", texts[1]}));
        // The key is spelled "active-context" here but "active_context" in YAML, and the contexts
        // sit under "contexts" here but under "aliases" there.
        const json::object as_json{
            {"active-context", "default"},
            {"contexts",
             {{"default", of_default},
              {texts[1],
               {{"in-another-context",
                 {{"instance", "vm"}, {"command", "ls"}, {"working-directory", "default"}}}}}}}};
        const json::object as_yaml{{"active_context", "default"},
                                   {"aliases",
                                    {{"default", default_list},
                                     {texts[1], json::array{{{"alias", "in-another-context"},
                                                             {"command", "ls"},
                                                             {"instance", "vm"},
                                                             {"working-directory", "default"}}}}}}};
        add_all("aliases", dict, as_json, as_yaml, rows);
    }
    {
        kv::VersionReply reply;
        reply.set_version("1.0, \"final\"");
        auto* update = reply.mutable_update_info();
        // This version appears in none of the expected data: the update is shown by title,
        // description and URL only.
        update->set_version("2");
        update->set_title("yes");
        update->set_description("line\nbreak: here");
        update->set_url("C:\\releases");
        // Written without quotes in YAML, this would be read by Python's yaml module as the octal
        // number 493.
        const auto client = std::string{"0755"};
        const json::object document{
            {"kestrovia", client},
            {"kestroviad", reply.version()},
            {"update",
             {{"title", "yes"}, {"description", "line\nbreak: here"}, {"url", "C:\\releases"}}}};
        const json::array rows{
            strings({"Kestrovia", "Kestroviad", "Title", "Description", "URL"}),
            strings({client, reply.version(), "yes", "line\nbreak: here", "C:\\releases"})};
        // Calls add() directly because the version overload of format() needs the client version
        // as a second argument, which add_all() does not pass.
        add("version", "json", kv::formatter_from_name("json")->format(reply, client), document);
        add("version", "yaml", kv::formatter_from_name("yaml")->format(reply, client), document);
        add("version", "csv", kv::formatter_from_name("csv")->format(reply, client), rows);
    }

    // The quotes keep a path with blanks in one piece for the shell. Error output is merged into
    // the pipe so that a Python traceback reaches the report as well.
    const auto command =
        fmt::format("'{}' '{}/tests/client/cli/formatter/parse_outputs.py' '{}' 2>&1",
                    KESTROVIA_PYTHON, KESTROVIA_SOURCE_DIR, dir.path().string());
    // The deleter closes the pipe on an early return. It is not run for a null pointer, so the
    // assertion after it may return at once when popen fails.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe{popen(command.c_str(), "r"), pclose};
    ASSERT_TRUE(pipe);
    std::string report;
    char block[4096];
    // Reads up to the end of the output before closing, so the script can finish writing however
    // long its report is.
    while (const auto count = fread(block, 1, sizeof block, pipe.get()))
        report.append(block, count);
    // Gives up ownership first, otherwise the deleter would close the same pipe a second time. The
    // explicit close is what yields the exit status.
    const auto status = pclose(pipe.release());
    // One run of the script covers all cases, so its report is the place to see which output
    // failed.
    EXPECT_EQ(status, 0) << report;
}
} // namespace
