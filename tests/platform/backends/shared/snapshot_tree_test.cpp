// The snapshot tree of an instance: taking, renaming, deleting and restoring snapshots, the
// files "snapshot-head" and "snapshot-count", loading at start-up, and what a failure leaves.
#include "fake_backend.h"
#include "mocks/mock_bootquill_file_ops.h"
#include "mocks/mock_file_ops.h"
#include "support/capturing_logger.h"
#include "support/directory_tree.h"
#include "support/exception_message.h"
#include "support/file_text.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/utils.h>
#include <kestrovia/ssh/ssh_client_key_provider.h>
#include <kestrovia/vm_specs.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace testing;
using kestrovia::logging::Level;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace kestrovia::test
{
namespace
{
using State = VirtualMachine::State;

// The tree as one comparable text: each snapshot with its index and parent, then the head and
// the counter.
std::vector<std::string> describe(VirtualMachine& vm)
{
    std::vector<std::string> lines;
    // The parent's name is empty for a snapshot without one, which gives lines such as "snapshot1
    // #1 <- ".
    for (const auto& snapshot : vm.view_snapshots({}))
        lines.push_back(fmt::format("{} #{} <- {}", snapshot->get_name(), snapshot->get_index(),
                                    snapshot->get_parents_name()));
    // Sorting makes the text independent of the order in which the snapshots are returned. It
    // comes before the head and the counter are added, so these stay the last two lines.
    std::sort(lines.begin(), lines.end());
    const auto head = vm.get_head_snapshot();
    lines.push_back("head " + (head ? head->get_name() : std::string{"none"}));
    // The first number is the snapshots that exist, the second the counter, which deletion does
    // not lower: "count 2 of 3" after one of three is deleted.
    lines.push_back(fmt::format("count {} of {}", vm.get_num_snapshots(), vm.get_snapshot_count()));
    return lines;
}

class SnapshotTreeTest : public Test
{
public:
    SnapshotTreeTest()
    {
        write_text(seed_file(), "the original seed");
        // By default the seed always reports the same instance id, and a rewrite puts recognisable
        // text into the real file. A rewrite therefore shows up when a test compares the file or
        // the whole folder.
        ON_CALL(*seed, read_instance_id(_)).WillByDefault(Return("vm1_e"));
        ON_CALL(*seed, rewrite_network_and_instance_id(_, _, _, _))
            .WillByDefault([](const std::string&, const std::vector<NetworkInterface>&,
                              const std::string& instance_id, const fs::path& seed_path)
                           { write_text(seed_path, "a seed for " + instance_id); });
    }

    fs::path seed_file() const { return dir / "bootquill-config.iso"; }
    fs::path file_of(int index) const
    {
        // Index 3 gives 0003.snapshot.json.
        return dir / BaseSnapshot::derive_snapshot_filename(index);
    }

    // Each call builds another instance over the same directory, with nothing loaded until
    // load_snapshots is called. A second one therefore stands for the instance after a restart: it
    // knows only what is on disk.
    std::unique_ptr<FakeVirtualMachine> make_vm()
    {
        return std::make_unique<FakeVirtualMachine>("vm1", desc, keys, *zone,
                                                    QDir{QString::fromStdString(dir.path())});
    }

    // Names without contents, compared as a set, so a leftover temporary file fails the test as
    // surely as a missing one.
    std::set<std::string> file_names() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator{dir.path()})
            names.insert(entry.path().filename().string());
        return names;
    }

    // The replacements come first among the members, so they are in place before the instance is
    // created and outlive it.
    ReplacedSingleton<BootquillFileOps, MockBootquillFileOps> seed;
    ReplacedSingleton<FileOps, MockFileOps> file_ops;
    TempDir dir;
    VirtualMachineDescription desc;
    SSHClientKeyProvider keys{""};
    std::unique_ptr<NiceMock<MockAvailabilityZone>> zone = make_zone();
    // Has to stay last: make_vm uses the directory, the description, the keys and the zone
    // declared above.
    std::unique_ptr<FakeVirtualMachine> vm = make_vm();
};

TEST_F(SnapshotTreeTest, three_snapshots_with_the_second_deleted_keep_their_numbers_and_reload)
{
    ScopedCapturingLogger logger;
    // An empty name asks for a generated one, "snapshot" followed by the new index.
    for (int i = 0; i < 3; ++i)
        vm->take_snapshot(stopped_specs(), "", "");
    EXPECT_THAT(describe(*vm),
                ElementsAre("snapshot1 #1 <- ", "snapshot2 #2 <- snapshot1",
                            "snapshot3 #3 <- snapshot2", "head snapshot3", "count 3 of 3"));
    EXPECT_TRUE(logger->contains(
        Level::debug, "vm1",
        R"(New snapshot: "snapshot3"; Descendant of: "snapshot2"; Total snapshots: 3)"));

    // Deleting from the middle of the chain gives the child the deleted snapshot's parent, while
    // its own name and index stay as they were.
    vm->delete_snapshot("snapshot2");
    EXPECT_TRUE(logger->contains(Level::debug, "vm1", "Snapshot deleted: snapshot2"));

    EXPECT_THAT(describe(*vm), ElementsAre("snapshot1 #1 <- ", "snapshot3 #3 <- snapshot1",
                                           "head snapshot3", "count 2 of 3"));
    // Both files of the second snapshot are gone, its description and its disk, and the numbering
    // of the others keeps the gap.
    EXPECT_EQ(file_names(), (std::set<std::string>{"0001.snapshot.json", "0003.snapshot.json",
                                                   "@s1.disk", "@s3.disk", "bootquill-config.iso",
                                                   "snapshot-count", "snapshot-head"}));
    // The head is stored by index, not by name. The counter stays at 3 although two snapshots are
    // left.
    EXPECT_EQ(read_text(dir / "snapshot-head"), "3\n");
    EXPECT_EQ(read_text(dir / "snapshot-count"), "3\n");
    // The child's file was rewritten too: it refers to its parent by index, which went from 2 to
    // 1.
    EXPECT_EQ(json::parse(read_text(file_of(3))).at("snapshot").at("parent"), 1);
    EXPECT_THAT(vm->get_childrens_names(vm->get_snapshot("snapshot1").get()),
                ElementsAre("snapshot3"));
    EXPECT_THAT(vm->get_childrens_names(vm->get_snapshot("snapshot3").get()), IsEmpty());
    // The backend only erases the deleted snapshot; moving the child to another parent changes no
    // disk data.
    EXPECT_THAT(vm->hypervisor.calls,
                ElementsAre("capture @s1", "capture @s2", "capture @s3", "erase @s2"));

    // The daemon's next start reads the same tree back.
    const auto reloaded = make_vm();
    reloaded->load_snapshots();
    EXPECT_EQ(describe(*reloaded), describe(*vm));
    // Compares pointers: loading has to link the snapshots to each other, not give each its own
    // copy of the parent.
    EXPECT_EQ(reloaded->get_snapshot("snapshot3")->get_parent(),
              reloaded->get_snapshot("snapshot1"));
    // Loading reads files and leaves the backend alone.
    EXPECT_TRUE(reloaded->hypervisor.calls.empty());

    // Numbers are never reused: the next snapshot is the fourth.
    const auto fourth = reloaded->take_snapshot(stopped_specs(), "", "");
    EXPECT_EQ(fourth->get_name(), "snapshot4");
    // The index comes from the counter, 3 + 1 = 4. Counting the two existing snapshots would give
    // 3, which is in use.
    EXPECT_EQ(fourth->get_index(), 4);
    EXPECT_EQ(fourth->get_parents_name(), "snapshot3");
    EXPECT_EQ(read_text(dir / "snapshot-count"), "4\n");
}

TEST_F(SnapshotTreeTest, deleting_the_head_moves_it_to_the_parent)
{
    vm->take_snapshot(stopped_specs(), "a", "");
    vm->take_snapshot(stopped_specs(), "b", "");
    vm->delete_snapshot("b");
    EXPECT_EQ(vm->get_head_snapshot(), vm->get_snapshot("a"));
    EXPECT_EQ(read_text(dir / "snapshot-head"), "1\n");

    vm->delete_snapshot("a");
    EXPECT_EQ(vm->get_head_snapshot(), nullptr);
    // Index 0 stands for "no head", which works because snapshot indexes start at 1.
    EXPECT_EQ(read_text(dir / "snapshot-head"), "0\n");
    // With no snapshots left the counter still says 2, so the next one would be the third.
    EXPECT_THAT(describe(*vm), ElementsAre("head none", "count 0 of 2"));

    EXPECT_EQ(message_of<NoSuchSnapshotException>([&] { vm->delete_snapshot("a"); }),
              "No such snapshot: vm1.a");
}

TEST_F(SnapshotTreeTest, a_generated_name_already_in_use_refuses_the_snapshot_and_changes_nothing)
{
    vm->take_snapshot(stopped_specs(), "", "");
    vm->take_snapshot(stopped_specs(), "", "");
    // "spare" is the third snapshot, so the next generated name is "snapshot4". The rename then
    // takes that name without changing the index or the counter.
    vm->take_snapshot(stopped_specs(), "spare", "");
    vm->rename_snapshot("spare", "snapshot4");
    const auto tree = describe(*vm);
    const auto files = describe_tree(dir.path());

    ScopedCapturingLogger logger;
    EXPECT_EQ(
        message_of<SnapshotNameTakenException>([&] { vm->take_snapshot(stopped_specs(), "", ""); }),
        "Snapshot already exists: vm1.snapshot4");
    EXPECT_TRUE(logger->contains(Level::warning, "vm1", "Snapshot name taken: snapshot4"));
    // The counter is part of this text, so the refused attempt must not use up a number. Nor does
    // it try another name.
    EXPECT_EQ(describe(*vm), tree);
    EXPECT_EQ(describe_tree(dir.path()), files);
}

TEST_F(SnapshotTreeTest, renames_under_the_name_the_snapshot_ends_up_with)
{
    vm->take_snapshot(stopped_specs(), "a", "");
    vm->take_snapshot(stopped_specs(), "b", "");

    // Its own name: not even looked up.
    EXPECT_NO_THROW(vm->rename_snapshot("ghost", "ghost"));
    EXPECT_EQ(message_of<NoSuchSnapshotException>([&] { vm->rename_snapshot("ghost", "c"); }),
              "No such snapshot: vm1.ghost");
    EXPECT_EQ(message_of<SnapshotNameTakenException>([&] { vm->rename_snapshot("a", "b"); }),
              "Snapshot already exists: vm1.b");

    vm->rename_snapshot("a", "c");
    EXPECT_EQ(vm->get_snapshot("c")->get_index(), 1);
    EXPECT_THROW(vm->get_snapshot("a"), NoSuchSnapshotException);
    // The link to the parent does not depend on its name, so the child shows the new one at once.
    EXPECT_EQ(vm->get_snapshot("b")->get_parents_name(), "c");
    EXPECT_EQ(json::parse(read_text(file_of(1))).at("snapshot").at("name"), "c");

    // A file that cannot be rewritten keeps the old name, in memory as on disk.
    const auto before = describe_tree(dir.path());
    // The typed matcher selects the overload that takes a path. The exception replaces the write,
    // so the file keeps its old content and the name in memory has to be put back to match.
    EXPECT_CALL(*file_ops, write_transactionally(Matcher<const fs::path&>(file_of(1)), _))
        .WillOnce(Throw(std::runtime_error{"disk full"}));
    EXPECT_THROW(vm->rename_snapshot("c", "d"), std::runtime_error);
    EXPECT_EQ(vm->get_snapshot("c")->get_name(), "c");
    EXPECT_THROW(vm->get_snapshot("d"), NoSuchSnapshotException);
    EXPECT_EQ(describe_tree(dir.path()), before);
}

TEST_F(SnapshotTreeTest,
       restoring_copies_the_resources_and_rewrites_the_seed_only_for_new_interfaces)
{
    auto specs = stopped_specs();
    // The mount is what sets this snapshot apart from stopped_specs(), so the restore has to bring
    // it back into a record that lacks it.
    specs.mounts = {{"/data", VMMount{"/kestrovia-test-absent/data", {}, {}, {}}}};
    vm->take_snapshot(specs, "same-interfaces", "");
    vm->take_snapshot(stopped_specs(), "later", "");

    // Differs from the snapshot in cores, sizes, state and mounts, but has the same interfaces, so
    // there is no reason to touch the seed.
    auto current = stopped_specs();
    current.num_cores = 8;
    current.mem_size = MemorySize{"4G"};
    current.disk_space = MemorySize{"20G"};
    current.state = State::off;
    current.extra_interfaces = specs.extra_interfaces;
    current.deleted = true;
    EXPECT_CALL(*seed, rewrite_network_and_instance_id).Times(0);
    vm->restore_snapshot("same-interfaces", current);

    auto expected = specs;
    expected.deleted = true; // the record's own fields stay
    EXPECT_EQ(current, expected);
    EXPECT_EQ(vm->get_head_snapshot(), vm->get_snapshot("same-interfaces"));
    EXPECT_EQ(read_text(dir / "snapshot-head"), "1\n");
    EXPECT_EQ(read_text(seed_file()), "the original seed");
    // Checks here that no rewrite took place, before the opposite is expected below. The default
    // actions stay, so the coming rewrite still writes the file.
    Mock::VerifyAndClearExpectations(&*seed);

    // Interfaces that differ in any field give the seed the snapshot's network and instance id.
    current.extra_interfaces[0].auto_mode = false;
    // Belongs to the record, not to the snapshot: the seed is rewritten with this address, and the
    // restore leaves it as it is. The interfaces and the instance id come from the snapshot.
    current.default_mac_address = "52:54:00:00:00:09";
    EXPECT_CALL(*seed, rewrite_network_and_instance_id("52:54:00:00:00:09", specs.extra_interfaces,
                                                       "vm1_e", seed_file()));
    vm->restore_snapshot("same-interfaces", current);
    EXPECT_EQ(current.extra_interfaces, specs.extra_interfaces);
    EXPECT_EQ(current.default_mac_address, "52:54:00:00:00:09");
    // The disk is restored both times, whether or not the seed had to be rewritten.
    EXPECT_THAT(vm->hypervisor.calls, Contains("apply @s1").Times(2));

    EXPECT_EQ(message_of<NoSuchSnapshotException>([&] { vm->restore_snapshot("ghost", current); }),
              "No such snapshot: vm1.ghost");
}

TEST_F(SnapshotTreeTest, loads_an_instance_without_snapshots_and_mends_damaged_files)
{
    vm->load_snapshots();
    EXPECT_THAT(describe(*vm), ElementsAre("head none", "count 0 of 0"));

    vm->take_snapshot(stopped_specs(), "a", "");
    vm->take_snapshot(stopped_specs(), "b", "");
    auto specs = stopped_specs();
    // Moves the head to "a" while "b" is the latest. A head that was read from its file can thus
    // be told from a rebuilt one, which would be "b".
    vm->restore_snapshot("a", specs);
    const auto good_head = read_text(dir / "snapshot-head");
    ASSERT_EQ(good_head, "1\n");

    // A head or count that is missing, unknown or not a number: the files are rebuilt from the
    // snapshots (a backend without data of its own takes the latest one as the head), and what
    // did not read is kept aside.
    struct Case
    {
        std::string what;
        std::function<void()> damage;
        std::vector<std::string> expected;
        // Names of the copies that must be left beside the rebuilt files.
        std::vector<std::string> kept;
    };
    // "7" is a valid number without a snapshot, so no copy is kept, whereas text that is not a
    // number is set aside as .corrupt. A missing or too low counter is raised to the highest
    // index, 2, and leaves the head alone. Losing the file of "b" keeps the counter at 2, so its
    // number is not given out again.
    const std::vector<Case> cases{
        {"an unknown head",
         [&] { write_text(dir / "snapshot-head", "7\n"); },
         {"a #1 <- ", "b #2 <- a", "head b", "count 2 of 2"},
         {}},
        {"a garbled head",
         [&] { write_text(dir / "snapshot-head", "\x01garbage"); },
         {"a #1 <- ", "b #2 <- a", "head b", "count 2 of 2"},
         {"snapshot-head.corrupt"}},
        {"no count",
         [&] { fs::remove(dir / "snapshot-count"); },
         {"a #1 <- ", "b #2 <- a", "head a", "count 2 of 2"},
         {}},
        {"a count below the snapshots",
         [&] { write_text(dir / "snapshot-count", "1\n"); },
         {"a #1 <- ", "b #2 <- a", "head a", "count 2 of 2"},
         {}},
        {"a truncated snapshot file",
         [&] { write_text(file_of(2), read_text(file_of(2)).substr(0, 40)); },
         {"a #1 <- ", "head a", "count 1 of 2"},
         {"0002.snapshot.json.corrupt"}},
    };
    // Taken while the files are still intact: the damage functions above are only defined there
    // and run inside the loop.
    const auto saved =
        std::map<fs::path, std::string>{{dir / "snapshot-head", read_text(dir / "snapshot-head")},
                                        {dir / "snapshot-count", read_text(dir / "snapshot-count")},
                                        {file_of(2), read_text(file_of(2))}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The previous case left rebuilt or shortened files behind, so each one starts again from
        // the good texts.
        for (const auto& [path, text] : saved)
            write_text(path, text);
        c.damage();
        ScopedCapturingLogger logger;

        auto loaded = make_vm();
        loaded->load_snapshots();

        EXPECT_EQ(describe(*loaded), c.expected);
        for (const auto& name : c.kept)
        {
            EXPECT_TRUE(fs::exists(dir / name)) << name;
            // Removed so that a copy from this case can't satisfy the check of a later one.
            fs::remove(dir / name);
        }
        // What was rebuilt is on disk too: a second load finds nothing to mend.
        ScopedCapturingLogger second;
        auto again = make_vm();
        again->load_snapshots();
        EXPECT_EQ(describe(*again), c.expected);
        // The first load may warn about what it mends. Silence on the second proves that the
        // repair was written to disk and not just held in memory.
        EXPECT_THAT(second->messages(Level::warning), IsEmpty());
        EXPECT_THAT(second->messages(Level::error), IsEmpty());
    }

    for (const auto& [path, text] : saved)
        write_text(path, text);
    // The file remains valid JSON, but two snapshots now have the name "a". Unlike a damaged file
    // this is not mended: the load fails with the same exception as a name clash on taking a
    // snapshot.
    auto document = json::parse(read_text(file_of(2)));
    document.at("snapshot").as_object()["name"] = "a";
    write_text(file_of(2), json::serialize(document));
    ScopedCapturingLogger logger;
    EXPECT_EQ(message_of<SnapshotNameTakenException>([&] { make_vm()->load_snapshots(); }),
              "Snapshot already exists: vm1.a");
    EXPECT_TRUE(logger->contains(Level::warning, "vm1", "Snapshot name taken: a"));
}

TEST_F(SnapshotTreeTest, the_ten_thousandth_snapshot_is_refused_without_a_trace)
{
    // Puts the counter at its limit without taking 9999 snapshots. A counter above the number of
    // snapshots is accepted on loading, since deletions leave it so.
    write_text(dir / "snapshot-count", "9999\n");
    write_text(dir / "snapshot-head", "0\n");
    vm->load_snapshots();
    ASSERT_EQ(vm->get_snapshot_count(), 9999);
    const auto files = describe_tree(dir.path());

    // The next index would be 9999 + 1 = 10000, the first one refused. Neither the counter nor a
    // file may move because of the attempt.
    EXPECT_EQ(message_of<std::runtime_error>([&] { vm->take_snapshot(stopped_specs(), "", ""); }),
              "Maximum number of snapshots exceeded: 10000");
    EXPECT_THAT(describe(*vm), ElementsAre("head none", "count 0 of 9999"));
    EXPECT_EQ(describe_tree(dir.path()), files);
    EXPECT_EQ(message_of<std::runtime_error>([&] { vm->get_snapshot(3); }),
              "No snapshot with given index in instance; instance name: vm1; snapshot index: 3");
}

// A step of take, delete or restore fails: the instance's folder, its tree and the caller's
// record are as they were before the operation.
class SnapshotFaultTest;

// One row of the parameterised test: `arm` prepares a single step to fail and `operation` runs the
// call that reaches it.
struct Fault
{
    // Also becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    std::string name;
    std::function<void(SnapshotFaultTest&)> arm;
    // Gets the caller's record by reference, so the test can see whether a failed operation
    // altered it.
    std::function<void(FakeVirtualMachine&, VMSpecs&)> operation;
};

// GoogleTest finds this by its name and parameter type when it prints a parameter; otherwise it
// would show the raw bytes of the struct.
void PrintTo(const Fault& fault, std::ostream* out)
{
    *out << fault.name;
}

class SnapshotFaultTest : public SnapshotTreeTest, public WithParamInterface<Fault>
{
public:
    // The first write of the file fails; later ones (those of the rollback) succeed.
    void fail_writes_to(const fs::path& path)
    {
        // Admits writes to other files. It must be set first: GoogleMock tries the newest
        // expectation first, so the one for `path` below takes precedence over it.
        EXPECT_CALL(*file_ops, write_transactionally(An<const fs::path&>(), _)).Times(AnyNumber());
        // Fails once and then writes for real. The qualified call goes to the base class; calling
        // through the mock would come back to this action. The rollback needs the later writes in
        // order to put the old content back.
        EXPECT_CALL(*file_ops, write_transactionally(Matcher<const fs::path&>(path), _))
            .WillOnce(Throw(std::runtime_error{"disk full"}))
            .WillRepeatedly([this](const fs::path& file, QByteArrayView data)
                            { file_ops->FileOps::write_transactionally(file, data); });
    }
    void fail_rewriting_the_seed()
    {
        // Expects a single call, so undoing the failed restore must not go through this function
        // again.
        EXPECT_CALL(*seed, rewrite_network_and_instance_id)
            .WillOnce(Throw(std::runtime_error{"seed unreadable"}));
    }
};

TEST_P(SnapshotFaultTest, leaves_the_instance_folder_byte_identical)
{
    // "first" <- "second" (the head), and a record whose interfaces differ from both.
    vm->take_snapshot(stopped_specs(), "first", "");
    // The head is the second snapshot and has a parent, so deleting it and restoring the first one
    // both have to rewrite the head file.
    vm->take_snapshot(stopped_specs(), "second", "");
    auto specs = stopped_specs();
    specs.extra_interfaces = {{"br9", "52:54:00:99:99:99", false}};
    // Differs from the snapshots as well, so a restore that copied values before its last step had
    // succeeded would show in the record.
    specs.num_cores = 4;

    const auto files = describe_tree(dir.path());
    const auto tree = describe(*vm);
    const auto record = specs;

    // Comes after the setup, so that taking the two snapshots can't use up the failure meant for
    // the operation.
    GetParam().arm(*this);
    ScopedCapturingLogger logger;
    EXPECT_THROW(GetParam().operation(*vm, specs), std::runtime_error);

    // Covers what was written before the failing step as well as the step itself: for a failed
    // write of the counter, the new snapshot's disk and description must be gone and the head file
    // put back.
    EXPECT_EQ(describe_tree(dir.path()), files);
    EXPECT_EQ(describe(*vm), tree);
    EXPECT_EQ(specs, record);
    // Every undo step succeeded.
    EXPECT_THAT(logger->messages(Level::error), IsEmpty());
}

// Takes the third snapshot, which is why the fault in its description file is set on index 3.
const auto take = [](FakeVirtualMachine& vm, VMSpecs& specs) { vm.take_snapshot(specs, "", ""); };
// "first" has a child, so this also rewrites file 2 to give "second" a new parent.
const auto delete_first = [](FakeVirtualMachine& vm, VMSpecs&) { vm.delete_snapshot("first"); };
// "second" has no child but is the head, so here it is the head file that has to be rewritten.
const auto delete_second = [](FakeVirtualMachine& vm, VMSpecs&) { vm.delete_snapshot("second"); };
const auto restore_first = [](FakeVirtualMachine& vm, VMSpecs& specs)
{ vm.restore_snapshot("first", specs); };

// Each operation is broken at several steps, because the later the failure, the more there is to
// undo. For delete this includes both the disk data and the files that describe the tree.
INSTANTIATE_TEST_SUITE_P(
    Faults, SnapshotFaultTest,
    Values(Fault{"take_capture",
                 [](SnapshotFaultTest& test) { test.vm->hypervisor.fail_capture = true; }, take},
           Fault{"take_snapshot_file",
                 [](SnapshotFaultTest& test) { test.fail_writes_to(test.file_of(3)); }, take},
           Fault{"take_head_file",
                 [](SnapshotFaultTest& test) { test.fail_writes_to(test.dir / "snapshot-head"); },
                 take},
           Fault{"take_count_file",
                 [](SnapshotFaultTest& test) { test.fail_writes_to(test.dir / "snapshot-count"); },
                 take},
           Fault{"take_seed_unreadable",
                 [](SnapshotFaultTest& test)
                 {
                     // Replaces the fixture's default answer for one call: taking a snapshot needs
                     // the instance id from the seed.
                     EXPECT_CALL(*test.seed, read_instance_id)
                         .WillOnce(Throw(std::runtime_error{"seed unreadable"}));
                 },
                 take},
           Fault{"delete_erase",
                 [](SnapshotFaultTest& test) { test.vm->hypervisor.fail_erase = true; },
                 delete_first},
           Fault{"delete_child_file",
                 [](SnapshotFaultTest& test) { test.fail_writes_to(test.file_of(2)); },
                 delete_first},
           Fault{"delete_head_erase",
                 [](SnapshotFaultTest& test) { test.vm->hypervisor.fail_erase = true; },
                 delete_second},
           Fault{"delete_head_file",
                 [](SnapshotFaultTest& test) { test.fail_writes_to(test.dir / "snapshot-head"); },
                 delete_second},
           Fault{"restore_apply",
                 [](SnapshotFaultTest& test) { test.vm->hypervisor.fail_apply = true; },
                 restore_first},
           Fault{"restore_seed", [](SnapshotFaultTest& test) { test.fail_rewriting_the_seed(); },
                 restore_first},
           Fault{"restore_head_file",
                 [](SnapshotFaultTest& test) { test.fail_writes_to(test.dir / "snapshot-head"); },
                 restore_first}),
    [](const TestParamInfo<Fault>& info) { return info.param.name; });
} // namespace
} // namespace kestrovia::test
