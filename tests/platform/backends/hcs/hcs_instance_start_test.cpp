// What an HCS instance starts with, over a faked compute service: the CPU count and memory of its
// description as it is at the start, whatever compute system it holds by then (one made at
// construction and never started, one left by a failed start); a saved memory image restored only
// into the shape it was taken with, and a cold boot when it does not fit or does not restore; the
// service's own account of a failed start in the error.
#include "hcs_instance_fixture.h"

#include <kestrovia/platform/backends/hcs/hcs_virtual_machine_exceptions.h>
#include <kestrovia/ssh/known_host_key.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;
using State = VirtualMachine::State;

const OperationResult failure{hyperv::E_FAIL, u"it failed"};
constexpr auto terminated_during_start = hyperv::hresult(0x80370100);

class HCSInstanceStart : public HcsInstanceTest
{
protected:
    fs::path saved_shape_file() const { return dir / "disk.SavedState.json"; }
    // The guest's SSH host key as the instance pinned it.
    fs::path pinned_key() const { return dir / KnownHostKey::file_name; }
    void pin_a_key() const { std::ofstream{pinned_key()} << "ssh-ed25519 AAAA pinned\n"; }

    boost::json::object saved_shape() const
    {
        std::ifstream in{saved_shape_file()};
        std::stringstream text;
        text << in.rdbuf();
        return boost::json::parse(text.str()).as_object();
    }

    void write_saved_shape(int cpus, const char* memory, const char* disk) const
    {
        std::ofstream{saved_shape_file()}
            << boost::json::serialize(boost::json::object{{"cpus", cpus},
                                                          {"memory", MemorySize{memory}.in_bytes()},
                                                          {"disk", MemorySize{disk}.in_bytes()}});
    }

    // A compute system whose start fails once, with the service's error record.
    void fail_next_start(const char16_t* record)
    {
        EXPECT_CALL(*services.hcs, start_compute_system)
            .WillOnce(Return(OperationResult{terminated_during_start, record}))
            .WillRepeatedly(DoDefault());
    }
};

constexpr auto emulator_refusal =
    u"{\"Error\":-2143878912,\"ErrorMessage\":\"the emulator did not start: qemu-system-x86_64: "
    u"Invalid SMP CPUs 99999\"}";

TEST_F(HCSInstanceStart, aComputeSystemThatNeverStartedIsMadeAnewWhenTheResourcesChanged)
{
    struct Case
    {
        const char* how_it_was_left;
        bool failed_start;
    };
    for (const auto& [how, failed_start] :
         {Case{"made with the instance (a clone)", false}, Case{"left by a failed start", true}})
    {
        SCOPED_TRACE(how);
        services.created.clear();
        const auto vm = make_instance();
        if (failed_start)
        {
            fail_next_start(emulator_refusal);
            EXPECT_THROW(vm->start(), hyperv::StartComputeSystemException);
            ASSERT_EQ(services.systems.at("alpha"), ComputeSystemState::created);
        }

        vm->update_cpus(3);
        vm->resize_memory(MemorySize{"768M"});
        vm->start();

        ASSERT_EQ(services.created.size(), 2u);
        EXPECT_EQ(services.created.back().processor_count, 3u);
        EXPECT_EQ(services.created.back().memory_size_mb, 768u);
        EXPECT_EQ(services.systems.at("alpha"), ComputeSystemState::running);
        EXPECT_EQ(vm->state(), State::starting);
        vm->change_state(State::off);
        services.systems.erase("alpha");
    }
}

// A start runs on a worker while the daemon answers queries about the instance: a query while the
// start makes the compute system anew answers from what the instance holds, and opens no system of
// its own in between (it would race the start for the handle).
TEST_F(HCSInstanceStart, aQueryWhileAStartMakesTheSystemAnewOpensNoneOfItsOwn)
{
    const auto vm = make_instance();
    vm->update_cpus(3);

    std::promise<void> entered;
    std::promise<void> release;
    const auto released = release.get_future().share();
    std::atomic<bool> held{false};
    std::atomic<int> opened_while_held{0};
    EXPECT_CALL(*services.hcs, open_compute_system)
        .WillRepeatedly(
            [&](const std::string& name, HcsSystemHandle& out)
            {
                if (held)
                    ++opened_while_held;
                out.reset();
                if (!services.systems.contains(name))
                    return OperationResult{hyperv::HCS_E_SYSTEM_NOT_FOUND, u"not found"};
                out = services.handle_for(name);
                return OperationResult{};
            });
    EXPECT_CALL(*services.hcs, create_compute_system)
        .WillOnce(
            [&](const hyperv::hcs::CreateComputeSystemParameters& params, HcsSystemHandle& out)
            {
                held = true;
                entered.set_value();
                released.wait();
                held = false;
                services.created.push_back(params);
                services.systems[params.name] = ComputeSystemState::created;
                out = services.handle_for(params.name);
                return OperationResult{};
            });

    auto start = std::async(std::launch::async, [&] { vm->start(); });
    ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(vm->current_state(), State::off);
    release.set_value();
    start.get();

    EXPECT_EQ(opened_while_held.load(), 0);
    EXPECT_EQ(services.created.back().processor_count, 3u);
    EXPECT_EQ(services.systems.at("alpha"), ComputeSystemState::running);
    EXPECT_EQ(vm->current_state(), State::starting);
    vm->change_state(State::off);
}

TEST_F(HCSInstanceStart, aFailedStartSaysWhatTheServiceSaid)
{
    const auto vm = make_instance();
    vm->change_state(State::stopped);
    fail_next_start(emulator_refusal);

    EXPECT_THAT([&vm] { vm->start(); },
                ThrowsMessage<hyperv::StartComputeSystemException>(
                    AllOf(StartsWith("Could not start the VM: 0x80370100"),
                          HasSubstr("\nthe emulator did not start: qemu-system-x86_64: Invalid "
                                    "SMP CPUs 99999"))));
    EXPECT_EQ(vm->state(), State::stopped);
}

TEST_F(HCSInstanceStart, aSuspendRecordsTheShapeTheMachineWasMadeWith)
{
    const auto vm = make_instance();
    vm->start();
    vm->change_state(State::running);

    vm->suspend();

    ASSERT_TRUE(fs::exists(saved_state_file()));
    const auto shape = saved_shape();
    EXPECT_EQ(shape.at("cpus").as_int64(), 2);
    EXPECT_EQ(shape.at("memory").as_int64(), MemorySize{"1G"}.in_bytes());
    EXPECT_EQ(shape.at("disk").as_int64(), MemorySize{"5G"}.in_bytes());

    // Restored into that shape: the image and its shape are gone once the guest runs again, and
    // the guest keeps its host key.
    pin_a_key();
    std::vector<std::string> notices;
    vm->start_and_report(notices);
    EXPECT_TRUE(fs::exists(pinned_key()));
    EXPECT_EQ(services.created.back().saved_state_file_path, saved_state_file());
    EXPECT_TRUE(notices.empty());
    EXPECT_FALSE(fs::exists(saved_state_file()));
    EXPECT_FALSE(fs::exists(saved_shape_file()));
    vm->change_state(State::off);
}

TEST_F(HCSInstanceStart, aSavedStateOfAnotherShapeGivesWayToAColdBootWithANotice)
{
    write_saved_state();
    write_saved_shape(4, "2G", "5G");
    pin_a_key();
    // Made at construction to restore the image: it must not start so.
    const auto vm = make_instance();
    ASSERT_EQ(vm->current_state(), State::suspended);
    ASSERT_EQ(services.created.back().saved_state_file_path, saved_state_file());

    std::vector<std::string> notices;
    vm->start_and_report(notices);

    EXPECT_FALSE(services.created.back().saved_state_file_path);
    EXPECT_EQ(services.systems.at("alpha"), ComputeSystemState::running);
    EXPECT_FALSE(fs::exists(saved_state_file()));
    EXPECT_FALSE(fs::exists(saved_shape_file()));
    EXPECT_THAT(notices,
                ElementsAre(AllOf(HasSubstr("taken with 4 CPUs, 2.0GiB of memory and a 5.0GiB "
                                            "disk, but the instance now has 2 CPUs, 1.0GiB"),
                                  HasSubstr("boots afresh"))));
    EXPECT_THAT(instance_lines(logging::Level::warning), Contains(HasSubstr("boots afresh")));
    // The guest boots from the same disk, with the host key it had.
    EXPECT_TRUE(fs::exists(pinned_key()));
    vm->change_state(State::off);
}

TEST_F(HCSInstanceStart, aSavedStateThatDoesNotRestoreGivesWayToAColdBootThatSaysWhy)
{
    write_saved_state(); // of an earlier release: no shape recorded
    pin_a_key();
    const auto vm = make_instance();
    vm->change_state(State::suspended);
    fail_next_start(u"{\"Error\":-2147467259,\"ErrorMessage\":\"the emulator said: Length "
                    u"mismatch: pc.ram\"}");

    std::vector<std::string> notices;
    vm->start_and_report(notices);

    ASSERT_EQ(services.created.size(), 2u);
    EXPECT_TRUE(services.created.front().saved_state_file_path);
    EXPECT_FALSE(services.created.back().saved_state_file_path);
    EXPECT_EQ(services.systems.at("alpha"), ComputeSystemState::running);
    EXPECT_EQ(vm->state(), State::starting);
    EXPECT_FALSE(fs::exists(saved_state_file()));
    EXPECT_THAT(notices, ElementsAre(AllOf(
                             StartsWith("The saved state of alpha could not be restored"),
                             HasSubstr("Length mismatch: pc.ram"), HasSubstr("boots afresh"))));
    EXPECT_TRUE(fs::exists(pinned_key()));
    vm->change_state(State::off);
}

TEST_F(HCSInstanceStart, anInstanceWhoseRestoreAndColdBootFailIsLeftStartableNotSuspended)
{
    write_saved_state();
    const auto vm = make_instance();
    vm->change_state(State::suspended);
    // The restore fails, and so does the cold boot after it.
    EXPECT_CALL(*services.hcs, start_compute_system)
        .WillOnce(Return(failure))
        .WillOnce(Return(failure))
        .WillRepeatedly(DoDefault());

    EXPECT_THAT([&vm] { vm->start(); }, ThrowsMessage<hyperv::StartComputeSystemException>(
                                            StartsWith("Could not start the VM: 0x80004005")));
    EXPECT_FALSE(fs::exists(saved_state_file()));
    EXPECT_EQ(vm->state(), State::off);

    // Nothing of the failed restore stays in the way of the next start.
    vm->start();
    EXPECT_FALSE(services.created.back().saved_state_file_path);
    EXPECT_EQ(services.systems.at("alpha"), ComputeSystemState::running);
    vm->change_state(State::off);
}
} // namespace
} // namespace kestrovia::test
