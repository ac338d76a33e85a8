/*
 * Feeds tables of good and bad text to the validators for host names, MAC addresses, IPv4
 * addresses and server addresses, and looks up a bridge in a list of host interfaces. Most
 * validators answer with a bool, while validate_server_address returns quietly or throws, so its
 * exact messages are compared. Many cases sit right at a boundary, such as one character too many
 * or a newline at the end, where a pattern that is not anchored to the whole text would accept too
 * much.
 */
#include <kestrovia/utils/validation.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace kestrovia;
using namespace kestrovia::utils;

TEST(Validation, HostNamesMatchAsAWhole)
{
    struct Case
    {
        std::string name;
        bool valid;
    };
    // A valid name starts with a letter, ends with a letter or digit and has hyphens only in
    // between. The newline cases matter because `$` in some regex dialects matches before a line
    // break, which would let "a\n" through.
    const Case cases[] = {
        {"a", true},      {"a1", true},    {"a-b", true},  {"primary", true},
        {"Ab-9-c", true}, {"1a", false},   {"-a", false},  {"a-", false},
        {"", false},      {"a_b", false},  {"a.b", false}, {"a b", false},
        {"a\n", false},   {"a\nb", false}, {"ab/", false}, {"../x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(valid_hostname(c.name), c.valid) << '"' << c.name << '"';
    // The explicit length keeps the null byte and what follows it. Without it the string would end
    // at "abc", which is valid.
    EXPECT_FALSE(valid_hostname(std::string{"abc\0def", 7}));
}

// A name is one label of a host name: 63 characters at most. The pattern alone still holds for
// the longer names of instances made before names were bounded, and a name far too long is
// refused without being matched (the matcher recurses once per character).
TEST(Validation, HostNamesAreOneLabelLong)
{
    const std::string longest(63, 'a');
    EXPECT_TRUE(valid_hostname(longest));
    // 1 + 61 + 1 = 63 characters, so the length is just allowed, and hyphens may follow one
    // another.
    EXPECT_TRUE(valid_hostname("a" + std::string(61, '-') + "z"));
    EXPECT_FALSE(valid_hostname(longest + "a"));
    EXPECT_FALSE(valid_hostname(std::string(300, 'a')));
    EXPECT_FALSE(valid_hostname(std::string(1 << 20, 'a')));

    // The pattern function sets no bound on length: the same 64 characters that valid_hostname
    // refuses above are accepted here, and so are 1,048,576.
    EXPECT_TRUE(matches_hostname_pattern(longest + "a"));
    EXPECT_TRUE(matches_hostname_pattern(std::string(1 << 20, 'a')));
    for (const auto* name : {"", "1a", "a-", "a_b", "../x"})
        EXPECT_FALSE(matches_hostname_pattern(name)) << name;
}

TEST(Validation, MacAddressesMatchAsAWhole)
{
    struct Case
    {
        std::string text;
        bool valid;
    };
    // Six pairs of hex digits in either case, separated by colons. The last case holds two good
    // addresses on two lines, which would pass if the anchors matched at each line.
    const Case cases[] = {
        {"52:54:00:AB:cd:01", true},    {"00:00:00:00:00:00", true},
        {"52-54-00-AB-cd-01", false},   {"52:54:00:AB:cd", false},
        {"52:54:00:AB:cd:01\n", false}, {"52:54:00:AB:cd:01:02", false},
        {" 52:54:00:AB:cd:01", false},  {"52:54:00:AB:cd:0g", false},
        {"52:54:00:AB:cd:012", false},  {"", false},
        {"x52:54:00:AB:cd:01", false},  {"52:54:00:AB:cd:01\n52:54:00:AB:cd:02", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(valid_mac_address(c.text), c.valid) << '"' << c.text << '"';
}

TEST(Validation, DigitsAndIpv4)
{
    // Empty text holds no character that is not a digit. The server address check relies on the
    // same reading when it accepts "host::x".
    EXPECT_TRUE(is_all_digits(""));
    EXPECT_TRUE(is_all_digits("0123456789"));
    EXPECT_FALSE(is_all_digits("12a"));
    EXPECT_FALSE(is_all_digits(" 1"));

    EXPECT_TRUE(is_valid_ipv4("10.0.0.1"));
    // Characters after the fourth number do not change the answer, so a true result does not mean
    // that the text is an address and nothing more.
    EXPECT_TRUE(is_valid_ipv4("10.0.0.1x"));
    EXPECT_FALSE(is_valid_ipv4("10.0.0"));
    EXPECT_FALSE(is_valid_ipv4("256.1.1.1"));
}

TEST(Validation, ServerAddressesWithAndWithoutPort)
{
    struct Case
    {
        std::string address, error; // empty error: valid
    };
    // The port is the text between the first and second colon: "host:1:2" passes on its 1, and the
    // x in "host::x" is not looked at. After "unix:" comes a socket file instead, which may
    // contain spaces but no comma.
    const Case cases[] = {
        {"localhost:50051", ""},
        {"unix:/run/daemon.sock", ""},
        {"host:1:2", ""},
        {"host::x", ""}, // an empty port is all digits
        {"unix:", "missing socket file in address 'unix:'"},
        {"unix:/tmp/a b,c/daemon.sock",
         "comma in socket file of address 'unix:/tmp/a b,c/daemon.sock'"},
        {"unix:/tmp/a b/daemon.sock", ""},
        {"", "empty server address"},
        {"localhost", "missing port number in address 'localhost'"},
        {"unix", "missing socket file in address 'unix'"},
        {"localhost:", "missing port number in address 'localhost:'"},
        {"localhost:5o51", "invalid port number in address 'localhost:5o51'"},
        {"localhost: 1", "invalid port number in address 'localhost: 1'"},
    };
    for (const auto& c : cases)
    {
        try
        {
            validate_server_address(c.address);
            // Reached only if nothing was thrown, so a case that expects an error fails here when
            // its address is accepted.
            EXPECT_EQ(c.error, "") << c.address;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string{e.what()}, c.error) << c.address;
        }
    }
}

TEST(Validation, FindsTheFirstBridgeOfTheTypeLinkingTheNetwork)
{
    // The entries rule each other out one by one: sw-wifi has the type but links another network,
    // not-a-switch links eth0 but has the wrong type, and sw-a and sw-b both fit, so the order of
    // the list decides.
    const std::vector<HostInterfaceInfo> networks = {
        {"eth0", "Ethernet", "wired", {"10.0.0.0/24"}, false},
        {"sw-wifi", "switch", "", {"wlan0"}, false},
        {"not-a-switch", "Ethernet", "", {"eth0"}, false},
        {"sw-a", "switch", "first", {"eth1", "eth0"}, false},
        {"sw-b", "switch", "second", {"eth0"}, false},
    };
    const auto found = find_bridge_with(networks, "eth0", "switch");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "sw-a");
    EXPECT_EQ(found->description, "first");
    // Names and types must match in full and in case: "eth" is only the start of a linked name,
    // and "Switch" differs from "switch" by a capital.
    EXPECT_FALSE(find_bridge_with(networks, "eth", "switch"));
    EXPECT_FALSE(find_bridge_with(networks, "eth0", "Switch"));
    EXPECT_FALSE(find_bridge_with({}, "eth0", "switch"));
}
