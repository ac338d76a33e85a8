/*
 * Checks that populate_runtime_info runs one command in the guest, reads its "key: value" lines
 * into a DetailedInfoItem and adds the instance's addresses. The virtual machine is a mock that
 * returns prepared output, so no guest is needed.
 */
#include "mocks/mock_virtual_machine.h"
#include "runtime_instance_info_helper.h"

#include <kestrovia/rpc/runtime_info.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kv = kestrovia;
using namespace testing;

namespace
{
// current_release has no value here, so the release name passed by the caller, "Orlena 24.04", is
// used instead.
const std::string guest_output = "loadavg: 0.01 0.02 0.03\nmem_usage: 100\nmem_total: 2000\n"
                                 "disk_usage: 300\ndisk_total: 4000\ncpus: 2\n"
                                 "cpu_times: cpu  1 2 3\nuptime: 5 minutes\ncurrent_release:\n";

struct RuntimeInstanceInfoHelperTest : Test
{
    NiceMock<kv::test::MockVirtualMachine> vm{"vm1", kv::VirtualMachine::State::running};
    kv::DetailedInfoItem item;
};

TEST_F(RuntimeInstanceInfoHelperTest, oneQuietCommandFillsTheItemAndTheManagementAddressLeads)
{
    for (const bool parallel : {false, true})
    {
        kv::DetailedInfoItem filled;
        EXPECT_CALL(vm, ssh_exec(kv::runtime_info_command(parallel), true))
            .WillOnce(Return(guest_output));
        ON_CALL(vm, management_ipv4).WillByDefault(Return(kv::IPAddress{"10.0.0.2"}));
        // The management address comes second in this list, yet it must lead the result and appear
        // there only once.
        ON_CALL(vm, get_all_ipv4)
            .WillByDefault(
                Return(std::vector{kv::IPAddress{"192.168.1.7"}, kv::IPAddress{"10.0.0.2"}}));

        kv::RuntimeInstanceInfoHelper::populate_runtime_info(vm, filled, "Orlena 24.04", parallel);

        const auto& details = filled.instance_info();
        EXPECT_EQ(details.load(), "0.01 0.02 0.03");
        EXPECT_EQ(filled.memory_total(), "2000");
        EXPECT_EQ(filled.cpu_count(), "2");
        EXPECT_EQ(details.uptime(), "5 minutes");
        EXPECT_EQ(details.current_release(), "Orlena 24.04");
        EXPECT_THAT(details.ipv4(), ElementsAre("10.0.0.2", "192.168.1.7"));
    }
}

// The first call fails in the command itself. The second gets output with mem_usage but none of
// the other keys, which is an error too, not a partly filled item.
TEST_F(RuntimeInstanceInfoHelperTest, failuresOfTheCommandOrItsOutputReachTheCaller)
{
    EXPECT_CALL(vm, ssh_exec)
        .WillOnce(Throw(std::runtime_error{"SSH unavailable on instance vm1: not running"}))
        .WillOnce(Return("mem_usage: 1\n"));
    EXPECT_THROW(kv::RuntimeInstanceInfoHelper::populate_runtime_info(vm, item, "", false),
                 std::runtime_error);
    EXPECT_THROW(kv::RuntimeInstanceInfoHelper::populate_runtime_info(vm, item, "", false),
                 std::runtime_error);
}
} // namespace
