/*
 * Checks the listing of a host's network interfaces, the adapter descriptions, the subnet texts
 * and the test for a subnet that the host already uses. Two tests build a folder tree in a
 * temporary directory and pass its net folder in, so they need no hardware. The overlap and text
 * tests work on literal values alone. The last test passes neither folder nor addresses, so the
 * same functions read the running system, inside a network namespace with known links.
 */
#include "support/network_namespace.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/host_interfaces.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>

using namespace kestrovia;
using namespace kestrovia::platform;
using testing::ElementsAre;
using testing::IsEmpty;

namespace fs = std::filesystem;

namespace
{
// A sysfs net folder the way the kernel lays it out: interfaces with a type file, hardware ones
// with a device link to their bus device, which links to its driver.
class FakeSysfs
{
public:
    FakeSysfs() { fs::create_directories(net()); }

    fs::path net() const { return dir / "class" / "net"; }

    // Without a bus address the interface gets a type file and nothing else, and a driver given
    // then is ignored. That is how lo, br0 and veth1 become virtual here. A name with a bus
    // address can be added only once, since creating a link that exists throws.
    void add(const std::string& name, int type, const std::string& bus_address = {},
             const std::string& driver = {})
    {
        const auto interface = net() / name;
        fs::create_directories(interface);
        std::ofstream{interface / "type"} << type << "\n";
        if (bus_address.empty())
            return;
        const auto device = dir / "devices" / bus_address;
        fs::create_directories(device);
        if (!driver.empty())
        {
            // Two devices may share a driver: create_directories accepts a folder that is already
            // there.
            fs::create_directories(dir / "drivers" / driver);
            fs::create_directory_symlink(dir / "drivers" / driver, device / "driver");
        }
        fs::create_directory_symlink(device, interface / "device");
    }

    // Call add() for the name first: create_directory makes just the last folder of the path and
    // throws if the parent is missing.
    void make_wireless(const std::string& name) { fs::create_directory(net() / name / "wireless"); }

    void enslave(const std::string& name, const std::string& master)
    {
        fs::create_directory_symlink(net() / master, net() / name / "master");
    }

private:
    test::TempDir dir;
};

in_addr v4(const char* text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address;
}

// Keeps the order of the list and any duplicates; a name that has no address gives an empty
// result.
std::vector<std::string> subnets_of_interface(const std::vector<InterfaceAddress>& addresses,
                                              const std::string& name)
{
    std::vector<std::string> subnets;
    for (const auto& address : addresses)
        if (address.interface == name)
            subnets.push_back(address.subnet);
    return subnets;
}

in6_addr v6(const char* text)
{
    in6_addr address{};
    inet_pton(AF_INET6, text, &address);
    return address;
}
} // namespace

TEST(HostInterfaces, ListsHardwareInterfacesWithTheirSubnets)
{
    FakeSysfs sysfs;
    sysfs.add("eth0", 1, "0000:00:19.0", "e1000e");
    sysfs.add("wlan0", 1, "0000:03:00.0", "iwlwifi");
    sysfs.make_wireless("wlan0");
    sysfs.add("enp2s0", 1, "0000:02:00.0", "r8169"); // a bridge port without addresses
    sysfs.add("usb0", 65534, "1-1:1.0");             // no driver bound, odd link type
    sysfs.add("lo", 772);
    sysfs.add("br0", 1);
    sysfs.add("veth1", 1);
    // Both are ports of br0, but only enp2s0 has a device link, so being a port must not be enough
    // to get veth1 listed.
    sysfs.enslave("enp2s0", "br0");
    sysfs.enslave("veth1", "br0");

    // The entries of eth0 and br0 are interleaved on purpose: the links expected below follow the
    // order of this list.
    const std::vector<InterfaceAddress> addresses = {
        {"lo", AF_INET, "127.0.0.0/8"},  {"eth0", AF_INET, "192.168.1.0/24"},
        {"eth0", AF_INET6, "fe80::/64"}, {"br0", AF_INET, "10.97.0.0/24"},
        {"eth0", AF_INET, "10.0.0.0/8"}, {"br0", AF_INET6, "fd00::/64"},
    };
    const auto interfaces = host_network_interfaces(sysfs.net(), addresses);

    std::vector<std::string> names;
    for (const auto& [name, info] : interfaces)
        names.push_back(name);
    // ElementsAre also checks the order, here by name, and fails on any extra entry such as br0.
    EXPECT_THAT(names, ElementsAre("enp2s0", "eth0", "usb0", "wlan0"));

    const auto& eth0 = interfaces.at("eth0");
    EXPECT_EQ(eth0.id, "eth0");
    EXPECT_EQ(eth0.type, "Ethernet");
    EXPECT_EQ(eth0.description, "e1000e (0000:00:19.0)");
    EXPECT_THAT(eth0.links, ElementsAre("192.168.1.0/24", "fe80::/64", "10.0.0.0/8"));
    EXPECT_FALSE(eth0.needs_authorization);

    // wlan0 has the same link type as eth0, 1, so the number alone cannot tell them apart.
    EXPECT_EQ(interfaces.at("wlan0").type, "WiFi");
    EXPECT_THAT(interfaces.at("wlan0").links, IsEmpty()); // no address, no master
    // The port has no address of its own and reports those of its master, br0.
    EXPECT_THAT(interfaces.at("enp2s0").links, ElementsAre("10.97.0.0/24", "fd00::/64"));
    EXPECT_EQ(interfaces.at("usb0").type, "Unknown");
    EXPECT_EQ(interfaces.at("usb0").description, "1-1:1.0");
}

TEST(HostInterfaces, FindsSubnetsThatOverlapAHostAddress)
{
    const std::vector<InterfaceAddress> addresses = {
        {"lo", AF_INET, "127.0.0.0/8"},
        {"eth0", AF_INET, "10.97.0.0/16"}, // 10.97.3.5/16 as the host lists it
        {"wg0", AF_INET, "172.16.9.1/32"},
        {"p2p", AF_INET, "172.16.8.0/31"},
        {"eth0", AF_INET6, "fe80::/64"},
    };
    struct Case
    {
        std::string subnet;
        bool used;
    };
    const Case cases[] = {
        {"10.97.0.0/24", true},   {"10.0.0.0/8", true},    {"192.168.7.0/24", false},
        {"10.98.0.0/24", false},  {"172.16.9.0/24", true}, {"172.16.9.1/32", true},
        {"172.16.9.2/32", false}, {"172.16.8.1/32", true}, {"172.16.10.0/24", false},
        {"0.0.0.0/0", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(subnet_used_on_host(Subnet{c.subnet}, addresses), c.used) << c.subnet;
    EXPECT_FALSE(subnet_used_on_host(Subnet{"10.97.0.0/24"}, {}));
}

TEST(HostInterfaces, WritesNetworkAddressesWithTheirPrefix)
{
    EXPECT_EQ(ipv4_subnet_text(v4("192.168.1.37"), 24), "192.168.1.0/24");
    // Prefix 0 is an edge case of its own: shifting a 32-bit value by 32 to build the mask would
    // be undefined.
    EXPECT_EQ(ipv4_subnet_text(v4("192.168.1.37"), 0), "0.0.0.0/0");
    EXPECT_EQ(ipv4_subnet_text(v4("192.168.1.37"), 32), "192.168.1.37/32");
    EXPECT_EQ(ipv4_subnet_text(v4("10.97.3.5"), 16), "10.97.0.0/16");
    EXPECT_EQ(ipv6_subnet_text(v6("fe80::1234:5678"), 64), "fe80::/64");
    // The prefix ends inside a byte: 60 is 7 * 8 + 4, so the eighth byte, ff, keeps its upper four
    // bits and becomes f0.
    EXPECT_EQ(ipv6_subnet_text(v6("2001:db8:abcd:12ff::1"), 60), "2001:db8:abcd:12f0::/60");
    EXPECT_EQ(ipv6_subnet_text(v6("2001:db8::1"), 128), "2001:db8::1/128");
    EXPECT_EQ(ipv6_subnet_text(v6("2001:db8::1"), 0), "::/0");

    // EXPECT_THROW would check the type alone; catching the exception lets the message be compared
    // too.
    try
    {
        ipv4_subnet_text(v4("10.0.0.1"), 33);
        ADD_FAILURE() << "a prefix of 33 was accepted";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Given prefix length `33` is larger than `32`!");
    }
    EXPECT_THROW(ipv6_subnet_text(v6("::1"), 129), std::runtime_error);
}

TEST(HostInterfaces, DescribesOnlyAdaptersOfThisHost)
{
    FakeSysfs sysfs;
    sysfs.add("eth0", 1, "virtio0", "virtio_net");
    sysfs.add("br0", 1);
    EXPECT_EQ(adapter_description("eth0", sysfs.net()), "virtio_net (virtio0)");
    // An interface without a device link is described by its own name.
    EXPECT_EQ(adapter_description("br0", sysfs.net()), "br0");

    // Apart from eth1 and the quoted one, these lead to folders that do exist: "../net/eth0" and
    // "eth0/" reach eth0, and "" and "." reach the net folder itself. Checking that the path
    // exists would therefore let them through.
    for (const std::string name : {"eth1", "", ".", "..", "../net/eth0", "eth0/", "a\"b"})
    {
        try
        {
            adapter_description(name, sysfs.net());
            ADD_FAILURE() << "described " << name;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_THAT(e.what(), testing::StartsWith("Could not obtain adapter description from "
                                                      "name \"" +
                                                      name + "\""));
        }
    }
}

// Inside a namespace of the test's own: a link with 10.97.0.1/24 and a /32 address elsewhere.
TEST(HostInterfaces, SeesTheAddressesOfTheHostItRunsOn)
{
    // The checks below run only where this condition is false; otherwise the test hands over the
    // commands that set up the links and returns.
    if (!test::inside_network_namespace())
        return test::rerun_in_network_namespace(
            "ip link add v0 type veth peer name v1\n"
            "ip addr add 10.97.0.1/24 dev v0\nip addr add 10.98.0.5/32 dev v0\n"
            "ip link set v0 up\nip link set v1 up");

    const auto addresses = host_interface_addresses();
    // A superset, because the kernel may give the link an IPv6 address of its own as well.
    EXPECT_THAT(subnets_of_interface(addresses, "v0"),
                testing::IsSupersetOf({"10.97.0.0/24", "10.98.0.5/32"}));
    EXPECT_TRUE(subnet_used_on_host(Subnet{"10.97.0.0/24"}));
    EXPECT_TRUE(subnet_used_on_host(Subnet{"10.0.0.0/8"}));
    EXPECT_TRUE(subnet_used_on_host(Subnet{"10.98.0.0/24"}));
    EXPECT_FALSE(subnet_used_on_host(Subnet{"10.97.1.0/24"}));
    EXPECT_FALSE(subnet_used_on_host(Subnet{"192.168.7.0/24"}));

    // Virtual links are not hardware interfaces.
    EXPECT_THAT(host_network_interfaces(), IsEmpty());
    EXPECT_EQ(adapter_description("v0"), "v0");
}
