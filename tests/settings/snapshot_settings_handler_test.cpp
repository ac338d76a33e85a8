#include "mocks/mock_snapshot.h"
#include "mocks/mock_virtual_machine.h"

#include <kestrovia/settings/snapshot_settings_handler.h>
#include <kestrovia/utils/validation.h>
#include <kestrovia/virtual_machine_exceptions.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace kv = kestrovia;
namespace kt = kestrovia::test;
using testing::_;
using testing::ElementsAre;
using testing::NiceMock;
using testing::Return;

namespace
{
// A snapshot that keeps its name and comment.
struct StoredSnapshot : NiceMock<kt::MockSnapshot>
{
    StoredSnapshot(std::string name, std::string comment)
        : name{std::move(name)}, comment{std::move(comment)}
    {
        ON_CALL(*this, get_name()).WillByDefault([this] { return this->name; });
        ON_CALL(*this, get_comment()).WillByDefault([this] { return this->comment; });
        ON_CALL(*this, set_comment(_))
            .WillByDefault([this](const std::string& text) { this->comment = text; });
    }
    std::string name, comment;
};

// An instance whose snapshots live in a map, with the instance model's errors.
struct SnapshotInstance : NiceMock<kt::MockVirtualMachine>
{
    explicit SnapshotInstance(const std::string& name) : NiceMock<kt::MockVirtualMachine>{name}
    {
        ON_CALL(*this, view_snapshots(_))
            .WillByDefault(
                [this](const auto&)
                {
                    kv::VirtualMachine::SnapshotVista vista;
                    for (const auto& [name, snapshot] : snapshots)
                        vista.push_back(snapshot);
                    return vista;
                });
        ON_CALL(testing::Const(*this), get_snapshot(testing::A<const std::string&>()))
            .WillByDefault([this](const std::string& name)
                           { return std::shared_ptr<const kv::Snapshot>{find(name)}; });
        ON_CALL(*this, get_snapshot(testing::A<const std::string&>()))
            .WillByDefault([this](const std::string& name)
                           { return std::shared_ptr<kv::Snapshot>{find(name)}; });
        ON_CALL(*this, rename_snapshot(_, _))
            .WillByDefault(
                [this](const std::string& old_name, const std::string& new_name)
                {
                    if (snapshots.count(new_name))
                        throw kv::SnapshotNameTakenException{this->name, new_name};
                    auto snapshot = find(old_name);
                    snapshots.erase(old_name);
                    snapshot->name = new_name;
                    snapshots[new_name] = snapshot;
                });
    }

    std::shared_ptr<StoredSnapshot> find(const std::string& name) const
    {
        const auto found = snapshots.find(name);
        if (found == snapshots.end())
            throw kv::NoSuchSnapshotException{this->name, name};
        return found->second;
    }

    void take(const std::string& name, const std::string& comment = "")
    {
        snapshots[name] = std::make_shared<StoredSnapshot>(name, comment);
    }

    std::map<std::string, std::shared_ptr<StoredSnapshot>> snapshots;
};

struct SnapshotSettings : testing::Test
{
    std::shared_ptr<SnapshotInstance> add(const std::string& name, bool deleted = false)
    {
        auto vm = std::make_shared<SnapshotInstance>(name);
        (deleted ? deleted_instances : operative)[name] = vm;
        return vm;
    }

    std::string get(const std::string& key)
    {
        try
        {
            return handler.get(QString::fromStdString(key)).toStdString();
        }
        catch (const kv::SettingsException& e)
        {
            return e.what();
        }
    }
    std::string set(const std::string& key, const std::string& value)
    {
        try
        {
            handler.set(QString::fromStdString(key), QString::fromStdString(value));
            return "accepted";
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
    }

    kv::SnapshotSettingsHandler::InstanceTable operative, deleted_instances;
    std::unordered_set<std::string> preparing;
    kv::SnapshotSettingsHandler handler{operative, deleted_instances, preparing};
};
} // namespace

TEST_F(SnapshotSettings, everySnapshotHasANameAndACommentKey)
{
    auto vm = add("vm");
    vm->take("first");
    vm->take("second");
    add("gone", true)->take("kept");

    EXPECT_THAT(handler.keys(), ElementsAre("local.gone.kept.comment", "local.gone.kept.name",
                                            "local.vm.first.comment", "local.vm.first.name",
                                            "local.vm.second.comment", "local.vm.second.name"));
}

TEST_F(SnapshotSettings, namesAndCommentsAreRead)
{
    add("vm")->take("snap1", "before the upgrade");
    add("my.vm")->take("snap", "dotted");
    add("gone", true)->take("kept", "still here");

    EXPECT_EQ(get("local.vm.snap1.name"), "snap1");
    EXPECT_EQ(get("local.vm.snap1.comment"), "before the upgrade");
    EXPECT_EQ(get("local.my.vm.snap.comment"), "dotted");
    EXPECT_EQ(get("local.gone.kept.comment"), "still here");
    EXPECT_EQ(get("local.vm.ghost.comment"),
              "Cannot access snapshot settings; reason: No such snapshot: vm.ghost");
}

TEST_F(SnapshotSettings, commentsChangeOnOperativeInstancesOnly)
{
    auto vm = add("vm");
    vm->take("snap1");
    add("gone", true)->take("kept", "old");

    EXPECT_EQ(set("local.vm.snap1.comment", "new words"), "accepted");
    EXPECT_EQ(vm->snapshots["snap1"]->comment, "new words");
    EXPECT_EQ(set("local.gone.kept.comment", "x"),
              "Cannot access snapshot settings; instance: gone; reason: Instance is deleted");

    const std::string longest(kv::utils::max_snapshot_comment_length, 'c');
    EXPECT_EQ(set("local.vm.snap1.comment", longest), "accepted");
    EXPECT_EQ(set("local.vm.snap1.comment", longest + "c"),
              fmt::format("Invalid setting 'local.vm.snap1.comment={}c': Comment too long: {} "
                          "bytes, at most {} are allowed.",
                          longest, longest.size() + 1, longest.size()));
    EXPECT_EQ(vm->snapshots["snap1"]->comment, longest);
}

TEST_F(SnapshotSettings, renamesTakeValidNamesOnly)
{
    auto vm = add("vm");
    vm->take("snap1");
    vm->take("other");
    const auto too_long = std::string(64, 's');
    for (const auto* name : {"1st", "snap_1", "snap-", "", "a b", "sn@p", too_long.c_str()})
        EXPECT_EQ(set("local.vm.snap1.name", name),
                  std::string{"Invalid setting 'local.vm.snap1.name="} + name +
                      "': Invalid snapshot name.")
            << name;
    EXPECT_TRUE(vm->snapshots.count("snap1"));

    EXPECT_EQ(set("local.vm.snap1.name", "other"), "Snapshot already exists: vm.other");
    EXPECT_EQ(set("local.vm.snap1.name", "renamed-2"), "accepted");
    EXPECT_TRUE(vm->snapshots.count("renamed-2"));
    EXPECT_FALSE(vm->snapshots.count("snap1"));
}

TEST_F(SnapshotSettings, aRenameToTheSameNameOnlyChecksTheSnapshot)
{
    auto vm = add("vm");
    vm->take("snap1");
    add("gone", true)->take("kept");
    EXPECT_CALL(*vm, rename_snapshot(_, _)).Times(0);

    EXPECT_EQ(set("local.vm.snap1.name", "snap1"), "accepted");
    EXPECT_EQ(set("local.gone.kept.name", "kept"), "accepted"); // reading suffices
    EXPECT_EQ(set("local.vm.ghost.name", "ghost"),
              "Cannot access snapshot settings; reason: No such snapshot: vm.ghost");
}

TEST_F(SnapshotSettings, instancesMustBeKnownAndReady)
{
    add("busy")->take("snap");
    preparing.insert("busy");
    EXPECT_EQ(get("local.ghost.snap.comment"),
              "Cannot access snapshot settings; instance: ghost; reason: No such instance");
    EXPECT_EQ(set("local.ghost.snap.comment", "x"),
              "Cannot access snapshot settings; instance: ghost; reason: No such instance");
    EXPECT_EQ(
        get("local.busy.snap.name"),
        "Cannot access snapshot settings; instance: busy; reason: instance is being prepared");

    for (const auto* key :
         {"local.vm.snap.colour", "local.vm.name", "vm.snap.name", "remote.vm.snap.comment"})
        EXPECT_THROW(handler.get(key), kv::UnrecognizedSettingException) << key;
}
