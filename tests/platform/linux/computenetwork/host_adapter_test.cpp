// A network bound to a host adapter, in the bridge mode, when the adapter is removed or renamed:
// inside a network namespace of the test's own, with one end of a veth pair as the adapter.
#include "support/linux_compute_service.h"
#include "support/network_namespace.h"
#include "support/scoped_env.h"

#include <kestrovia/platform/backends/hcs/api/hcn/hcn_wrapper.h>
#include <kestrovia/platform/linux/computenetwork/host_interface.h>
#include <kestrovia/platform/linux/computenetwork/network_registry.h>

#include <QProcess>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace kestrovia::test
{
namespace
{
using namespace hyperv;
using namespace hyperv::hcn;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

constexpr auto adapter_network = "a4b9ce5a-0c16-3f7e-8a5e-2b1f0b6c1d31";
constexpr auto adapter_endpoint = "db4bdbf0-dc14-407f-9780-525400773101";

std::string shell(const std::string& command)
{
    QProcess process;
    process.start("/bin/sh", {"-c", QString::fromStdString(command)});
    EXPECT_TRUE(process.waitForFinished(30000)) << command;
    return process.readAllStandardOutput().toStdString();
}

CreateNetworkParameters switch_over_ext0()
{
    CreateNetworkParameters params;
    params.name = "Kestrovia vSwitch (ext0)";
    params.type = HcnNetworkType::Transparent();
    params.guid = adapter_network;
    params.policies = {HcnNetworkPolicy{HcnNetworkPolicyType::NetAdapterName(),
                                        HcnNetAdapterNameSettings{"ext0"}}};
    return params;
}

std::vector<std::string> listed_networks()
{
    std::vector<std::string> listed;
    EXPECT_EQ(HCNWrapper::instance().enumerate_networks(listed).code, S_OK);
    return listed;
}

struct AdapterLoss
{
    const char* what;
    const char* loss;
    const char* return_;
};

class HostAdapterGone : public testing::TestWithParam<AdapterLoss>
{
protected:
    ScopedEnv mode{"KESTROVIA_NETWORK_MODE", "bridge"};
    LinuxNetworkService service;
};

// The network of an adapter that the host no longer has under its name is not listed, so that an
// instance with an interface on it is refused at its start, with the network's name, before
// anything is made; its record stays, and once the adapter is back under its name, the network
// is listed and carries endpoints again, with the adapter on its bridge.
TEST_P(HostAdapterGone, itsNetworkIsNotListedUntilTheAdapterIsBack)
{
    if (!inside_network_namespace())
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the bridge mode needs root";
        if (shell("command -v dnsmasq").empty())
            GTEST_SKIP() << "dnsmasq is not installed (scripts/setup)";
        return rerun_in_network_namespace(
            "ip link add ext0 type veth peer name peer0; ip link set ext0 up", true);
    }
    const auto& hcn = HCNWrapper::instance();
    ASSERT_EQ(hcn.create_network(switch_over_ext0()).code, S_OK);
    ASSERT_THAT(listed_networks(), Contains(adapter_network));

    shell(GetParam().loss);
    EXPECT_THAT(listed_networks(), Not(Contains(adapter_network)));
    HcnNetworkInfo info;
    EXPECT_EQ(hcn.query_network(adapter_network, info).code, S_OK);

    shell(GetParam().return_);
    EXPECT_THAT(listed_networks(), Contains(adapter_network));
    ASSERT_EQ(hcn.create_endpoint(
                     {adapter_network, adapter_endpoint, "52-54-00-77-31-01", "kestrovia-bridged"})
                  .code,
              S_OK);
    const auto state = NetworkRegistry{}.read();
    prepare_host_side(*state.network(adapter_network), *state.endpoint(adapter_endpoint));
    EXPECT_THAT(shell("ip -o link show dev ext0"),
                HasSubstr("master " + *state.network(adapter_network)->bridge));
    EXPECT_EQ(hcn.delete_network(adapter_network).code, S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    RemovedOrRenamed, HostAdapterGone,
    testing::Values(AdapterLoss{"removed", "ip link delete ext0",
                                "ip link add ext0 type veth peer name peer0; ip link set ext0 up"},
                    AdapterLoss{"renamed", "ip link set ext0 down; ip link set ext0 name ext9",
                                "ip link set ext9 name ext0; ip link set ext0 up"}),
    [](const auto& info) { return std::string{info.param.what}; });
} // namespace
} // namespace kestrovia::test
