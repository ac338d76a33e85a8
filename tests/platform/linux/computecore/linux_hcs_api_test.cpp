// The compute-system table on Linux up to the point where an emulator would start: documents,
// records, grants, states, handles, operations and the codes of each refusal. Booting guests is
// the end-to-end tests' part (tests/e2e/compute_service_test.cpp).
#include "support/compute_system_fixture.h"
#include "support/directory_tree.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/linux_compute_service.h"
#include "support/scoped_env.h"
#include "support/test_guest.h"

#include <kestrovia/platform/backends/hcs/api/hcn/hcn_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/hcs/hcs_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/linux/compute/service_codes.h>
#include <kestrovia/platform/linux/computecore/compute_service.h>
#include <kestrovia/platform/linux/computecore/linux_hcs_api.h>
#include <kestrovia/platform/platform.h>

#include <QByteArray>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace hyperv;
using namespace hyperv::hcs;
using testing::HasSubstr;

constexpr auto network_guid = "5b0c5a4e-1f0e-3c2b-9a8d-7e6f5a4b3c2d";
constexpr auto endpoint_guid = "db4bdbf0-dc14-407f-9780-525400112233";

class LinuxComputeSystems : public testing::Test
{
protected:
    void SetUp() override
    {
        if (missing_guest_boot_tools())
            GTEST_SKIP() << *missing_guest_boot_tools();
        disk = dir / "disk.vhdx";
        ASSERT_EQ(
            virtdisk::VirtDiskWrapper::instance().create_virtual_disk({64 << 20, disk, {}}).code,
            S_OK);
    }

    const HCSWrapper& wrapper() { return HCSWrapper::instance(); }

    CreateComputeSystemParameters parameters(const std::string& name = "one")
    {
        return instance_parameters(name, disk, std::nullopt, std::nullopt);
    }

    // A system of its own (a name and a disk: the server of a disk before may still be ending),
    // started under the stand-in emulator, which follows `plan`.
    void start_stand_in(const std::string& name, const boost::json::object& plan,
                        HcsSystemHandle& handle)
    {
        const ScopedEnv emulator{"KESTROVIA_QEMU", KESTROVIA_SOURCE_DIR
                                 "/tests/platform/linux/computecore/stand_in_emulator"};
        const ScopedEnv plan_variable{"STAND_IN_EMULATOR_PLAN",
                                      QByteArray::fromStdString(boost::json::serialize(plan))};
        const auto own_disk = dir / (name + ".vhdx");
        ASSERT_EQ(virtdisk::VirtDiskWrapper::instance()
                      .create_virtual_disk({64 << 20, own_disk, {}})
                      .code,
                  S_OK);
        ASSERT_EQ(wrapper()
                      .create_compute_system(
                          instance_parameters(name, own_disk, std::nullopt, std::nullopt), handle)
                      .code,
                  S_OK);
        ASSERT_EQ(wrapper().grant_vm_access(name, dir.path()).code, S_OK);
        ASSERT_EQ(wrapper().start_compute_system(handle).code, S_OK);
    }

    // Ends a stand-in's system, and with it its disk's server, which the stand-in never lets go
    // of.
    void end_stand_in(const std::string& name, const HcsSystemHandle& handle)
    {
        const auto server = HostProcess::from_pid_file(compute_system_directory(name) / "disk0.pid",
                                                       service.root().string());
        ASSERT_EQ(wrapper().terminate_compute_system(handle).code, S_OK);
        EXPECT_EQ(state_of(handle), ComputeSystemState::stopped);
        ASSERT_TRUE(server);
        EXPECT_TRUE(server->wait_for_exit(std::chrono::seconds{30}));
    }

    LinuxComputeService service;
    TempDir dir;
    fs::path disk;
};

TEST_F(LinuxComputeSystems, aCreatedSystemHasItsRecordStateFilesAndProperties)
{
    HcsSystemHandle handle;
    ASSERT_EQ(wrapper().create_compute_system(parameters(), handle).code, S_OK);
    ASSERT_TRUE(handle);
    EXPECT_EQ(state_of(handle), ComputeSystemState::created);

    // The state files: the firmware's variables from their template, and an empty runtime file,
    // both for the daemon's eyes only.
    const auto vmgs = dir / "disk.vmgs";
    const auto vmrs = dir / "disk.vmrs";
    EXPECT_EQ(fs::file_size(vmgs), fs::file_size("/usr/share/OVMF/OVMF_VARS_4M.fd"));
    EXPECT_EQ(fs::file_size(vmrs), 0u);
    for (const auto& file : {vmgs, vmrs})
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);

    std::string runtime_id;
    const auto properties = wrapper().get_compute_system_guid(handle, runtime_id);
    ASSERT_EQ(properties.code, S_OK);
    const auto document = boost::json::parse(platform::to_narrow(properties.message)).as_object();
    EXPECT_EQ(document.at("Owner").as_string(), "Kestrovia");
    EXPECT_EQ(document.at("State").as_string(), "Created");
    EXPECT_EQ(runtime_id.size(), 36u);

    const auto record = compute_system_directory("one");
    EXPECT_TRUE(fs::exists(record / "document.json"));
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_all);

    // Names are identifiers, not paths.
    HcsSystemHandle other;
    EXPECT_EQ(wrapper().create_compute_system(parameters("../../etc"), other).code, S_OK);
    EXPECT_EQ(compute_system_directory("../../etc").parent_path(), service.root() / "systems");
}

// A stopped system, or one that never ran, is forgotten with its last handle; its identifier is
// free again.
// A link planted where a compute system's folder goes is never followed: the system gets a
// folder of its own, and what the link pointed to stays as it was.
TEST_F(LinuxComputeSystems, aLinkInPlaceOfTheSystemsFolderIsNeverFollowed)
{
    const auto outside = dir / "outside";
    fs::create_directories(outside);
    for (const auto* name : {"serial.log", "qemu.log", "document.json"})
        write_text(outside / name, "not the service's\n");
    const auto before = describe_tree(outside);
    const auto record = compute_system_directory("one");
    fs::create_directories(record.parent_path());
    fs::create_directory_symlink(outside, record);

    HcsSystemHandle handle;
    ASSERT_EQ(wrapper().create_compute_system(parameters(), handle).code, S_OK);

    EXPECT_EQ(describe_tree(outside), before);
    EXPECT_FALSE(fs::is_symlink(record));
    EXPECT_TRUE(fs::exists(record / "document.json"));
}

TEST_F(LinuxComputeSystems, isForgottenWithItsLastHandleOnceItDoesNotRun)
{
    HcsSystemHandle handle;
    ASSERT_EQ(wrapper().create_compute_system(parameters(), handle).code, S_OK);
    HcsSystemHandle twice;
    EXPECT_EQ(wrapper().create_compute_system(parameters(), twice).code,
              HCS_E_SYSTEM_ALREADY_EXISTS);
    EXPECT_FALSE(twice);

    HcsSystemHandle second;
    ASSERT_EQ(wrapper().open_compute_system("one", second).code, S_OK);
    ASSERT_EQ(wrapper().terminate_compute_system(handle).code, S_OK);
    EXPECT_EQ(state_of(second), ComputeSystemState::stopped);
    handle.reset();
    EXPECT_EQ(state_of(second), ComputeSystemState::stopped);
    second.reset();

    HcsSystemHandle reopened;
    EXPECT_EQ(wrapper().open_compute_system("one", reopened).code, HCS_E_SYSTEM_NOT_FOUND);
    EXPECT_FALSE(fs::exists(compute_system_directory("one")));
    EXPECT_EQ(wrapper().create_compute_system(parameters(), reopened).code, S_OK);
}

// Start refuses a disk, a parent of it or a state file that the system was not granted, as the
// host service does; nothing is started then.
TEST_F(LinuxComputeSystems, startNeedsAGrantForEveryFileItOpens)
{
    const auto child = dir / "1.avhdx";
    ASSERT_EQ(virtdisk::VirtDiskWrapper::instance()
                  .create_virtual_disk({0, child, virtdisk::ParentPathParameters{disk}})
                  .code,
              S_OK);
    auto params = instance_parameters("one", child, std::nullopt, std::nullopt);
    HcsSystemHandle handle;
    ASSERT_EQ(wrapper().create_compute_system(params, handle).code, S_OK);
    // The state files were granted when they were made; the disk and its parent were not.
    ASSERT_EQ(wrapper().grant_vm_access("one", child).code, S_OK);
    auto started = wrapper().start_compute_system(handle);
    EXPECT_EQ(started.code, E_ACCESSDENIED);
    EXPECT_THAT(platform::to_narrow(started.message), HasSubstr(disk.string()));

    ASSERT_EQ(wrapper().grant_vm_access("one", dir / "missing").code,
              hresult_from_win32(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(wrapper().grant_vm_access("one", dir.path()).code, S_OK);
    ASSERT_EQ(wrapper().revoke_vm_access("one", dir.path()).code, S_OK);
    EXPECT_EQ(wrapper().start_compute_system(handle).code, E_ACCESSDENIED);
    EXPECT_EQ(state_of(handle), ComputeSystemState::created);
    EXPECT_FALSE(fs::exists(compute_system_directory("one") / "qemu.pid"));
}

// Revoking the last grant of a system leaves no record of its grants behind.
TEST_F(LinuxComputeSystems, theLastRevokedGrantTakesTheRecordAlong)
{
    const auto records = [&]
    {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator{service.root() / "grants", error})
            if (entry.path().extension() == ".json")
                names.push_back(entry.path().filename().string());
        return names;
    };
    ASSERT_EQ(wrapper().grant_vm_access("one", disk).code, S_OK);
    ASSERT_EQ(wrapper().grant_vm_access("one", dir.path()).code, S_OK);
    ASSERT_EQ(records().size(), 1u);

    ASSERT_EQ(wrapper().revoke_vm_access("one", disk).code, S_OK);
    EXPECT_EQ(records().size(), 1u);
    ASSERT_EQ(wrapper().revoke_vm_access("one", dir.path()).code, S_OK);
    EXPECT_THAT(records(), testing::IsEmpty());
    // Revoking again changes nothing.
    EXPECT_EQ(wrapper().revoke_vm_access("one", dir.path()).code, S_OK);
}

TEST_F(LinuxComputeSystems, documentsAndEndpointsAreChecked)
{
    auto params = parameters();
    params.network_adapters.push_back({endpoint_guid, "52-54-00-11-22-33"});
    HcsSystemHandle handle;
    EXPECT_EQ(wrapper().create_compute_system(params, handle).code, HCN_E_ENDPOINT_NOT_FOUND);
    EXPECT_FALSE(handle);

    // Through the table itself: a document that is no JSON.
    const auto& api = HCSAPI::instance();
    const auto operation = api.HcsCreateOperation(nullptr, nullptr);
    HCS_SYSTEM system = nullptr;
    ASSERT_EQ(api.HcsCreateComputeSystem(u"bad", u"{ not json", operation, nullptr, &system), S_OK);
    PWSTR result = nullptr;
    EXPECT_EQ(api.HcsWaitForOperationResult(operation, 10000, &result), HCS_E_INVALID_JSON);
    ASSERT_NE(result, nullptr);
    EXPECT_THAT(platform::to_narrow(wide_view(result)), HasSubstr("\"Error\""));
    api.LocalFree(result);
    EXPECT_EQ(system, nullptr);
    // One operation serves one call.
    EXPECT_EQ(api.HcsCreateComputeSystem(u"bad", u"{}", operation, nullptr, &system),
              HCS_E_OPERATION_ALREADY_STARTED);
    api.HcsCloseOperation(operation);

    const auto unused = api.HcsCreateOperation(nullptr, nullptr);
    EXPECT_EQ(api.HcsWaitForOperationResult(unused, 0, nullptr), HCS_E_OPERATION_NOT_STARTED);
    api.HcsCloseOperation(unused);
}

TEST_F(LinuxComputeSystems, operationsOutOfOrderGiveTheInvalidStateCode)
{
    HcsSystemHandle handle;
    ASSERT_EQ(wrapper().create_compute_system(parameters(), handle).code, S_OK);
    EXPECT_EQ(wrapper().pause_compute_system(handle).code, HCS_E_INVALID_STATE);
    EXPECT_EQ(wrapper().resume_compute_system(handle).code, HCS_E_INVALID_STATE);
    EXPECT_EQ(wrapper().save_compute_system(handle, dir / "disk.SavedState.vmrs").code,
              HCS_E_INVALID_STATE);
    EXPECT_FALSE(fs::exists(dir / "disk.SavedState.vmrs"));
    ASSERT_EQ(wrapper().shutdown_compute_system(handle).code, S_OK);
    EXPECT_EQ(state_of(handle), ComputeSystemState::stopped);
    EXPECT_EQ(wrapper().start_compute_system(handle).code, HCS_E_INVALID_STATE);
    EXPECT_EQ(wrapper()
                  .modify_compute_system(handle, {std::string{resource_paths::memory_size},
                                                  HcsRequestType::Update(), 1024u})
                  .code,
              E_NOTIMPL);
}

// Without the emulator there is no compute service, and the caller sees the code that carries
// the feature hint.
TEST_F(LinuxComputeSystems, withoutTheEmulatorTheServiceIsUnavailable)
{
    const auto refused = [&]
    {
        HcsSystemHandle handle;
        const auto result = wrapper().create_compute_system(parameters(), handle);
        EXPECT_FALSE(handle);
        EXPECT_THAT(fmt::format("{}", result),
                    HasSubstr("(Hint: Did you enable the `Virtual Machine Platform` feature?)"));
        return result.code;
    };
    {
        const ScopedEnv setting{"KESTROVIA_QEMU", "/nonexistent/qemu-system-x86_64"};
        EXPECT_EQ(refused(), HCS_E_SERVICE_NOT_AVAILABLE);
    }
    {
        const ScopedEnv setting{"KESTROVIA_QEMU", std::nullopt};
        const ScopedEnv path{"PATH", "/nonexistent"};
        EXPECT_EQ(refused(), HCS_E_SERVICE_NOT_AVAILABLE);
    }
}
// The emulator stops the guest for a write it cannot make (a full host file system) while the
// service waits for an answer that the guest's state follows from: a start's or a resume's
// "cont", or a new service's first question of an emulator that runs. The system is paused for
// the emulator's reason, whether the failure came before the answer or right after it, and the
// watch for room, finding room, sets the guest going again. A stand-in emulator sends the
// messages in the orders that a real guest gives only by chance.
TEST_F(LinuxComputeSystems, aPauseTheEmulatorMakesWhileAnAnswerIsOnItsWayStands)
{
    const boost::json::object io_error{{"event", "BLOCK_IO_ERROR"},
                                       {"data",
                                        {{"device", ""},
                                         {"node-name", "disk0"},
                                         {"operation", "write"},
                                         {"action", "stop"},
                                         {"nospace", true},
                                         {"reason", "No space left on device"}}}};
    const boost::json::array before_answer{"RESUME", io_error, "STOP", "return"};
    const boost::json::array after_answer{"RESUME", "return", io_error, "STOP"};
    enum class Step
    {
        start,
        resume, // after a pause on request
        adopt,
    };
    struct Case
    {
        const char* what;
        Step step;
        boost::json::object plan;
    };
    int cases = 0;
    for (const auto& [what, step, plan] : {
             Case{"start, failure before the answer", Step::start, {{"cont", {before_answer}}}},
             Case{"start, failure after the answer", Step::start, {{"cont", {after_answer}}}},
             Case{"resume, failure before the answer",
                  Step::resume,
                  {{"cont", {nullptr, before_answer}}}},
             Case{"resume, failure after the answer",
                  Step::resume,
                  {{"cont", {nullptr, after_answer}}}},
             Case{"adoption, failure after the answer",
                  Step::adopt,
                  {{"query-status", {boost::json::array{"return", io_error, "STOP"}}}}},
         })
    {
        SCOPED_TRACE(what);
        const auto name = fmt::format("case{}", ++cases);
        HcsSystemHandle handle;
        ASSERT_NO_FATAL_FAILURE(start_stand_in(name, plan, handle));
        if (step == Step::resume)
        {
            ASSERT_EQ(wrapper().pause_compute_system(handle).code, S_OK);
            ASSERT_EQ(wrapper().resume_compute_system(handle).code, S_OK);
        }
        if (step == Step::adopt)
        {
            // The daemon restarts: a fresh table finds the emulator and asks it how the guest is.
            Singleton<HCSAPI>::replace<LinuxHCSAPI>();
            handle.reset();
            ASSERT_EQ(wrapper().open_compute_system(name, handle).code, S_OK);
        }
        // A reason is shown only while the system is paused.
        std::string reason;
        EXPECT_TRUE(eventually([&] { return !(reason = pause_reason(handle)).empty(); }, 10s))
            << "state " << static_cast<int>(state_of(handle));
        EXPECT_THAT(reason, HasSubstr("(io-error)"));
        // The test's folder has room: the watch resumes the guest by itself.
        EXPECT_TRUE(
            eventually([&] { return state_of(handle) == ComputeSystemState::running; }, 30s));
        EXPECT_EQ(pause_reason(handle), "");
        end_stand_in(name, handle);
    }
}

// The emulator stops a guest by itself for more than a failed write: on an error it cannot go
// on from, or a guest's panic where it pauses, it says no more than STOP, and its run state
// tells why. The system is paused for that reason while the service runs, not only once a new
// one adopts the emulator, and a resume asked for ends it. A pause asked for stays one with no
// reason: the STOP that it brings is asked about after it.
TEST_F(LinuxComputeSystems, aStopTheEmulatorMakesByItselfPausesTheSystemForItsReason)
{
    const auto stop_in = [](const char* run_state) {
        return boost::json::object{{"event", "STOP"}, {"status", run_state}};
    };
    const boost::json::object panic{
        {"event", "GUEST_PANICKED"},
        {"data", {{"action", "pause"}, {"info", {{"type", "hyper-v"}}}}}};
    struct Case
    {
        const char* what;
        boost::json::array after_start;
        const char* reason;
    };
    int cases = 0;
    for (const auto& [what, after_start, reason] :
         {Case{"internal error",
               {"RESUME", "return", stop_in("internal-error")},
               "its emulator paused it (internal-error)"},
          Case{"guest panic",
               {"RESUME", "return", panic, stop_in("guest-panicked")},
               "its emulator paused it (guest-panicked)"}})
    {
        SCOPED_TRACE(what);
        const auto name = fmt::format("stop{}", ++cases);
        HcsSystemHandle handle;
        ASSERT_NO_FATAL_FAILURE(
            start_stand_in(name, {{"cont", boost::json::array{after_start}}}, handle));
        EXPECT_TRUE(eventually([&] { return state_of(handle) == ComputeSystemState::paused; }, 10s))
            << "state " << static_cast<int>(state_of(handle));
        EXPECT_EQ(pause_reason(handle), reason);

        ASSERT_EQ(wrapper().resume_compute_system(handle).code, S_OK);
        EXPECT_EQ(state_of(handle), ComputeSystemState::running);
        EXPECT_EQ(pause_reason(handle), "");
        // Asked for: the emulator's STOP comes before its answer, and its run state is "paused".
        // The second pause, which finds the system paused, comes after the question of why.
        ASSERT_EQ(wrapper().pause_compute_system(handle).code, S_OK);
        ASSERT_EQ(wrapper().pause_compute_system(handle).code, S_OK);
        EXPECT_EQ(state_of(handle), ComputeSystemState::paused);
        EXPECT_EQ(pause_reason(handle), "");
        end_stand_in(name, handle);
    }
}
} // namespace
} // namespace kestrovia::test
