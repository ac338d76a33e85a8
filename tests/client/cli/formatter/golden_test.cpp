// Every formatter over every reply kind, compared byte for byte with the outputs kept in
// golden/. Set KESTROVIA_UPDATE_GOLDEN=1 to write the files anew (then read the diff).
#include "scenarios.h"

#include <kestrovia/client/cli/formatter/formatter.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kv = kestrovia;
namespace test = kestrovia::test;
namespace fs = std::filesystem;

namespace
{
// Lies under the source tree and not the build directory, so files written anew show up as changes
// to the sources.
const fs::path golden_dir = fs::path{KESTROVIA_SOURCE_DIR} / "tests/client/cli/formatter/golden";

std::string read_file(const fs::path& path)
{
    // Binary mode keeps line ends as they are stored, which the byte for byte comparison needs.
    std::ifstream file{path, std::ios::binary};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// One section per scenario; an output without a final line feed is marked, so that the
// difference from one with it shows.
template <typename Reply, typename Format>
std::string sections(const test::Scenarios<Reply>& scenarios, Format format)
{
    std::string text;
    for (const auto& [name, reply] : scenarios)
    {
        // An output "a" gives "=== name ===", then "a", then the marker line. An empty output
        // gives the heading and the marker alone, without a blank line between them.
        const auto output = format(reply);
        text += "=== " + name + " ===\n" + output;
        if (!output.empty() && output.back() != '\n')
            text += "\n";
        if (output.empty() || output.back() != '\n')
            text += "(no line feed at the end)\n";
    }
    return text;
}

// The parameter is a format name. It picks the formatter and also serves as the extension of the
// golden file.
class GoldenOutput : public testing::TestWithParam<std::string>
{
protected:
    void expect_golden(const std::string& kind, const std::string& text)
    {
        // For the kind "zones" and the parameter "csv" this is golden/zones.csv.
        const auto path = golden_dir / (kind + "." + GetParam());
        // Only the presence of the variable counts, so a value of 0 also rewrites the files. The
        // test then returns without comparing anything.
        if (std::getenv("KESTROVIA_UPDATE_GOLDEN"))
        {
            fs::create_directories(golden_dir);
            std::ofstream{path, std::ios::binary} << text;
            return;
        }
        // Tells a missing file from an empty one, since read_file() gives an empty text for both.
        ASSERT_TRUE(fs::exists(path)) << path.string();
        EXPECT_EQ(text, read_file(path)) << "golden file: " << path.string();
    }

    // The pointer is dereferenced unchecked, so each name in the instantiation below must be one
    // the registry knows.
    const kv::Formatter& formatter = *kv::formatter_from_name(GetParam());
    test::PrimaryName primary{"primary"};
    test::UtcTimes times;
    test::NullTerminal terminal;
};

TEST_P(GoldenOutput, Zones)
{
    expect_golden("zones", sections(test::zones_scenarios(),
                                    [&](const auto& reply) { return formatter.format(reply); }));
}

TEST_P(GoldenOutput, Aliases)
{
    expect_golden("aliases",
                  sections(test::alias_scenarios(terminal),
                           [&](const kv::AliasDict& dict) { return formatter.format(dict); }));
}

TEST_P(GoldenOutput, Version)
{
    // The client version is a fixed text, so the golden files do not change with the version being
    // built.
    expect_golden("version", sections(test::version_scenarios(), [&](const auto& reply)
                                      { return formatter.format(reply, "1.4.3"); }));
}

TEST_P(GoldenOutput, Find)
{
    expect_golden("find", sections(test::find_scenarios(),
                                   [&](const auto& reply) { return formatter.format(reply); }));
}

TEST_P(GoldenOutput, Networks)
{
    expect_golden("networks", sections(test::network_scenarios(),
                                       [&](const auto& reply) { return formatter.format(reply); }));
}

TEST_P(GoldenOutput, List)
{
    expect_golden("list", sections(test::list_scenarios(),
                                   [&](const auto& reply) { return formatter.format(reply); }));
}

TEST_P(GoldenOutput, Info)
{
    expect_golden("info", sections(test::info_scenarios(),
                                   [&](const auto& reply) { return formatter.format(reply); }));
}

// Seven tests over four formats make 28 golden files. The format name ends each test name, as in
// EveryFormat/GoldenOutput.Zones/csv, so one format can be filtered.
INSTANTIATE_TEST_SUITE_P(EveryFormat, GoldenOutput, testing::Values("table", "json", "csv", "yaml"),
                         [](const auto& info) { return info.param; });
} // namespace
