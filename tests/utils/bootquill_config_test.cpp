/*
 * Pins the YAML text that configures a guest: the meta-data, the network-config and the emitter
 * beneath both. Tests build a YAML::Node with the library's functions, emit it and often compare
 * the whole text, so key order, quoting and the last line feed count as behaviour. Existing
 * documents are passed in as text, which lets one test feed emitted output into the next update.
 * The last test gives the files to Python's YAML reader, as an independent judge of the quoting.
 */
#include "support/temp_dir.h"

#include <kestrovia/utils/bootquill_config.h>
#include <kestrovia/utils/yaml_node_utils.h>

#include <QProcess>
#include <QStringList>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace kv = kestrovia;
using kv::utils::emit_bootquill_config;
using kv::utils::emit_yaml;
using kv::utils::text_node;
using namespace testing;

namespace
{
// All digits on purpose: without quotes a YAML 1.1 reader may take it for a base-60 number. The
// golden text for eth0 below spells it out again, so the two must change together.
const std::string default_mac = "52:54:00:12:34:56";

// Without `existing` the document is made afresh; with it, the name is worked into that text.
// Either way the result starts with the header line.
std::string meta_data_text(const std::string& name, const std::string& existing = "")
{
    return emit_bootquill_config(kv::make_bootquill_meta_config(name, existing));
}
} // namespace

TEST(BootquillMetaData, freshDocumentHoldsTheNameThreeTimes)
{
    EXPECT_EQ(meta_data_text("foo"), "#bootquill-config\n"
                                     "instance-id: foo\n"
                                     "local-hostname: foo\n"
                                     "cloud-name: kestrovia\n");
}

// What follows the old host name in the id survives: with foo as the old name, foo_e loses its
// first three characters and becomes bar_e. Suffixes from earlier id changes thus outlive a
// rename. The second and third cases also show that a missing cloud-name is added at the end.
TEST(BootquillMetaData, renamingReplacesTheOldNameAtTheStartOfTheId)
{
    struct Case
    {
        // `expected` leaves out the header line, which the loop puts in front.
        std::string existing, new_name, expected;
    };
    const Case cases[] = {
        {"instance-id: foo_e\nlocal-hostname: foo\ncloud-name: kestrovia\n", "bar",
         "instance-id: bar_e\nlocal-hostname: bar\ncloud-name: kestrovia\n"},
        {"instance-id: vm1_e_e\nlocal-hostname: vm1\n", "vm1-clone1",
         "instance-id: vm1-clone1_e_e\nlocal-hostname: vm1-clone1\ncloud-name: kestrovia\n"},
        // An id shorter than the old host name is replaced whole.
        {"instance-id: ab\nlocal-hostname: abcdef\n", "x",
         "instance-id: x\nlocal-hostname: x\ncloud-name: kestrovia\n"},
        // Keys stay where they stand; other keys stay as they are.
        {"cloud-name: other\nzone: 1\nlocal-hostname: old\ninstance-id: old\n", "new",
         "cloud-name: kestrovia\nzone: 1\nlocal-hostname: new\ninstance-id: new\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(meta_data_text(c.new_name, c.existing), "#bootquill-config\n" + c.expected)
            << c.existing;

    // A rename needs both the old id and the old host name, so a document that lacks either one is
    // refused, as is text that does not parse. YAML::Exception is the base of yaml-cpp's own
    // errors.
    EXPECT_THROW(kv::make_bootquill_meta_config("x", "instance-id: a\n"), YAML::Exception);
    EXPECT_THROW(kv::make_bootquill_meta_config("x", "local-hostname: a\n"), YAML::Exception);
    EXPECT_THROW(kv::make_bootquill_meta_config("x", "[unclosed"), YAML::Exception);
}

TEST(BootquillMetaData, anEmptyNewIdAppendsASuffix)
{
    const std::string existing = "instance-id: foo\nlocal-hostname: foo\ncloud-name: kestrovia\n";
    // emit_yaml writes no header line, unlike emit_bootquill_config, so the expected texts here
    // begin with the first key.
    const auto once = emit_yaml(kv::update_bootquill_instance_id(existing, ""));
    EXPECT_EQ(once, "instance-id: foo_e\nlocal-hostname: foo\ncloud-name: kestrovia\n");
    // Feeding the result back in adds a second suffix, so each call gives an id different from the
    // one before.
    EXPECT_EQ(emit_yaml(kv::update_bootquill_instance_id(once, "")),
              "instance-id: foo_e_e\nlocal-hostname: foo\ncloud-name: kestrovia\n");
    // A given id replaces the old one whole, suffix included: foo_e becomes vm9, not vm9_e. The
    // host name is left alone.
    EXPECT_EQ(emit_yaml(kv::update_bootquill_instance_id(once, "vm9")),
              "instance-id: vm9\nlocal-hostname: foo\ncloud-name: kestrovia\n");
    // A null id is taken as the text "null" and gets the suffix like any other; a missing key,
    // below, throws.
    EXPECT_EQ(emit_yaml(kv::update_bootquill_instance_id("instance-id: ~\n", "")),
              "instance-id: null_e\n");

    EXPECT_THROW(kv::update_bootquill_instance_id("local-hostname: foo\n", ""), YAML::Exception);
}

TEST(BootquillNetworkConfig, matchesTheGoldenDocuments)
{
    const std::string eth0 = "  eth0:\n"
                             "    match:\n"
                             "      macaddress: \"52:54:00:12:34:56\"\n"
                             "    dhcp4: true\n"
                             "    dhcp-identifier: mac\n"
                             "    set-name: eth0\n";
    // Extra adapters differ from eth0 by a route metric of 200 and by being optional. The index
    // fills both the entry's key and set-name, which have to agree.
    const auto extra = [](int index, const std::string& mac)
    {
        return fmt::format("  eth{0}:\n"
                           "    match:\n"
                           "      macaddress: \"{1}\"\n"
                           "    dhcp4: true\n"
                           "    dhcp-identifier: mac\n"
                           "    dhcp4-overrides:\n"
                           "      route-metric: 200\n"
                           "    optional: true\n"
                           "    set-name: eth{0}\n",
                           index, mac);
    };
    struct Case
    {
        std::string what;
        std::vector<kv::NetworkInterface> interfaces;
        std::string expected_ethernets;
    };
    // The last member of an interface tells whether the guest configures it. Manual ones are left
    // out and use up no number: of a, b and c, a becomes eth1 and c becomes eth2.
    const Case cases[] = {
        {"no extra interfaces", {}, eth0},
        {"automatic, manual, automatic",
         {{"a", "52:54:00:00:00:0a", true},
          {"b", "52:54:00:00:00:0b", false},
          {"c", "52:54:00:00:00:0c", true}},
         eth0 + extra(1, "52:54:00:00:00:0a") + extra(2, "52:54:00:00:00:0c")},
        {"manual only", {{"b", "52:54:00:00:00:0b", false}}, eth0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            emit_bootquill_config(kv::make_bootquill_network_config(default_mac, c.interfaces, "")),
            "#bootquill-config\nversion: 2\nethernets:\n" + c.expected_ethernets)
            << c.what;
}

TEST(BootquillNetworkConfig, rebuildingKeepsEntriesItDoesNotSet)
{
    // eth0 has an outdated address, and eth7 and renderer are entries that the builder does not
    // set itself; the checks below look at one of each kind.
    const std::string existing = "version: 2\n"
                                 "ethernets:\n"
                                 "  eth0:\n"
                                 "    match:\n"
                                 "      macaddress: \"52:54:00:99:99:99\"\n"
                                 "  eth7:\n"
                                 "    dhcp4: false\n"
                                 "renderer: networkd\n";
    const auto document = kv::make_bootquill_network_config(
        default_mac, {{"a", "52:54:00:00:00:0a", true}}, existing);
    // Only the address passed in counts; the 99:99:99 one from the old document is gone.
    EXPECT_EQ(document["ethernets"]["eth0"]["match"]["macaddress"].as<std::string>(), default_mac);
    EXPECT_EQ(document["ethernets"]["eth7"]["dhcp4"].as<std::string>(), "false");
    EXPECT_EQ(document["ethernets"]["eth1"]["set-name"].as<std::string>(), "eth1");
    EXPECT_EQ(document["renderer"].as<std::string>(), "networkd");

    // A plain text under ethernets cannot take an eth0 entry, so the call throws instead of
    // overwriting it.
    EXPECT_THROW(kv::make_bootquill_network_config(default_mac, {}, "ethernets: eth0\n"),
                 YAML::Exception);
}

TEST(BootquillNetworkConfig, anAddedInterfaceTakesTheFirstFreeName)
{
    const auto config_with = [](const std::vector<kv::NetworkInterface>& interfaces)
    { return emit_yaml(kv::make_bootquill_network_config(default_mac, interfaces, "")); };
    const kv::NetworkInterface added{"new", "52:54:00:00:00:ff", true};

    // eth0 and eth1 are taken here, so the new adapter must become eth2.
    const auto eth0_eth1 = config_with({{"a", "52:54:00:00:00:0a", true}});
    auto document = kv::add_extra_interface_to_network_config(default_mac, added, eth0_eth1);
    EXPECT_EQ(document["ethernets"]["eth2"]["match"]["macaddress"].as<std::string>(),
              added.mac_address);
    EXPECT_EQ(document["ethernets"]["eth2"]["dhcp4-overrides"]["route-metric"].as<int>(), 200);

    // eth1 removed by hand: the gap is filled first.
    auto gap = YAML::Load(
        config_with({{"a", "52:54:00:00:00:0a", true}, {"b", "52:54:00:00:00:0b", true}}));
    gap["ethernets"].remove("eth1");
    // The edited node is emitted first, because the function takes text. With eth0 and eth2 left,
    // eth1 is free; eth2 must keep its address, since renumbering would rename an adapter the
    // guest already has.
    document = kv::add_extra_interface_to_network_config(default_mac, added, emit_yaml(gap));
    EXPECT_EQ(document["ethernets"]["eth1"]["match"]["macaddress"].as<std::string>(),
              added.mac_address);
    EXPECT_EQ(document["ethernets"]["eth2"]["match"]["macaddress"].as<std::string>(),
              "52:54:00:00:00:0b");

    // A fresh document when there was none; one the guest does not configure changes nothing.
    EXPECT_EQ(emit_yaml(kv::add_extra_interface_to_network_config(default_mac, added, "")),
              config_with({added}));
    // Comparing with the input text shows that a manual interface causes no reordering or
    // requoting either.
    const kv::NetworkInterface manual{"m", "52:54:00:00:00:0d", false};
    EXPECT_EQ(emit_yaml(kv::add_extra_interface_to_network_config(default_mac, manual, eth0_eth1)),
              eth0_eth1);
    // With no document to start from, a manual interface yields a null node, not a document with
    // eth0 alone.
    EXPECT_EQ(emit_yaml(kv::add_extra_interface_to_network_config(default_mac, manual, "")), "~\n");
}

TEST(EmitYaml, quotesWhatWouldNotReadBackAsItsText)
{
    struct Case
    {
        // Either a plain node, whose text may be meant as a boolean or number, or one from
        // text_node, which must read back as text. That is why "true" stays bare in the first
        // group while "True" is quoted in the second.
        YAML::Node node;
        std::string written;
    };
    // Digits with a leading zero are octal in YAML 1.1, where 0755 would read as 493. A lone 0 has
    // one reading and 007a is no number, so both stay plain.
    const Case cases[] = {
        // Any node: colons and zero-led digits are quoted, the rest is plain.
        {YAML::Node{"52:54:00:12:34:56"}, "\"52:54:00:12:34:56\""},
        {YAML::Node{"a:b"}, "\"a:b\""},
        {YAML::Node{"0755"}, "\"0755\""},
        {YAML::Node{"0"}, "0"},
        {YAML::Node{"10"}, "10"},
        {YAML::Node{"007a"}, "007a"},
        {YAML::Node{"true"}, "true"},
        {YAML::Node{"mac"}, "mac"},
        {YAML::Node{200}, "200"},
        {YAML::Node{}, "~"},
        // Text nodes are quoted where YAML 1.1 would read something else.
        {text_node("yes"), "\"yes\""},
        {text_node("off"), "\"off\""},
        {text_node("N"), "\"N\""},
        {text_node("True"), "\"True\""},
        {text_node("null"), "\"null\""},
        {text_node("~"), "\"~\""},
        {text_node(""), "\"\""},
        {text_node("10"), "\"10\""},
        {text_node("-1"), "\"-1\""},
        {text_node("1_000"), "\"1_000\""},
        {text_node("0x1F"), "\"0x1F\""},
        {text_node("0o17"), "\"0o17\""},
        {text_node("1e3"), "\"1e3\""},
        {text_node("1.5"), "\"1.5\""},
        {text_node(".inf"), "\".inf\""},
        {text_node(".NaN"), "\".NaN\""},
        {text_node("2024-01-02"), "\"2024-01-02\""},
        {text_node("<<"), "\"<<\""},
        {text_node("mac"), "mac"},
        {text_node("yes-please"), "yes-please"},
        {text_node("node1"), "node1"},
        {text_node("007a"), "007a"},
        {text_node("say \"hi\""), "say \"hi\""},
    };
    for (const auto& c : cases)
    {
        YAML::Node document;
        // As a map value the scalar is written in the place where a colon or a special word could
        // change its meaning.
        document["k"] = c.node;
        EXPECT_EQ(emit_yaml(document), "k: " + c.written + "\n") << c.written;
    }
    EXPECT_EQ(emit_yaml(YAML::Node{}), "~\n");
}

TEST(EmitYaml, keepsWhatALoadedDocumentMeant)
{
    // The pairs "1" and 1, and "off" and off, differ only in their quotes, so the emitter has to
    // carry over whether the source was quoted. Single quotes may come back as double ones, which
    // mean the same here.
    const std::string text = "name: \"off\"\n"
                             "enabled: off\n"
                             "mode: '0644'\n"
                             "list:\n"
                             "  - \"1\"\n"
                             "  - 1\n"
                             "empty: ~\n";
    EXPECT_EQ(emit_yaml(YAML::Load(text)), "name: \"off\"\n"
                                           "enabled: off\n"
                                           "mode: \"0644\"\n"
                                           "list:\n"
                                           "  - \"1\"\n"
                                           "  - 1\n"
                                           "empty: ~\n");
}

TEST(EmitYaml, everyTextEndsWithOneLineFeed)
{
    // Covers a map, a flow list, a bare scalar and a value that itself ends in a line feed, which
    // must not become a blank line at the end.
    for (const auto& text :
         {meta_data_text("foo"), emit_yaml(YAML::Load("a: [1, 2]")), emit_yaml(YAML::Node{"x"}),
          emit_yaml(YAML::Load("a: \"l1\\nl2\\n\""))})
    {
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n') << text;
        // Needs at least two characters; the shortest text here, "x" with its line feed, has
        // exactly two.
        EXPECT_NE(text[text.size() - 2], '\n') << text;
    }
}

// The guest's agent reads the documents as YAML 1.1: an instance whose name is a boolean, null or
// number word must still arrive as its name.
TEST(EmitYaml, aYaml11ReaderGetsTheNamesAsTexts)
{
    // Must outlive the Python process, because its destructor deletes the files.
    const kv::test::TempDir dir;
    const std::vector<std::string> names{"yes", "off", "on", "n", "null", "1e3", "0x10", "foo"};
    // Each temporary stream closes at the end of its statement, so the files are complete before
    // Python opens them.
    for (std::size_t i = 0; i < names.size(); ++i)
        std::ofstream{dir / std::to_string(i)} << meta_data_text(names[i]);

    const auto script = R"(
import sys, yaml
for path in sys.argv[1:]:
    document = yaml.safe_load(open(path))
    print(repr(document["instance-id"]), repr(document["local-hostname"]))
)";
    // After -c and the script, the remaining arguments are sys.argv[1:], so the output has one
    // line per file in the order of `names`.
    QStringList arguments{"-c", script};
    for (std::size_t i = 0; i < names.size(); ++i)
        arguments << QString::fromStdString((dir / std::to_string(i)).string());
    QProcess python;
    python.start("python3", arguments);
    // Also fails when python3 cannot be started. A missing yaml module shows up in the next check
    // instead, as a non-zero exit code with the traceback in the message.
    ASSERT_TRUE(python.waitForFinished(60000));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();

    // repr puts quotes around texts, so a misread name stands out: yes would print as True, null
    // as None and 0x10 as 16.
    std::string expected;
    for (const auto& name : names)
        expected += fmt::format("'{0}' '{0}'\n", name);
    EXPECT_EQ(python.readAllStandardOutput().toStdString(), expected);
}
