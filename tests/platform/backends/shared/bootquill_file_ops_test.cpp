#include "support/file_text.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/backends/shared/bootquill_file_ops.h>
#include <kestrovia/platform/backends/shared/bootquill_iso.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kv = kestrovia;
using namespace testing;

namespace
{
const std::string default_mac = "52:54:00:00:00:01";
const kv::NetworkInterface auto_interface{"br0", "52:54:00:00:00:02", true};
const kv::NetworkInterface manual_interface{"br1", "52:54:00:00:00:03", false};

const std::string vendor_data = "#bootquill-config\nusers:\n  - default\n";
const std::string user_data = "#bootquill-config\nruncmd:\n  - [touch, /x]\n";

struct BootquillFileOps : Test
{
    // A seed as the factory writes it for "vm1", with the given instance id and, unless empty, a
    // network configuration.
    void write_seed(const std::string& instance_id, const std::string& network_config = {})
    {
        kv::BootquillIso iso;
        iso.add_file("meta-data", "#bootquill-config\ninstance-id: " + instance_id +
                                      "\nlocal-hostname: vm1\ncloud-name: kestrovia\n");
        iso.add_file("vendor-data", vendor_data);
        iso.add_file("user-data", user_data);
        if (!network_config.empty())
            iso.add_file("network-config", network_config);
        iso.save(seed);
    }

    kv::BootquillIso read_seed() const
    {
        kv::BootquillIso iso;
        iso.load(seed);
        return iso;
    }

    YAML::Node document(const std::string& name) const { return YAML::Load(read_seed().at(name)); }

    std::vector<std::string> file_names() const
    {
        std::vector<std::string> names;
        const auto iso = read_seed();
        for (const auto& [name, content] : iso.files())
            names.push_back(name);
        return names;
    }

    std::string instance_id() const { return ops.read_instance_id(seed); }

    std::string seed_bytes() const { return kv::test::read_text(seed); }

    kv::test::TempDir dir;
    const std::filesystem::path seed = dir / "bootquill-config.iso";
    const kv::BootquillFileOps& ops = kv::BootquillFileOps::instance();
};

const std::vector<std::string> four_files{"meta-data", "vendor-data", "user-data",
                                          "network-config"};
} // namespace

TEST_F(BootquillFileOps, rewriteSetsTheIdOrExtendsItAndBuildsTheNetworkAnew)
{
    write_seed("vm1", "#bootquill-config\nversion: 2\nethernets:\n  hand-made: {}\n");

    ops.rewrite_network_and_instance_id(default_mac, {auto_interface}, "", seed);
    EXPECT_EQ(instance_id(), "vm1_e");
    ops.rewrite_network_and_instance_id(default_mac, {auto_interface}, "", seed);
    EXPECT_EQ(instance_id(), "vm1_e_e");
    ops.rewrite_network_and_instance_id(default_mac, {}, "vm1", seed);
    EXPECT_EQ(instance_id(), "vm1");

    const auto network = document("network-config");
    EXPECT_FALSE(network["ethernets"]["hand-made"]);
    EXPECT_FALSE(network["ethernets"]["eth1"]);
    EXPECT_EQ(network["ethernets"]["eth0"]["match"]["macaddress"].as<std::string>(), default_mac);
    EXPECT_EQ(document("meta-data")["local-hostname"].as<std::string>(), "vm1");
    EXPECT_EQ(read_seed().at("vendor-data"), vendor_data);
    EXPECT_EQ(read_seed().at("user-data"), user_data);
}

TEST_F(BootquillFileOps, editsOfASeedWithoutNetworkConfigAddItLast)
{
    using Edit = void (*)(const kv::BootquillFileOps&, const std::filesystem::path&);
    const Edit edits[] = {
        [](const auto& ops, const auto& seed)
        { ops.rewrite_network_and_instance_id(default_mac, {auto_interface}, "", seed); },
        [](const auto& ops, const auto& seed)
        { ops.add_interface(default_mac, auto_interface, seed); },
        [](const auto& ops, const auto& seed)
        { ops.adapt_for_clone(default_mac, {auto_interface}, "vm2", seed); },
    };
    for (const auto edit : edits)
    {
        write_seed("vm1");
        edit(ops, seed);
        EXPECT_EQ(file_names(), four_files);
        const auto network = document("network-config");
        EXPECT_EQ(network["version"].as<std::string>(), "2");
        EXPECT_EQ(network["ethernets"]["eth1"]["match"]["macaddress"].as<std::string>(),
                  auto_interface.mac_address);
    }
}

TEST_F(BootquillFileOps, adaptForCloneRenamesTheGuestAndKeepsOtherNetworkKeys)
{
    write_seed("vm1_e", "#bootquill-config\nversion: 2\nrenderer: networkd\n");

    ops.adapt_for_clone("52:54:00:00:00:09", {manual_interface, auto_interface}, "vm1-clone1",
                        seed);

    const auto meta = document("meta-data");
    EXPECT_EQ(meta["instance-id"].as<std::string>(), "vm1-clone1_e");
    EXPECT_EQ(meta["local-hostname"].as<std::string>(), "vm1-clone1");
    EXPECT_EQ(meta["cloud-name"].as<std::string>(), "kestrovia");

    const auto network = document("network-config");
    EXPECT_EQ(network["renderer"].as<std::string>(), "networkd");
    EXPECT_EQ(network["ethernets"]["eth0"]["match"]["macaddress"].as<std::string>(),
              "52:54:00:00:00:09");
    EXPECT_EQ(network["ethernets"]["eth1"]["match"]["macaddress"].as<std::string>(),
              auto_interface.mac_address);
    EXPECT_FALSE(network["ethernets"]["eth2"]);
    EXPECT_EQ(file_names(), four_files);
}

TEST_F(BootquillFileOps, addInterfaceTakesTheNextFreeEntryAndAlwaysExtendsTheId)
{
    write_seed("vm1", "#bootquill-config\nversion: 2\nethernets:\n  eth0:\n    match:\n"
                      "      macaddress: 52:54:00:00:00:01\n");

    ops.add_interface(default_mac, auto_interface, seed);
    ops.add_interface(default_mac, {"br2", "52:54:00:00:00:04", true}, seed);
    const auto after_two = read_seed().at("network-config");
    ops.add_interface(default_mac, manual_interface, seed);

    const auto network = document("network-config");
    EXPECT_EQ(network["ethernets"]["eth1"]["match"]["macaddress"].as<std::string>(),
              auto_interface.mac_address);
    EXPECT_EQ(network["ethernets"]["eth2"]["match"]["macaddress"].as<std::string>(),
              "52:54:00:00:00:04");
    EXPECT_EQ(network["ethernets"]["eth2"]["dhcp4-overrides"]["route-metric"].as<int>(), 200);
    EXPECT_EQ(read_seed().at("network-config"), after_two);
    EXPECT_EQ(instance_id(), "vm1_e_e_e");
}

TEST_F(BootquillFileOps, readInstanceIdReadsTheScalarAndRefusesWhatIsNone)
{
    write_seed("vm1_e");
    EXPECT_EQ(instance_id(), "vm1_e");

    write_seed("null");
    EXPECT_EQ(instance_id(), "null");
    write_seed("~");
    EXPECT_EQ(instance_id(), "null");

    write_seed("[a, b]");
    EXPECT_THROW(instance_id(), YAML::BadConversion);

    kv::BootquillIso without_key;
    without_key.add_file("meta-data", "#bootquill-config\nlocal-hostname: vm1\n");
    without_key.save(seed);
    EXPECT_THROW(instance_id(), YAML::InvalidNode);
}

TEST_F(BootquillFileOps, aSeedWithoutMetaDataFailsEveryEditAndStaysAsItWas)
{
    kv::BootquillIso iso;
    iso.add_file("user-data", user_data);
    iso.save(seed);
    const auto before = seed_bytes();

    const std::string error =
        "Did not find the target file meta-data in the BootquillIso instance.";
    EXPECT_THAT([&] { ops.rewrite_network_and_instance_id(default_mac, {}, "id", seed); },
                ThrowsMessage<std::runtime_error>(error));
    EXPECT_THAT([&] { ops.adapt_for_clone(default_mac, {}, "vm2", seed); },
                ThrowsMessage<std::runtime_error>(error));
    EXPECT_THAT([&] { ops.add_interface(default_mac, auto_interface, seed); },
                ThrowsMessage<std::runtime_error>(error));
    EXPECT_THAT([&] { instance_id(); }, ThrowsMessage<std::runtime_error>(error));
    EXPECT_EQ(seed_bytes(), before);
}
