// The replies that every formatter is shown in the golden outputs: for each reply kind none, one
// and several entries, entries with snapshots, long names and names beyond ASCII. The primary
// instance is "primary".
#pragma once

#include "reply_builders.h"

#include <string>
#include <utility>
#include <vector>

namespace kestrovia::test
{
template <typename Reply>
using Scenarios = std::vector<std::pair<std::string, Reply>>;

constexpr auto long_name = "a-long-instance-name-of-30-byt"; // 30 bytes
constexpr auto accented_name = "café-über";                  // 11 bytes, 9 characters
constexpr auto cjk_name = "日本語";                          // 9 bytes, 3 wide characters

inline Scenarios<ZonesReply> zones_scenarios()
{
    auto reply = [](std::initializer_list<Zone> entries)
    { return with_entries(&ZonesReply::add_zones, entries); };
    return {
        {"no zone", reply({})},
        {"one zone", reply({zone("zone1", true, "10.97.1.0/24")})},
        {"several zones in the daemon's order",
         reply({zone("zone3", true, "10.97.3.0/24"), zone("zone1", false, "10.97.1.0/24"),
                zone("zone2", true, "")})},
        {"long and non-ASCII names",
         reply({zone(long_name, true, "10.97.4.0/24"), zone(accented_name, false, "10.97.5.0/24"),
                zone(cjk_name, true, "10.97.6.0/24")})},
    };
}

inline Scenarios<AliasDict> alias_scenarios(Terminal& terminal)
{
    return {
        {"no alias", alias_dict(terminal, "default", {})},
        {"one alias", alias_dict(terminal, "default", {{"default", "lsp", "primary", "ls -l"}})},
        {"several contexts", alias_dict(terminal, "work",
                                        {{"default", "top", "primary", "top"},
                                         {"work", "build", "builder", "make -j8", "map"},
                                         {"work", "apt", "builder", "sudo apt update"},
                                         {"default", "df", "alpha", "df -h"}},
                                        {"empty"})},
        {"long and non-ASCII names", alias_dict(terminal, accented_name,
                                                {{accented_name, "größe", cjk_name, "du -sh ~"},
                                                 {"default", "a-long-alias-name-of-twenty-nine",
                                                  long_name, "echo one, two and three"}})},
    };
}

inline Scenarios<VersionReply> version_scenarios()
{
    auto reply = [](const std::string& version, const std::string& update)
    {
        VersionReply result;
        result.set_version(version);
        if (!update.empty())
        {
            auto* info = result.mutable_update_info();
            info->set_version(update);
            info->set_title("Kestrovia 1.5 is out");
            info->set_description("Faster launches, and zones for everyone.");
            info->set_url("https://kestrovia.invalid/releases/1.5");
        }
        return result;
    };
    return {
        {"no daemon", reply("", "")},
        {"no daemon but an update", reply("", "1.5.0")},
        {"daemon without update", reply("1.4.2", "")},
        {"daemon with update", reply("1.4.2", "1.5.0")},
    };
}

inline Scenarios<FindReply> find_scenarios()
{
    auto reply = [](std::initializer_list<FindReply::ImageInfo> entries)
    { return with_entries(&FindReply::add_images_info, entries); };
    return {
        {"no image", reply({})},
        {"one image", reply({image("release", {"24.04", "k", "kestrel", "lts", "default"}, "Orlena",
                                   "24.04 LTS", "20240423")})},
        {"several remotes",
         reply({image("", {"sorrel-12"}, "", "Sorrel 12", "20240101"),
                image("daily", {"x", "default", "lts"}, "Orlena", "24.04 LTS", "20240501"),
                image("release", {"22.04", "j", "jay"}, "Orlena", "22.04 LTS", "20230110"),
                image("daily", {"25.04", "p", "plover", "devel"}, "Orlena", "25.04", "20240502"),
                image("release", {"24.04", "kestrel", "lts"}, "Orlena", "24.04 LTS", "20240423")})},
        {"long and non-ASCII names",
         reply({image("community", {"an-image-alias-of-thirty-bytes", "ïmage-ünïcode"}, "Örlena",
                      "24.04 LTS", "2024"),
                image("", {cjk_name}, "", "日本語 1", "1")})},
    };
}

inline Scenarios<NetworksReply> network_scenarios()
{
    auto reply = [](std::initializer_list<NetInterface> entries)
    { return with_entries(&NetworksReply::add_interfaces, entries); };
    return {
        {"no interface", reply({})},
        {"one interface", reply({net("eth0", "ethernet", "Ethernet adapter")})},
        {"several interfaces",
         reply({net("wlan0", "wifi", "Wireless, 5 GHz"),
                net("eth0", "ethernet", "Ethernet adapter"),
                net("primary", "switch", "The switch of the primary instance"),
                net("br0", "bridge", "Bridge \"lab\"")})},
        {"long and non-ASCII names",
         reply({net(long_name, "ethernet", "A very long name"),
                net(accented_name, "wifi", "Réseau sans fil"), net(cjk_name, "switch", "日本語")})},
    };
}

inline Scenarios<ListReply> list_scenarios()
{
    return {
        {"no instance", instance_list({})},
        {"one instance", instance_list({{.name = "primary",
                                         .ipv4 = {"10.97.1.5"},
                                         .os = "Orlena",
                                         .release = "24.04 LTS",
                                         .zone = zone("zone1", true)}})},
        {"several instances", instance_list({{.name = "zeta", .state = InstanceStatus::STOPPED},
                                             {.name = "primary",
                                              .ipv4 = {"10.97.2.5", "10.97.2.6", "192.168.1.20"},
                                              .os = "Orlena",
                                              .release = "24.04 LTS",
                                              .zone = zone("zone2", false)},
                                             {.name = "alpha",
                                              .state = InstanceStatus::SUSPENDED,
                                              .ipv4 = {"10.97.1.7"},
                                              .release = "24.04",
                                              .zone = zone("zone1", true)},
                                             {.name = "gone", .state = InstanceStatus::DELETED}})},
        {"long and non-ASCII names",
         instance_list({{.name = long_name,
                         .state = InstanceStatus::DELAYED_SHUTDOWN,
                         .ipv4 = {"10.97.1.8"},
                         .os = "Orlena Server Edition",
                         .release = "24.04 LTS",
                         .zone = zone("zone1", true)},
                        {.name = accented_name,
                         .ipv4 = {"10.97.1.9"},
                         .os = "Örlena",
                         .release = "24.04",
                         .zone = zone(cjk_name, true)},
                        {.name = cjk_name, .state = InstanceStatus::STARTING}})},
        {"no snapshot", snapshot_list({})},
        {"neither list", ListReply{}},
        {"with snapshots",
         snapshot_list(
             {{.instance = "alpha",
               .name = "before-upgrade",
               .comment = "Taken before the upgrade to 24.04, with every package "
                          "held back",
               .created = timestamp(1'700'000'300)},
              {.instance = "primary",
               .name = "snapshot2",
               .parent = "snapshot1",
               .comment = "second\nline",
               .created = timestamp(1'700'000'200)},
              {.instance = "primary", .name = "snapshot1", .created = timestamp(1'700'000'100)},
              {.instance = accented_name,
               .name = "ünïcode-snapshot",
               .parent = "größe",
               .comment = "Ein Kommentar über Größe, der länger ist als fünfzig Bytes",
               .created = timestamp(1'700'000'400)}})},
    };
}

inline InstanceItem primary_instance()
{
    return {.name = "primary",
            .zone = zone("zone1", true),
            .snapshots = 2,
            .ipv4 = {"10.97.1.5", "192.168.1.20"},
            .os = "Orlena",
            .current_release = "Orlena 24.04.1 LTS",
            .image_release = "24.04 LTS",
            .image_hash = "1f6c2a0b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f",
            .cpus = "2",
            .load = "0.00 0.01 0.05",
            .disk_usage = "1610612736",
            .disk_total = "5368709120",
            .memory_usage = "268435456",
            .memory_total = "1073741824",
            .mounts = {{.source = "/home/user/work",
                        .target = "/srv/work",
                        .uids = {{1000, -1}, {0, 0}},
                        .gids = {{1000, -1}}},
                       {.source = "/tmp", .target = "tmp"}}};
}

inline Scenarios<InfoReply> info_scenarios()
{
    return {
        {"no instance", info_reply({})},
        {"no snapshot", info_reply({}, true)},
        {"one instance", info_reply({instance_item(primary_instance())})},
        {"several instances", info_reply({instance_item({.name = "zeta",
                                                         .state = InstanceStatus::STOPPED,
                                                         .image_hash = "0123456789",
                                                         .disk_total = "5368709120",
                                                         .memory_total = "1073741824"}),
                                          instance_item(primary_instance()),
                                          instance_item({.name = "alpha",
                                                         .state = InstanceStatus::SUSPENDED,
                                                         .zone = zone("zone2", false),
                                                         .ipv4 = {"10.97.2.7"},
                                                         .current_release = "Orlena 22.04 LTS",
                                                         .image_hash = "9f8e7d6c5b4a39281706f5e4",
                                                         .cpus = "1",
                                                         .disk_usage = "1000",
                                                         .disk_total = "1048576",
                                                         .memory_usage = "512",
                                                         .memory_total = "2048"})})},
        {"with snapshots",
         info_reply({snapshot_item({.instance = "primary",
                                    .name = "snapshot2",
                                    .size = "512.0MiB",
                                    .cpus = "2",
                                    .disk_space = "5.0GiB",
                                    .memory_size = "1.0GiB",
                                    .mounts = {{.source = "/home/user/work",
                                                .target = "/srv/work",
                                                .uids = {{1000, -1}}}},
                                    .created = timestamp(1'700'000'200),
                                    .parent = "snapshot1",
                                    .comment = "after the upgrade\nand a reboot"}),
                     instance_item(primary_instance()),
                     snapshot_item({.instance = "primary",
                                    .name = "snapshot1",
                                    .cpus = "2",
                                    .disk_space = "5.0GiB",
                                    .memory_size = "1.0GiB",
                                    .created = timestamp(1'700'000'100),
                                    .children = {"snapshot2", "snapshot3"}})},
                    true)},
        {"snapshots only",
         info_reply({snapshot_item({.instance = "alpha",
                                    .name = "s1",
                                    .cpus = "1",
                                    .disk_space = "1.0GiB",
                                    .memory_size = "512.0MiB",
                                    .created = timestamp(1'700'000'000),
                                    .comment = "a comment, with a comma and \"quotes\""})},
                    true)},
        {"long and non-ASCII names",
         info_reply(
             {instance_item({.name = accented_name,
                             .zone = zone(cjk_name, true),
                             .ipv4 = {"10.97.1.9"},
                             .os = "Örlena",
                             .current_release = "Örlena 24.04",
                             .image_release = "24.04",
                             .image_hash = "abcdef0123456789",
                             .cpus = "4",
                             .load = "1.50 0.75 0.25",
                             .disk_usage = "2147483648",
                             .disk_total = "10737418240",
                             .memory_usage = "1073741824",
                             .memory_total = "4294967296",
                             .mounts = {{.source = "/home/usér/données", .target = "données"},
                                        {.source = "/srv", .target = "/mnt/srv"}}}),
              instance_item({.name = long_name, .state = InstanceStatus::UNAVAILABLE})})},
    };
}
} // namespace kestrovia::test
