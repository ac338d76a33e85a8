// How an HCS instance builds its compute system from its description: endpoints, parameters,
// grants, and what is undone when a step fails.
#include "hcs_instance_fixture.h"

#include <kestrovia/platform/backends/hcs/hcs_virtual_machine_exceptions.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace testing;
using hyperv::E_FAIL;
using hyperv::hcn::CreateEndpointParameters;
using hyperv::hcs::HcsScsiDeviceType;

// The wrappers' exceptions and log lines print this code as 0x80004005, the value that the
// expected messages below spell out.
const OperationResult failure{E_FAIL, u"it failed"};

// Adds two switches to the shared fixture: a list of networks that can be found by name, and a
// record of the paths granted to the instance. Both install newer ON_CALL defaults, and gmock
// takes the newest one that matches, so a test must call them before its own narrower overrides.
class HCSComputeSystemCreation : public HcsInstanceTest
{
protected:
    // Networks the service lists, by GUID.
    void list_networks(std::vector<std::pair<std::string, std::string>> networks)
    {
        ON_CALL(*services.hcn, enumerate_networks)
            .WillByDefault(
                [networks](std::vector<std::string>& guids)
                {
                    for (const auto& network : networks)
                        guids.push_back(network.first);
                    return OperationResult{};
                });
        // The fixture's own default answers for whatever GUID it is given; this one knows the
        // listed networks only. Even the instance's network_guid gets HCN_E_NETWORK_NOT_FOUND
        // unless the test lists it.
        ON_CALL(*services.hcn, query_network)
            .WillByDefault(
                [networks](const std::string& guid, hyperv::hcn::HcnNetworkInfo& info)
                {
                    for (const auto& [listed, name] : networks)
                        if (listed == guid)
                        {
                            info.guid = guid;
                            info.name = name;
                            info.host_interface_guid = host_interface_guid;
                            return OperationResult{};
                        }
                    return OperationResult{hyperv::HCN_E_NETWORK_NOT_FOUND, u"no network"};
                });
    }

    std::set<fs::path> granted() const { return {grants.begin(), grants.end()}; }

    void record_grants()
    {
        ON_CALL(*services.hcs, grant_vm_access)
            .WillByDefault(
                [this](const std::string& name, const fs::path& path)
                {
                    EXPECT_EQ(name, "alpha");
                    grants.push_back(path);
                    return OperationResult{};
                });
    }

    std::vector<fs::path> grants;
};

// The MAC address is optional in the parameters, and an empty one compares unequal to the text, so
// an endpoint without an address does not match.
MATCHER_P4(Endpoint, network, guid, mac, name, "")
{
    return arg.network_guid == network && arg.endpoint_guid == guid && arg.mac_address == mac &&
           arg.name == name;
}

TEST_F(HCSComputeSystemCreation, aPlainInstanceGetsOneEndpointAndTheDocumentOfItsDescription)
{
    // No action is given, so the call still runs the fake's default and the endpoint is stored.
    // The GUID ends in the digits of the MAC address: 52:54:00:12:34:56 gives 525400123456 as the
    // last group.
    EXPECT_CALL(*services.hcn,
                create_endpoint(Endpoint(std::string{network_guid}, std::string{primary_endpoint},
                                         "52-54-00-12-34-56", "kestrovia-alpha")))
        .Times(1);
    const auto vm = make_instance();

    ASSERT_EQ(services.created.size(), 1u);
    const auto& params = services.created.front();
    EXPECT_EQ(params.name, "alpha");
    EXPECT_EQ(params.memory_size_mb, 1024u);
    EXPECT_EQ(params.processor_count, 2u);
    ASSERT_EQ(params.scsi_devices.size(), 2u);
    EXPECT_EQ(params.scsi_devices[0].type, HcsScsiDeviceType::VirtualDisk());
    EXPECT_EQ(params.scsi_devices[0].name, "Primary disk");
    EXPECT_EQ(params.scsi_devices[0].path, dir / "disk.vhdx");
    EXPECT_FALSE(params.scsi_devices[0].read_only);
    EXPECT_EQ(params.scsi_devices[1].type, HcsScsiDeviceType::Iso());
    EXPECT_EQ(params.scsi_devices[1].name, "bootquill ISO file");
    EXPECT_EQ(params.scsi_devices[1].path, dir / "bootquill-config.iso");
    EXPECT_TRUE(params.scsi_devices[1].read_only);
    ASSERT_EQ(params.network_adapters.size(), 1u);
    EXPECT_EQ(params.network_adapters[0].endpoint_guid, primary_endpoint);
    EXPECT_EQ(params.network_adapters[0].mac_address, "52-54-00-12-34-56");
    // Both state files take the disk's name with another extension: disk.vhdx gives disk.vmgs and
    // disk.vmrs. With no disk.SavedState.vmrs in the folder, the saved-state path stays unset.
    EXPECT_EQ(params.guest_state_file_path, dir / "disk.vmgs");
    EXPECT_EQ(params.runtime_state_file_path, dir / "disk.vmrs");
    EXPECT_FALSE(params.saved_state_file_path);
}

TEST_F(HCSComputeSystemCreation, staleNeighbourEntriesGoUnlessASavedGuestStillUsesTheAddress)
{
    services.neighbours = {permanent_neighbour("10.97.0.9")};
    EXPECT_CALL(*services.netio, DeleteIpNetEntry2).WillOnce(Return(0));
    make_instance();

    // Settles the first half here: the one deletion must have happened already. Only expectations
    // are cleared; the ON_CALL defaults stay, and the fake table still holds the entry, so the
    // second instance meets the same neighbour.
    Mock::VerifyAndClearExpectations(&*services.netio);
    // With no system under the name, opening answers HCS_E_SYSTEM_NOT_FOUND and the second
    // instance has to create one, which is where the saved state comes in.
    services.systems.erase("alpha");
    write_saved_state();
    EXPECT_CALL(*services.netio, DeleteIpNetEntry2).Times(0);
    make_instance();
    EXPECT_EQ(services.created.back().saved_state_file_path, saved_state_file());
}

TEST_F(HCSComputeSystemCreation, extraInterfacesJoinTheNetworkThatCarriesTheirName)
{
    list_networks({{"11111111-1111-1111-1111-111111111111", "Kestrovia vNetwork (zone1)"},
                   {"22222222-2222-2222-2222-222222222222", "Kestrovia vSwitch (eth1)"}});
    desc.extra_interfaces = {{"Kestrovia vSwitch (eth1)", "52:54:00:aa:bb:cc", true}};
    const auto vm = make_instance();

    ASSERT_EQ(services.endpoints.size(), 2u);
    // The same GUID prefix as the primary endpoint, with 52:54:00:aa:bb:cc as the last twelve
    // digits. Both endpoints are named kestrovia-alpha, so the GUID is what tells them apart.
    const auto& extra = services.endpoints.at("db4bdbf0-dc14-407f-9780-525400aabbcc");
    EXPECT_EQ(extra.network_guid, "22222222-2222-2222-2222-222222222222");
    EXPECT_EQ(extra.mac_address, "52-54-00-aa-bb-cc");
    EXPECT_EQ(extra.name, "kestrovia-alpha");
    ASSERT_EQ(services.created.front().network_adapters.size(), 2u);
    EXPECT_EQ(services.created.front().network_adapters[1].mac_address, "52-54-00-aa-bb-cc");
}

TEST_F(HCSComputeSystemCreation, anExtraInterfaceWithoutItsNetworkCreatesNothing)
{
    list_networks({{"11111111-1111-1111-1111-111111111111", "Kestrovia vNetwork (zone1)"}});
    desc.extra_interfaces = {{"gone", "52:54:00:aa:bb:cc", false}};
    // Covers the primary endpoint as well: the networks have to be resolved before the first
    // endpoint is made, so that there is nothing to undo.
    EXPECT_CALL(*services.hcn, create_endpoint).Times(0);
    EXPECT_CALL(*services.hcs, create_compute_system).Times(0);

    EXPECT_THAT([this] { make_instance(); },
                ThrowsMessage<hyperv::CreateEndpointException>(
                    "Could not resolve network `gone` for interface 52:54:00:aa:bb:cc: it is "
                    "missing, ambiguous, or networks could not be listed"));
}

TEST_F(HCSComputeSystemCreation, anEndpointLeftOverByAnEarlierRunIsReplaced)
{
    services.endpoints[primary_endpoint] = {network_guid, primary_endpoint, "52-54-00-12-34-56",
                                            "kestrovia-alpha"};
    {
        // The fake would overwrite an endpoint of the same GUID without complaint, so only this
        // sequence proves that the old one is deleted first. Neither expectation has an action, so
        // the fake still erases and stores.
        InSequence order;
        EXPECT_CALL(*services.hcn, delete_endpoint(std::string{primary_endpoint}));
        EXPECT_CALL(*services.hcn, create_endpoint);
    }
    const auto vm = make_instance();
    EXPECT_TRUE(logger->contains(
        logging::Level::warning, "alpha",
        fmt::format("Endpoint {} was already present, removed it.", primary_endpoint)));
}

TEST_F(HCSComputeSystemCreation,
       whenTheSecondOfThreeEndpointsFailsTheFirstGoesAndTheThirdIsNotTried)
{
    list_networks({{"22222222-2222-2222-2222-222222222222", "Kestrovia vSwitch (eth1)"}});
    desc.extra_interfaces = {{"Kestrovia vSwitch (eth1)", "52:54:00:aa:bb:01", false},
                             {"Kestrovia vSwitch (eth1)", "52:54:00:aa:bb:02", false}};
    // Once a method has an expectation, a call that matches none is an error. This catch-all lets
    // the primary endpoint through to the fake; the two below are newer and are tried first, so
    // they win for their own addresses.
    EXPECT_CALL(*services.hcn, create_endpoint(_)).Times(AnyNumber());
    EXPECT_CALL(*services.hcn, create_endpoint(Field(&CreateEndpointParameters::mac_address,
                                                     Optional(std::string{"52-54-00-aa-bb-01"}))))
        .WillOnce(Return(failure));
    EXPECT_CALL(*services.hcn, create_endpoint(Field(&CreateEndpointParameters::mac_address,
                                                     Optional(std::string{"52-54-00-aa-bb-02"}))))
        .Times(0);
    EXPECT_CALL(*services.hcs, create_compute_system).Times(0);

    EXPECT_THAT([this] { make_instance(); },
                ThrowsMessage<hyperv::CreateEndpointException>(
                    AllOf(StartsWith("create_endpoint failed with 0x80004005"),
                          HasSubstr("endpoint details: "), HasSubstr("52-54-00-aa-bb-01"))));
    // The failed call stored nothing, so an empty map means that the primary endpoint, the only
    // one made, was removed again.
    EXPECT_TRUE(services.endpoints.empty());
    EXPECT_TRUE(logger->contains(
        logging::Level::warning, "alpha",
        fmt::format("Removing endpoint {} due to failed operation, result", primary_endpoint)));
}

TEST_F(HCSComputeSystemCreation, aComputeSystemThatCannotBeCreatedLeavesNoEndpoint)
{
    ON_CALL(*services.hcs, create_compute_system).WillByDefault(Return(failure));
    EXPECT_CALL(*services.hcs, grant_vm_access).Times(0);

    EXPECT_THAT([this] { make_instance(); },
                ThrowsMessage<hyperv::CreateComputeSystemException>(
                    StartsWith("create_compute_system failed with 0x80004005")));
    EXPECT_TRUE(services.endpoints.empty());
}

TEST_F(HCSComputeSystemCreation, aLinkThatCannotBeResolvedUndoesTheCreation)
{
    // create_symlink fails on a path that exists, so the seed file goes first. The new link points
    // at nothing, and resolving it throws only after the compute system was created, hence the one
    // termination expected below.
    fs::remove(desc.bootquill_iso);
    fs::create_symlink(dir / "nowhere", desc.bootquill_iso);
    EXPECT_CALL(*services.hcs, terminate_compute_system).Times(1);

    EXPECT_THROW(make_instance(), fs::filesystem_error);
    EXPECT_TRUE(services.endpoints.empty());
}

TEST_F(HCSComputeSystemCreation, everyDiskOfThePrimaryDisksChainIsGranted)
{
    record_grants();
    ON_CALL(disks(), list_virtual_disk_chain)
        .WillByDefault(
            [this](const fs::path& disk, std::vector<fs::path>& chain, auto)
            {
                chain = {disk, dir / "2.avhdx", dir / "1.avhdx"};
                return OperationResult{};
            });
    const auto vm = make_instance();

    EXPECT_EQ(granted(), (std::set<fs::path>{dir / "disk.vhdx", dir / "2.avhdx", dir / "1.avhdx",
                                             dir / "bootquill-config.iso", dir.path()}));
}

TEST_F(HCSComputeSystemCreation, aDiskWhoseChainCannotBeReadIsNotGranted)
{
    record_grants();
    // The failed listing costs even the primary disk's own path its grant, but the seed and the
    // directory are still granted and construction goes on.
    ON_CALL(disks(), list_virtual_disk_chain).WillByDefault(Return(failure));
    const auto vm = make_instance();

    EXPECT_EQ(granted(), (std::set<fs::path>{dir / "bootquill-config.iso", dir.path()}));
}

TEST_F(HCSComputeSystemCreation, anInstanceDirectoryReachedThroughALinkIsGrantedBothWays)
{
    record_grants();
    const auto link = dir / "linked";
    const auto target = dir / "real";
    fs::create_directory(target);
    fs::create_symlink(target, link);

    const auto vm = std::make_unique<TestHCSVirtualMachine>(
        network_guid, desc, monitor, keys, zone, QDir{QString::fromStdString(link.string())});

    EXPECT_TRUE(granted().contains(link));
    // canonical also resolves links above the temporary folder, so the comparison holds where the
    // system's temporary path is itself reached through a link.
    EXPECT_TRUE(granted().contains(fs::canonical(target)));
}

TEST_F(HCSComputeSystemCreation, aGrantThatFailsIsLoggedAndTheOthersStillHappen)
{
    record_grants();
    // Newer and narrower than the action of record_grants, so it takes the seed's path alone. It
    // must stay after record_grants, whose catch-all would otherwise hide it.
    ON_CALL(*services.hcs, grant_vm_access(_, fs::path{desc.bootquill_iso}))
        .WillByDefault(Return(failure));
    const auto vm = make_instance();

    EXPECT_TRUE(granted().contains(dir.path()));
    EXPECT_TRUE(logger->contains(
        logging::Level::error, "alpha",
        fmt::format("Could not grant access for the path `{}`, error code: 0x80004005",
                    desc.bootquill_iso)));
    EXPECT_EQ(services.created.size(), 1u);
}
} // namespace
} // namespace kestrovia::test
