/*
 * These tests drive the wrappers through the process-wide singleton tables, first with every table
 * reset and then with a replaced one. The wrappers are never rebuilt, so a table swapped in by
 * replace must be picked up by the next wrapper call. Each test changes shared state and therefore
 * resets a table itself.
 */
#include "mocks/mock_hcs_api.h"

#include <kestrovia/platform/backends/hcs/api/hcn/hcn_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/hcs/hcs_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_wrapper.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrovia::test
{
namespace
{
using namespace hyperv;

// Without a compute service installed behind them, the tables answer as a host that has none,
// and callers see the code that carries the feature hint.
TEST(FunctionTables, withoutAServiceEveryOperationFailsCleanly)
{
    Singleton<hcs::HCSAPI>::reset();
    Singleton<hcn::HCNAPI>::reset();
    Singleton<virtdisk::VirtDiskAPI>::reset();

    hcs::HcsSystemHandle handle;
    EXPECT_EQ(hcs::HCSWrapper::instance().open_compute_system("vm", handle).code,
              HCS_E_SERVICE_NOT_AVAILABLE);
    EXPECT_FALSE(handle);

    EXPECT_EQ(
        hcn::HCNWrapper::instance().delete_endpoint("6ba7b810-9dad-11d1-80b4-00c04fd430c8").code,
        HCS_E_SERVICE_NOT_AVAILABLE);
    std::vector<std::string> networks;
    EXPECT_EQ(hcn::HCNWrapper::instance().enumerate_networks(networks).code,
              HCS_E_SERVICE_NOT_AVAILABLE);

    virtdisk::VirtualDiskInfo info;
    const auto result =
        virtdisk::VirtDiskWrapper::instance().get_virtual_disk_info("/x.vhdx", info);
    // The disk wrapper reports its own failure code and text here, not the compute service's code.
    EXPECT_EQ(result.code, E_FAIL);
    EXPECT_EQ(result.message, u"open_virtual_disk failed!");
}

// Holds a reference to the test's flag, so the flag must outlive the table.
struct CountingHCSAPI : MockHCSAPI
{
    explicit CountingHCSAPI(const Singleton<hcs::HCSAPI>::Pass& pass, bool& destroyed)
        : MockHCSAPI{pass}, destroyed{destroyed}
    {
    }
    ~CountingHCSAPI() override { destroyed = true; }
    bool& destroyed;
};

TEST(FunctionTables, aSecondReplacementDestroysTheFirstAndTakesTheCalls)
{
    bool first_destroyed = false;
    bool second_destroyed = false;
    auto& first =
        Singleton<hcs::HCSAPI>::replace<testing::StrictMock<CountingHCSAPI>>(first_destroyed);
    (void)first;
    auto& second =
        Singleton<hcs::HCSAPI>::replace<testing::StrictMock<CountingHCSAPI>>(second_destroyed);
    // From here on the reference called first is dangling and must not be used.
    EXPECT_TRUE(first_destroyed);

    EXPECT_CALL(second, HcsGrantVmAccess(testing::_, testing::_)).WillOnce(testing::Return(S_OK));
    EXPECT_EQ(hcs::HCSWrapper::instance().grant_vm_access("vm", "/disk.vhdx").code, S_OK);

    // Reset while second_destroyed is still in scope, because the destructor writes to it.
    Singleton<hcs::HCSAPI>::reset();
    EXPECT_TRUE(second_destroyed);
}
} // namespace
} // namespace kestrovia::test
