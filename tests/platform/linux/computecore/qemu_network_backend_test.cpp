// The user-networking back end of an adapter as the emulator receives it: whatever address of its
// subnet the endpoint holds, the emulator starts with it, its lease and name server apart.
#include "../../../../src/platform/linux/computecore/qemu_command_line.h"
#include "support/test_guest.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace kestrovia::hyperv::hcs
{
namespace
{
namespace json = boost::json;

TEST(QemuNetworkBackend, everyEndpointAddressGetsANameServerApartFromItsLeaseAndTheHost)
{
    hcn::NetworkRecord network;
    network.subnet = Subnet{"10.97.0.0/24"};
    const auto host = network.gateway()->as_string();

    // The emulator's own choice of name server is the subnet's third address.
    for (const auto* address : {"10.97.0.2", "10.97.0.3", "10.97.0.4", "10.97.0.254"})
    {
        SCOPED_TRACE(address);
        hcn::EndpointRecord endpoint;
        endpoint.address = IPAddress{address};
        const auto backend = network_backend(network, endpoint, "net0");
        const auto dns = json::value_to<std::string>(backend.at("dns"));
        EXPECT_EQ(json::value_to<std::string>(backend.at("dhcpstart")), address);
        EXPECT_NE(dns, address);
        EXPECT_NE(dns, host);
        EXPECT_TRUE(network.subnet->contains(IPAddress{dns})) << dns;

        if (test::run_command("sh", {"-c", "command -v qemu-system-x86_64"}).exit_code != 0)
            continue;
        // Refused options end the emulator at once with their message; accepted ones leave it
        // waiting, paused, until the time-out.
        const auto started = test::run_command("qemu-system-x86_64",
                                               {"-nodefaults", "-no-user-config", "-display",
                                                "none", "-S", "-netdev", json::serialize(backend)},
                                               std::chrono::seconds{2});
        EXPECT_EQ(started.exit_code, -1) << started.output;
    }
}
} // namespace
} // namespace kestrovia::hyperv::hcs
