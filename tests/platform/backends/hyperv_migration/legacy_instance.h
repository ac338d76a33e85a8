// A stopped Hyper-V instance as the migration finds it, built in a temporary folder: real disk
// files made by qemu-img (a VHDX base, qcow2 checkpoint and active disks over it), the instance's
// seed and snapshot files, snapshot objects that the instance lists, and a Hyper-V that answers
// with the disks it was told about.
#pragma once

#include "../../linux/virtdisk/disk_tools.h"
#include "mocks/mock_snapshot.h"
#include "mocks/mock_virtual_machine.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_api.h>
#include <kestrovia/platform/backends/hyperv_migration/hyperv_migration_host.h>
#include <kestrovia/platform/linux/virtdisk/linux_virtdisk_api.h>
#include <kestrovia/utils/json_utils.h>

#include <QDir>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia::test
{
namespace fs = std::filesystem;

// Hyper-V's answers: a machine's state and its disk layout document.
class FakeHyperVHost : public hyperv::HyperVMigrationHost
{
public:
    explicit FakeHyperVHost(const Singleton<hyperv::HyperVMigrationHost>::Pass& pass)
        : HyperVMigrationHost{pass}
    {
        using namespace testing;
        ON_CALL(*this, query_state)
            .WillByDefault(
                [this](const std::string& name, QString& output, QString&)
                {
                    const auto found = states.find(name);
                    output = QString::fromStdString(found == states.end() ? "Off" : found->second);
                    return true;
                });
        ON_CALL(*this, query_disk_layout)
            .WillByDefault(
                [this](const std::string& name, QString& output, QString& error)
                {
                    const auto found = layouts.find(name);
                    if (found == layouts.end())
                    {
                        error = "Hyper-V was unable to find a virtual machine";
                        return false;
                    }
                    output = QString::fromStdString(found->second);
                    return true;
                });
    }

    MOCK_METHOD(bool, query_state, (const std::string&, QString&, QString&), (const, override));
    MOCK_METHOD(bool, query_disk_layout, (const std::string&, QString&, QString&),
                (const, override));

    std::map<std::string, std::string> states;  // "Off" when not listed
    std::map<std::string, std::string> layouts; // the script's output per machine
};

// The disk layout document, with checkpoints as (name, path) in the order given.
inline std::string layout_document(const fs::path& active,
                                   const std::vector<std::pair<std::string, fs::path>>& checkpoints)
{
    boost::json::array snapshots;
    for (const auto& [name, path] : checkpoints)
        snapshots.push_back(boost::json::object{{"Name", name}, {"Path", path.string()}});
    return boost::json::serialize(
        boost::json::object{{"ActiveDisk", active.string()}, {"Snapshots", std::move(snapshots)}});
}

inline void write_file(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream{path, std::ios::binary} << content;
}

inline std::string read_file(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

// A VHDX base of 16 MiB, or a qcow2 child over `parent`.
inline void make_disk(const fs::path& path, const fs::path& parent = {})
{
    fs::create_directories(path.parent_path());
    if (parent.empty())
        return qemu_img({"create", "-q", "-f", "vhdx", q(path), "16M"});
    const auto parent_format = image_info(parent).at("format").as_string();
    qemu_img({"create", "-q", "-f", "qcow2", "-F",
              QString::fromUtf8(parent_format.data(), parent_format.size()), "-b", q(parent),
              q(path)});
}

// The parent that qemu-img reads from a qcow2 child.
inline std::string recorded_parent(const fs::path& disk)
{
    const auto info = image_info(disk);
    const auto found = info.find("full-backing-filename");
    return found == info.end() ? std::string{} : std::string{found->value().as_string()};
}

class LegacyInstance
{
public:
    struct Snapshot
    {
        int index;
        std::string name;
        std::optional<int> parent;
        std::vector<NetworkInterface> extra_interfaces{};
    };

    LegacyInstance(const fs::path& directory, std::string name)
        : directory{directory}, name{std::move(name)},
          vm{std::make_shared<testing::NiceMock<MockVirtualMachine>>(this->name)}
    {
        using namespace testing;
        fs::create_directories(directory);
        ON_CALL(*vm, instance_directory)
            .WillByDefault(Return(QDir{QString::fromStdString(directory.string())}));
        ON_CALL(*vm, view_snapshots)
            .WillByDefault(
                [this](auto) {
                    return VirtualMachine::SnapshotVista{listed.begin(), listed.end()};
                });
        write_file(directory / "bootquill-config.iso", "seed of " + this->name);
    }

    // Parents are held by the children's actions: clearing those breaks the cycles that a test
    // which re-parents snapshots makes.
    ~LegacyInstance()
    {
        for (const auto& [index, snapshot] : by_index)
            testing::Mock::VerifyAndClear(snapshot.get());
    }
    LegacyInstance(const LegacyInstance&) = delete;
    LegacyInstance& operator=(const LegacyInstance&) = delete;

    // Adds a snapshot object and its file; the instance lists snapshots in the order added.
    void add_snapshot(const Snapshot& snapshot)
    {
        using namespace testing;
        auto object = std::make_shared<NiceMock<MockSnapshot>>();
        ON_CALL(*object, get_index).WillByDefault(Return(snapshot.index));
        ON_CALL(*object, get_name).WillByDefault(Return(snapshot.name));
        ON_CALL(*object, get_extra_interfaces).WillByDefault(Return(snapshot.extra_interfaces));
        std::shared_ptr<const kestrovia::Snapshot> parent;
        if (snapshot.parent)
            parent = by_index.at(*snapshot.parent);
        ON_CALL(std::as_const(*object), get_parent()).WillByDefault(Return(parent));
        by_index[snapshot.index] = object;
        listed.push_back(object);

        boost::json::array interfaces;
        for (const auto& each : snapshot.extra_interfaces)
            interfaces.push_back(boost::json::value_from(each));
        write_file(directory / fmt::format("{:04}.snapshot.json", snapshot.index),
                   pretty_print(boost::json::object{
                       {"snapshot", boost::json::object{{"name", snapshot.name},
                                                        {"index", snapshot.index},
                                                        {"extra_interfaces", std::move(interfaces)},
                                                        {"comment", "kept as it was"}}},
                       {"backend", "untouched"}}));
    }

    fs::path directory;
    std::string name;
    std::shared_ptr<testing::NiceMock<MockVirtualMachine>> vm;
    std::vector<std::shared_ptr<const kestrovia::Snapshot>> listed;
    std::map<int, std::shared_ptr<testing::NiceMock<MockSnapshot>>> by_index;
};

// The Linux disk table for the test's lifetime.
struct LinuxDiskTable
{
    LinuxDiskTable()
    {
        Singleton<hyperv::virtdisk::VirtDiskAPI>::replace<hyperv::virtdisk::LinuxVirtDiskAPI>();
    }
    ~LinuxDiskTable() { Singleton<hyperv::virtdisk::VirtDiskAPI>::reset(); }
};

// The usual instance: base.vhdx <- 1.avhdx (@s1) <- 2.avhdx (@s2) <- live.avhdx, head 2, listed
// as snapshot 2 before snapshot 1.
struct CheckpointedInstance
{
    explicit CheckpointedInstance(const fs::path& directory, FakeHyperVHost& hyperv,
                                  const std::string& name = "keeper")
        : instance{directory, name}
    {
        make_disk(base());
        make_disk(first(), base());
        make_disk(second(), first());
        make_disk(live(), second());
        instance.add_snapshot(
            {1, "first", std::nullopt, {{"Lab uplink", "52:54:00:00:00:01", true}}});
        instance.add_snapshot({2, "second", 1});
        std::rotate(instance.listed.begin(), instance.listed.begin() + 1, instance.listed.end());
        write_file(instance.directory / "snapshot-head", "2");
        write_file(instance.directory / "snapshot-count", "2");
        hyperv.layouts[name] = layout_document(live(), {{"@s1", first()}, {"@s2", second()}});
    }

    fs::path base() const { return instance.directory / "base.vhdx"; }
    fs::path first() const { return instance.directory / "1.avhdx"; }
    fs::path second() const { return instance.directory / "2.avhdx"; }
    fs::path live() const { return instance.directory / "live.avhdx"; }

    LegacyInstance instance;
};
} // namespace kestrovia::test
