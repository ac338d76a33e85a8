/*
 * Drives snapshots of a fake instance through their whole life and checks both the object and the
 * JSON file it keeps in a temporary folder. Snapshots come into being by three routes: built
 * directly, taken through the instance, or read back from a file. A fake hypervisor shared by the
 * instance and its snapshots records the calls it gets and can be told to fail, so the tests can
 * tell the hypervisor's part from the file's part. Files are edited by hand between writing and
 * reading to produce older or broken content.
 */
#include "fake_backend.h"
#include "mocks/mock_bootquill_file_ops.h"
#include "mocks/mock_file_ops.h"
#include "support/directory_tree.h"
#include "support/exception_message.h"
#include "support/file_text.h"
#include "support/replaced_singleton.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <kestrovia/ssh/ssh_client_key_provider.h>
#include <kestrovia/utils/json_utils.h>
#include <kestrovia/vm_specs.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>

using namespace testing;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace kestrovia::test
{
namespace
{
using State = VirtualMachine::State;

// Members are built in declaration order, which matters here: the seed replacement is in place
// before the instance exists and outlives it, and the instance comes last because it takes the
// description, the keys, the zone and the folder.
class BaseSnapshotTest : public Test
{
protected:
    // The body runs after vm has been built, so vm's constructor sees a description without the
    // extra interface. Snapshots read from a file get it all the same, because read_snapshot
    // passes desc itself.
    BaseSnapshotTest()
    {
        ON_CALL(*seed, read_instance_id(_)).WillByDefault(Return("vm1_e"));
        desc.extra_interfaces = {{"br1", "52:54:00:12:34:56", false}};
    }

    // Builds a snapshot without going through take_snapshot. Nothing is on disk until capture() is
    // called, so a test can look at the state before and after. The default specs describe a
    // stopped instance, which the constructor accepts.
    std::shared_ptr<FakeSnapshot> make_snapshot(const std::string& name,
                                                std::shared_ptr<Snapshot> parent = nullptr,
                                                const VMSpecs& specs = stopped_specs())
    {
        return std::make_shared<FakeSnapshot>(name, "a comment", "vm1_e", std::move(parent), specs,
                                              vm, vm.hypervisor);
    }

    // Builds a snapshot from an existing file. All the reading and checking happens in the
    // constructor, so a bad file shows up as an exception from this call.
    std::shared_ptr<FakeSnapshot> read_snapshot(const fs::path& file)
    {
        return std::make_shared<FakeSnapshot>(QString::fromStdString(file.string()), vm, desc,
                                              vm.hypervisor);
    }

    fs::path file_of(int index) const
    {
        return dir / BaseSnapshot::derive_snapshot_filename(index);
    }

    ReplacedSingleton<BootquillFileOps, MockBootquillFileOps> seed;
    TempDir dir;
    VirtualMachineDescription desc;
    SSHClientKeyProvider keys{""};
    std::unique_ptr<NiceMock<MockAvailabilityZone>> zone = make_zone();
    FakeVirtualMachine vm{"vm1", desc, keys, *zone, QDir{QString::fromStdString(dir.path())}};
};

TEST(BaseSnapshotFileName, is_the_index_in_four_digits_and_the_suffix)
{
    // The index is padded with zeros to four digits, so 12 becomes 0012. 9999 is the largest index
    // that fits, and a_file_that_cannot_be_read_is_refused_with_its_reason shows 10000 being
    // refused.
    EXPECT_EQ(BaseSnapshot::derive_snapshot_filename(1), "0001.snapshot.json");
    EXPECT_EQ(BaseSnapshot::derive_snapshot_filename(12), "0012.snapshot.json");
    EXPECT_EQ(BaseSnapshot::derive_snapshot_filename(9999), "9999.snapshot.json");
}

TEST_F(BaseSnapshotTest, a_capture_writes_the_file_once_with_every_key_in_order)
{
    const auto snapshot = make_snapshot("first");
    EXPECT_EQ(snapshot->get_index(), 1);
    EXPECT_EQ(snapshot->get_id(), "@s1");
    EXPECT_FALSE(fs::exists(file_of(1)));

    // The second call must do nothing: the list below holds one capture, not two.
    snapshot->capture();
    snapshot->capture();
    EXPECT_THAT(vm.hypervisor.calls, ElementsAre("capture @s1"));

    // The raw text is checked before parsing because the indentation by four spaces and the final
    // newline are lost once it is parsed.
    const auto text = read_text(file_of(1));
    EXPECT_THAT(text, StartsWith("{\n    \"snapshot\": {\n        \"name\": \"first\",\n"));
    EXPECT_THAT(text, EndsWith("}\n"));
    const auto document = json::parse(text).as_object();
    ASSERT_EQ(document.size(), 1u);
    std::vector<std::string> keys;
    // A parsed object is walked in the order of the text, so this comparison pins the order of the
    // keys in the file and not just their presence.
    for (const auto& member : document.at("snapshot").as_object())
        keys.emplace_back(member.key());
    EXPECT_THAT(keys, ElementsAre("name", "comment", "parent", "bootquill_instance_id", "index",
                                  "creation_timestamp", "num_cores", "mem_size", "disk_space",
                                  "extra_interfaces", "state", "mounts", "metadata"));
    const auto& stored = document.at("snapshot").as_object();
    // The size is stored as a string of bytes: 1G is 1024 * 1024 * 1024 = 1073741824. The state is
    // stored as the number of its enumerator, and a parent of 0 means that there is none.
    EXPECT_EQ(stored.at("mem_size"), "1073741824");
    EXPECT_EQ(stored.at("state"), 1);
    EXPECT_EQ(stored.at("parent"), 0);
    const auto timestamp = json::value_to<std::string>(stored.at("creation_timestamp"));
    EXPECT_TRUE(
        std::regex_match(timestamp, std::regex{R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"}))
        << timestamp;
}

TEST_F(BaseSnapshotTest, a_file_reads_back_as_the_snapshot_that_wrote_it)
{
    // Both are taken through the instance, so that it knows the parent when the child's file is
    // read. The file holds just the parent's index, 1, and the reader has to find the object
    // behind it.
    vm.take_snapshot(stopped_specs(), "parent", "");
    const auto written = vm.take_snapshot(stopped_specs(), "child", "a comment");
    ASSERT_EQ(written->get_index(), 2);
    const auto text = read_text(file_of(2));

    const auto read = read_snapshot(file_of(2));
    EXPECT_EQ(read->get_name(), "child");
    EXPECT_EQ(read->get_comment(), "a comment");
    EXPECT_EQ(read->get_index(), 2);
    // The parent is the instance's own object.
    EXPECT_EQ(read->get_parent(), vm.get_snapshot("parent"));
    EXPECT_EQ(read->get_parents_name(), "parent");
    EXPECT_EQ(read->get_parents_index(), 1);
    EXPECT_EQ(read->get_bootquill_instance_id(), "vm1_e");
    // Holds only if the timestamp passes through the file without losing precision.
    EXPECT_EQ(read->get_creation_timestamp(), written->get_creation_timestamp());
    EXPECT_EQ(read->get_num_cores(), 2);
    EXPECT_EQ(read->get_mem_size(), MemorySize{"1G"});
    EXPECT_EQ(read->get_disk_space(), MemorySize{"5G"});
    EXPECT_EQ(read->get_extra_interfaces(), stopped_specs().extra_interfaces);
    EXPECT_EQ(read->get_state(), State::stopped);
    EXPECT_EQ(read->get_mounts(), stopped_specs().mounts);
    EXPECT_EQ(read->get_metadata(), stopped_specs().metadata);

    // Read from its file, it counts as captured; a file of the current layout is not rewritten.
    vm.hypervisor.calls.clear();
    read->capture();
    EXPECT_TRUE(vm.hypervisor.calls.empty());
    EXPECT_EQ(read_text(file_of(2)), text);
}

TEST_F(BaseSnapshotTest, a_file_of_the_older_layout_is_completed_and_written_again_at_once)
{
    make_snapshot("old")->capture();
    auto document = json::parse(read_text(file_of(1)));
    auto& stored = document.at("snapshot").as_object();
    // Taking out these two keys turns a current file into one of the older layout. The rest stays
    // valid, so whatever is filled in must come from outside the file.
    stored.erase("extra_interfaces");
    stored.erase("bootquill_instance_id");
    write_text(file_of(1), pretty_print(document));
    // The answer differs from the vm1_e that make_snapshot wrote, which proves that the id is
    // taken from the seed image. It must be asked for exactly once.
    EXPECT_CALL(*seed, read_instance_id(dir / "bootquill-config.iso")).WillOnce(Return("vm1_e_e"));

    const auto read = read_snapshot(file_of(1));
    EXPECT_EQ(read->get_extra_interfaces(), desc.extra_interfaces);
    EXPECT_EQ(read->get_bootquill_instance_id(), "vm1_e_e");

    // No capture() was called on the object read, so the new content can only have been written by
    // its constructor.
    const auto rewritten = json::parse(read_text(file_of(1))).at("snapshot").as_object();
    EXPECT_EQ(rewritten.at("bootquill_instance_id"), "vm1_e_e");
    EXPECT_EQ(rewritten.at("extra_interfaces"), json::value_from(desc.extra_interfaces));
    EXPECT_THAT(read_text(file_of(1)), EndsWith("\n"));
}

TEST_F(BaseSnapshotTest, a_file_that_cannot_be_read_is_refused_with_its_reason)
{
    make_snapshot("good")->capture();
    const auto good = read_text(file_of(1));
    const auto file = file_of(1).string();
    // Returns the good file with one change made to its snapshot object. The text is parsed anew
    // on each call, so changes do not add up and every case fails for a single reason.
    const auto with = [&](const std::function<void(json::object&)>& change)
    {
        auto document = json::parse(good);
        change(document.at("snapshot").as_object());
        return json::serialize(document);
    };

    struct Case
    {
        std::string content;
        std::string message; // a prefix
    };
    // The first five cases fail while the JSON is taken apart: bad syntax, a wrong outer shape, a
    // missing key, a wrong type. The others have readable JSON with a value that is refused, and
    // each has a message of its own. Parent 3 fails because the instance has no snapshot with that
    // index.
    const std::vector<Case> cases{
        {"{ not json", "Could not parse snapshot JSON; error: "},
        {"[1, 2]", "Could not parse snapshot JSON; error: "},
        {R"({"other": {}})", "Could not parse snapshot JSON; error: "},
        {with([](auto& s) { s.erase("name"); }), "Could not parse snapshot JSON; error: "},
        {with([](auto& s) { s["index"] = "one"; }), "Could not parse snapshot JSON; error: "},
        {with([](auto& s) { s["mem_size"] = "lots"; }), "lots is not a valid memory size"},
        {with([](auto& s) { s["index"] = 10000; }), "Maximum number of snapshots exceeded: 10000"},
        {with([](auto& s) { s["state"] = 4; }), "Unsupported VM state in snapshot: 4"},
        {with([](auto& s) { s["parent"] = 3; }),
         "Missing snapshot parent. Snapshot name: good; parent index: 3"},
    };
    for (const auto& [content, message] : cases)
    {
        write_text(file_of(1), content);
        const auto error = message_of<std::runtime_error>([&] { read_snapshot(file_of(1)); });
        EXPECT_THAT(error, StartsWith(message)) << content;
        // The parse errors end with the path of the file. The messages about a refused value are
        // checked by their start alone.
        if (message.starts_with("Could not parse"))
        {
            EXPECT_THAT(error, EndsWith("; file: " + file));
        }
    }

    EXPECT_EQ(message_of<std::runtime_error>([&] { read_snapshot(dir / "0042.snapshot.json"); }),
              "Could not open snapshot file for for reading: " +
                  (dir / "0042.snapshot.json").string());
}

TEST_F(BaseSnapshotTest, only_an_instance_that_does_not_run_is_snapshotted)
{
    // The specs are checked in the constructor, with the same message as for a file whose state is
    // 4. No snapshot object comes into being.
    auto specs = stopped_specs();
    specs.state = State::running;
    EXPECT_EQ(message_of<std::runtime_error>([&] { make_snapshot("running", nullptr, specs); }),
              "Unsupported VM state in snapshot: 4");
}

TEST_F(BaseSnapshotTest, a_failed_capture_writes_no_file_and_is_not_tried_again)
{
    const auto snapshot = make_snapshot("first");
    vm.hypervisor.fail_capture = true;
    EXPECT_THROW(snapshot->capture(), std::runtime_error);
    EXPECT_FALSE(fs::exists(file_of(1)));

    // The hypervisor would succeed now, so a second try would add a call and write the file. The
    // one recorded call is therefore the failed one: a snapshot counts as captured from its first
    // attempt on, whatever the outcome.
    vm.hypervisor.fail_capture = false;
    snapshot->capture();
    EXPECT_THAT(vm.hypervisor.calls, ElementsAre("capture @s1"));
    EXPECT_FALSE(fs::exists(file_of(1)));
}

TEST_F(BaseSnapshotTest, erase_removes_the_file_and_puts_it_back_when_the_hypervisor_fails)
{
    // The stash lies in the instance's folder: a temporary folder elsewhere is never needed.
    ScopedEnv tmpdir{"TMPDIR", QByteArray{"/kestrovia-test-absent"}};

    const auto kept = make_snapshot("kept");
    kept->capture();
    // The whole folder is compared, not just the snapshot's file, so a stash left behind after the
    // failure would be noticed as well.
    const auto before = describe_tree(dir.path());
    vm.hypervisor.fail_erase = true;
    EXPECT_EQ(message_of<std::runtime_error>([&] { kept->erase(); }), "erase failed");
    EXPECT_EQ(describe_tree(dir.path()), before);

    vm.hypervisor.fail_erase = false;
    kept->erase();
    EXPECT_TRUE(describe_tree(dir.path()).empty());

    // Without a file, the hypervisor's part still runs.
    vm.hypervisor.calls.clear();
    kept->erase();
    EXPECT_THAT(vm.hypervisor.calls, ElementsAre("erase @s1"));
}

TEST_F(BaseSnapshotTest, changes_are_written_at_once_and_undone_when_the_file_cannot_be)
{
    vm.take_snapshot(stopped_specs(), "parent", "");
    vm.take_snapshot(stopped_specs(), "child", "");
    const auto child = vm.get_snapshot("child");
    ASSERT_EQ(json::parse(read_text(file_of(2))).at("snapshot").at("parent"), 1);

    // Each setter rewrites the file by itself, without another capture(). Dropping the parent
    // turns the stored index from 1 to 0.
    child->set_parent(nullptr);
    EXPECT_EQ(json::parse(read_text(file_of(2))).at("snapshot").at("parent"), 0);
    EXPECT_EQ(child->get_parents_index(), 0);
    EXPECT_EQ(child->get_parents_name(), "");
    child->set_comment("new comment");
    child->set_name("renamed");
    const auto stored = json::parse(read_text(file_of(2))).at("snapshot");
    EXPECT_EQ(stored.at("comment"), "new comment");
    EXPECT_EQ(stored.at("name"), "renamed");

    // Put in place only now, so that the snapshots and the changes above were written by the real
    // file operations.
    ReplacedSingleton<FileOps, MockFileOps> file_ops;
    // The matcher with a type picks the overload that takes a path.
    EXPECT_CALL(*file_ops, write_transactionally(An<const fs::path&>(), _))
        .WillRepeatedly(Throw(std::runtime_error{"disk full"}));
    const auto before = read_text(file_of(2));
    EXPECT_THROW(child->set_name("lost"), std::runtime_error);
    EXPECT_THROW(child->set_comment("lost"), std::runtime_error);
    EXPECT_THROW(child->set_parent(vm.get_snapshot("parent")), std::runtime_error);
    // The setters threw, and the object must still agree with the file: name, comment and parent
    // are back at their last written values.
    EXPECT_EQ(child->get_name(), "renamed");
    EXPECT_EQ(child->get_comment(), "new comment");
    EXPECT_EQ(child->get_parent(), nullptr);
    EXPECT_EQ(child->get_parents_index(), 0);
    EXPECT_EQ(read_text(file_of(2)), before);
}
} // namespace
} // namespace kestrovia::test
