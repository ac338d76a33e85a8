#include "mocks/mock_platform.h"
#include "support/network_namespace.h"
#include "support/replaced_singleton.h"

#include <kestrovia/platform/subnet_block_allocator.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace kestrovia;
using testing::_;
using testing::Return;

namespace
{
using ReplacedPlatform = test::ReplacedSingleton<platform::Platform, test::MockPlatform>;

// A host that uses the given subnets, for as long as the set holds them.
void host_uses(ReplacedPlatform& platform, const std::set<std::string>& used)
{
    ON_CALL(*platform, subnet_used_locally(_))
        .WillByDefault([&used](const Subnet& subnet) { return used.contains(subnet.as_string()); });
}

std::string exhaustion_of(SubnetBlockAllocator& allocator)
{
    try
    {
        allocator.next_available();
    }
    catch (const std::invalid_argument& e)
    {
        return e.what();
    }
    return "no error";
}
} // namespace

TEST(SubnetBlockAllocator, SkipsBlocksInUseAndNeverOffersThemAgain)
{
    ReplacedPlatform platform;
    std::set<std::string> used{"10.97.0.0/24", "10.97.2.0/24"};
    host_uses(platform, used);

    SubnetBlockAllocator allocator{Subnet{"10.97.0.0/16"}, 24};
    EXPECT_EQ(allocator.next_available().as_string(), "10.97.1.0/24");
    EXPECT_EQ(allocator.next_available().as_string(), "10.97.3.0/24");
    used.clear(); // the host stops using them

    std::vector<std::string> rest;
    for (int i = 0; i < 252; ++i)
        rest.push_back(allocator.next_available().as_string());
    EXPECT_EQ(rest.front(), "10.97.4.0/24");
    EXPECT_EQ(rest.back(), "10.97.255.0/24");
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "10.97.0.0/24"), 0);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "10.97.2.0/24"), 0);

    // Exhausted for good: 256 blocks were handed out or skipped.
    EXPECT_EQ(exhaustion_of(allocator), "256 is greater than the largest subnet block index 255");
    EXPECT_EQ(exhaustion_of(allocator), "256 is greater than the largest subnet block index 255");
}

TEST(SubnetBlockAllocator, StartsAtTheBlockOfTheBaseAddressAndWraps)
{
    ReplacedPlatform platform;
    ON_CALL(*platform, subnet_used_locally(_)).WillByDefault(Return(false));

    SubnetBlockAllocator allocator{Subnet{"10.97.5.1/16"}, 24};
    std::vector<std::string> blocks;
    for (int i = 0; i < 256; ++i)
        blocks.push_back(allocator.next_available().as_string());
    EXPECT_EQ(blocks[0], "10.97.5.0/24");
    EXPECT_EQ(blocks[250], "10.97.255.0/24");
    EXPECT_EQ(blocks[251], "10.97.0.0/24");
    EXPECT_EQ(blocks[255], "10.97.4.0/24");
    EXPECT_EQ(std::set<std::string>(blocks.begin(), blocks.end()).size(), 256u);

    SubnetBlockAllocator hosts{Subnet{"192.168.4.6/30"}, 32};
    EXPECT_EQ(hosts.next_available().as_string(), "192.168.4.6/32");
    EXPECT_EQ(hosts.next_available().as_string(), "192.168.4.7/32");
    EXPECT_EQ(hosts.next_available().as_string(), "192.168.4.4/32");
    EXPECT_EQ(hosts.next_available().as_string(), "192.168.4.5/32");
    EXPECT_EQ(exhaustion_of(hosts), "4 is greater than the largest subnet block index 3");
}

TEST(SubnetBlockAllocator, RefusesBlocksWiderThanItsBase)
{
    try
    {
        SubnetBlockAllocator{Subnet{"10.97.0.0/16"}, 8};
        ADD_FAILURE() << "a /8 block in a /16 was accepted";
    }
    catch (const std::logic_error& e)
    {
        EXPECT_STREQ(e.what(), "A subnet with prefix length 8 cannot be contained by 10.97.0.0/16");
    }
    EXPECT_NO_THROW((SubnetBlockAllocator{Subnet{"10.97.0.0/16"}, 16}));
}

// The real host, in a namespace of the test's own: a link holding 10.97.0.1/24 and a /32
// address elsewhere (as a VPN would add).
TEST(SubnetBlockAllocator, SkipsTheBlocksOfTheHostsOwnAddresses)
{
    if (!test::inside_network_namespace())
        return test::rerun_in_network_namespace(
            "ip link add v0 type veth peer name v1\n"
            "ip addr add 10.97.0.1/24 dev v0\nip addr add 10.97.2.77/32 dev v0\n"
            "ip addr add 172.16.9.1/32 dev v1");

    auto& host = platform::Platform::instance();
    EXPECT_TRUE(host.subnet_used_locally(Subnet{"10.97.0.0/24"}));
    EXPECT_FALSE(host.subnet_used_locally(Subnet{"10.97.1.0/24"}));

    SubnetBlockAllocator allocator{host.zone_subnet_range({}), 24};
    EXPECT_EQ(allocator.next_available().as_string(), "10.97.1.0/24");
    EXPECT_EQ(allocator.next_available().as_string(), "10.97.3.0/24");
}
