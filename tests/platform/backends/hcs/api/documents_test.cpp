#include "golden_file.h"
#include "mocks/mock_schema_utils.h"
#include "support/replaced_singleton.h"

#include <kestrovia/platform/backends/hcs/api/hcn/create_endpoint_parameters.h>
#include <kestrovia/platform/backends/hcs/api/hcn/create_network_parameters.h>
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_endpoint_query.h>
#include <kestrovia/platform/backends/hcs/api/hcs/create_compute_system_parameters.h>
#include <kestrovia/platform/backends/hcs/api/hcs/modify_setting_request.h>
#include <kestrovia/platform/platform.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace kestrovia::test
{
namespace
{
using namespace hyperv;
using hcs::CreateComputeSystemParameters;
using hcs::HcsNetworkAdapter;
using hcs::HcsScsiDevice;
using hcs::HcsScsiDeviceType;
using testing::Return;

boost::json::object parse_object(const std::string& text)
{
    return boost::json::parse(text).as_object();
}

const boost::json::value& at(const boost::json::value& json, std::string_view pointer)
{
    return json.at_pointer(pointer);
}

// Text and numbers as JSON values, to compare with what a document holds.
boost::json::value js(const auto& value)
{
    return boost::json::value(value);
}

class SchemaVersionHost
{
public:
    explicit SchemaVersionHost(int version)
    {
        ON_CALL(*schema, get_os_supported_schema_version()).WillByDefault(Return(version));
    }

private:
    ReplacedSingleton<hcs::SchemaUtils, MockSchemaUtils> schema;
};

struct ComputeSystemCase
{
    std::string golden;
    int schema_version;
    CreateComputeSystemParameters params;
};

CreateComputeSystemParameters bare_machine()
{
    CreateComputeSystemParameters params;
    params.name = "bare";
    params.memory_size_mb = 512;
    params.processor_count = 1;
    return params;
}

CreateComputeSystemParameters full_machine()
{
    CreateComputeSystemParameters params;
    params.name = "instance-name-not-in-document";
    params.memory_size_mb = 4096;
    params.processor_count = 8;
    params.scsi_devices = {
        {HcsScsiDeviceType::VirtualDisk(), "Primary disk", "/var/lib/k/vm/disk.vhdx", false},
        {HcsScsiDeviceType::Iso(), "bootquill ISO file", "/var/lib/k/vm/bootquill.iso", true},
    };
    params.network_adapters = {
        {"db4bdbf0-dc14-407f-9780-525400123456", "52-54-00-12-34-56"},
        {"db4bdbf0-dc14-407f-9780-5254001234ab", "52-54-00-12-34-ab"},
    };
    params.guest_state_file_path = "/var/lib/k/vm/disk.vmgs";
    params.runtime_state_file_path = "/var/lib/k/vm/disk.vmrs";
    params.saved_state_file_path = "/var/lib/k/vm/disk.SavedState.vmrs";
    return params;
}

CreateComputeSystemParameters runtime_state_only()
{
    auto params = bare_machine();
    params.scsi_devices = {
        {HcsScsiDeviceType::VirtualDisk(), "Primary disk", "/data/disk.vhdx", false}};
    params.runtime_state_file_path = "/data/disk.vmrs";
    return params;
}

CreateComputeSystemParameters restore_only()
{
    auto params = bare_machine();
    params.saved_state_file_path = "/data/disk.SavedState.vmrs";
    return params;
}

// Values that would end their strings early if they were pasted in unescaped.
CreateComputeSystemParameters hostile_values()
{
    auto params = bare_machine();
    params.scsi_devices = {{HcsScsiDeviceType::VirtualDisk(), "Primary \"disk\"",
                            "/data/a\\b \"quoted\"/disk.vhdx", false}};
    params.network_adapters = {{"guid\", \"Injected\": \"1", "52-54\\00"}};
    params.guest_state_file_path = "/data/tab\there.vmgs";
    return params;
}

class ComputeSystemDocument : public testing::TestWithParam<ComputeSystemCase>
{
};

TEST_P(ComputeSystemDocument, rendersTheGoldenDocumentThatParsesBackToTheRecord)
{
    const auto& [golden, schema_version, params] = GetParam();
    SchemaVersionHost host{schema_version};

    const auto document = fmt::format("{}", params);
    expect_matches_golden(golden, document);
    EXPECT_EQ(fmt::format(u"{}", params), to_utf16(document));

    const boost::json::value json = parse_object(document);
    EXPECT_EQ(at(json, "/VirtualMachine/ComputeTopology/Memory/SizeInMB"), params.memory_size_mb);
    EXPECT_EQ(at(json, "/VirtualMachine/ComputeTopology/Processor/Count"), params.processor_count);
    EXPECT_EQ(at(json, "/Owner"), "Kestrovia");
    EXPECT_EQ(document.find(params.name), std::string::npos);

    const auto& scsi = at(json, "/VirtualMachine/Devices/Scsi").as_object();
    ASSERT_EQ(scsi.size(), params.scsi_devices.size());
    for (const auto& device : params.scsi_devices)
    {
        const auto& attachment = scsi.at(device.name).at("Attachments").at("0");
        EXPECT_EQ(attachment.at("Type"), js(device.type.value));
        EXPECT_EQ(attachment.at("Path"), js(device.path.string()));
        EXPECT_EQ(attachment.at("ReadOnly"), device.read_only);
    }

    const auto& adapters = at(json, "/VirtualMachine/Devices/NetworkAdapters").as_object();
    ASSERT_EQ(adapters.size(), params.network_adapters.size());
    for (const auto& adapter : params.network_adapters)
    {
        const auto& entry = adapters.at(adapter.endpoint_guid);
        EXPECT_EQ(entry.at("EndpointId"), js(adapter.endpoint_guid));
        EXPECT_EQ(entry.at("InstanceId"), js(adapter.endpoint_guid));
        EXPECT_EQ(entry.at("MacAddress"), js(adapter.mac_address));
    }

    const auto& machine = json.at("VirtualMachine").as_object();
    EXPECT_EQ(machine.contains("Services"), schema_version >= 25);
    const bool has_state_files = params.guest_state_file_path || params.runtime_state_file_path;
    ASSERT_EQ(machine.contains("GuestState"), has_state_files);
    if (has_state_files)
    {
        const auto path_value = [](const auto& path) -> boost::json::value
        { return path ? boost::json::value(path->string()) : boost::json::value(nullptr); };
        EXPECT_EQ(machine.at("GuestState").at("GuestStateFilePath"),
                  path_value(params.guest_state_file_path));
        EXPECT_EQ(machine.at("GuestState").at("RuntimeStateFilePath"),
                  path_value(params.runtime_state_file_path));
    }
    ASSERT_EQ(machine.contains("RestoreState"), params.saved_state_file_path.has_value());
    if (params.saved_state_file_path)
    {
        EXPECT_EQ(machine.at("RestoreState").at("SaveStateFilePath"),
                  js(params.saved_state_file_path->string()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, ComputeSystemDocument,
    testing::Values(
        ComputeSystemCase{"compute_system_bare_schema21.json", 21, bare_machine()},
        ComputeSystemCase{"compute_system_bare_schema25.json", 25, bare_machine()},
        ComputeSystemCase{"compute_system_full_schema26.json", 26, full_machine()},
        ComputeSystemCase{"compute_system_full_schema20.json", 20, full_machine()},
        ComputeSystemCase{"compute_system_runtime_state_only_schema23.json", 23,
                          runtime_state_only()},
        ComputeSystemCase{"compute_system_restore_only_schema24.json", 24, restore_only()},
        ComputeSystemCase{"compute_system_hostile_values_schema26.json", 26, hostile_values()}),
    [](const auto& info)
    {
        auto name = info.param.golden.substr(0, info.param.golden.find('.'));
        return name;
    });

TEST(ComputeSystemDocumentText, placesNothingButWhiteSpaceInEmptySections)
{
    SchemaVersionHost host{21};
    const auto document = fmt::format("{}", bare_machine());
    const auto devices = document.find("\"Devices\"");
    ASSERT_NE(devices, std::string::npos);
    // Everything after the Devices object is closing braces and white space.
    const auto tail = document.substr(document.find('}', document.find("\"NetworkAdapters\"")));
    EXPECT_EQ(tail.find_first_not_of("} \n"), std::string::npos) << tail;
}

TEST(ComputeSystemDocumentText, wideRenderingRefusesTextThatIsNotUtf8)
{
    SchemaVersionHost host{26};
    auto params = bare_machine();
    params.network_adapters = {{"\xC3\x28", "52-54-00-12-34-56"}};
    EXPECT_NO_THROW(fmt::format("{}", params));
    try
    {
        (void)fmt::format(u"{}", params);
        FAIL() << "rendered invalid UTF-8";
    }
    catch (const std::range_error& e)
    {
        EXPECT_STREQ(e.what(), "bad conversion");
    }
}

TEST(ModifySettingRequestDocument, rendersEachKindOfSetting)
{
    using hcs::HcsRequestType;
    using hcs::ModifySettingRequest;

    const ModifySettingRequest adapter{"VirtualMachine/Devices/NetworkAdapters/G",
                                       HcsRequestType::Add(),
                                       HcsNetworkAdapter{"G", "52-54-00-00-00-01"}};
    const auto adapter_document = fmt::format("{}", adapter);
    expect_matches_golden("modify_setting_adapter.json", adapter_document);
    EXPECT_EQ(fmt::format(u"{}", adapter), to_utf16(adapter_document));
    const auto parsed = parse_object(adapter_document);
    EXPECT_EQ(parsed.at("RequestType"), "Add");
    EXPECT_EQ(parsed.at("Settings").at("EndpointId"), "G");
    EXPECT_EQ(parsed.at("Settings").at("InstanceId"), "G");
    EXPECT_EQ(parsed.at("Settings").at("MacAddress"), "52-54-00-00-00-01");

    const ModifySettingRequest memory{std::string{hcs::resource_paths::memory_size},
                                      HcsRequestType::Update(), std::uint32_t{2048}};
    const auto memory_document = fmt::format("{}", memory);
    EXPECT_THAT(memory_document, testing::HasSubstr("\"Settings\": 2048\n"));
    EXPECT_EQ(parse_object(memory_document).at("Settings"), 2048);

    const ModifySettingRequest nothing{
        "VirtualMachine/Devices/NetworkAdapters/G", HcsRequestType::Remove(), {}};
    const auto nothing_document = fmt::format("{}", nothing);
    EXPECT_THAT(nothing_document, testing::HasSubstr("\"Settings\": null\n"));
    EXPECT_TRUE(parse_object(nothing_document).at("Settings").is_null());
}

hcn::CreateNetworkParameters zone_network()
{
    hcn::CreateNetworkParameters params;
    params.name = "Kestrovia vNetwork (zone1)";
    params.type = hcn::HcnNetworkType::Ics();
    params.flags = 2;
    params.guid = "b95d0c5e-92bd-11ec-b909-0242ac120002";
    params.ipams = {
        {hcn::HcnIpamType::Static(),
         {{"10.97.1.0/24", {}},
          {"10.97.2.0/24", {{"10.97.2.1", "0.0.0.0/0", 0}, {"10.97.2.254", "10.1.0.0/16", 255}}}}}};
    params.policies = {
        {hcn::HcnNetworkPolicyType::NetAdapterName(), hcn::HcnNetAdapterNameSettings{"Ethernet"}}};
    return params;
}

TEST(NetworkDocument, rendersTheGoldenDocumentThatParsesBackToTheRecord)
{
    const auto params = zone_network();
    const auto document = fmt::format("{}", params);
    expect_matches_golden("network_zone.json", document);
    EXPECT_EQ(fmt::format(u"{}", params), to_utf16(document));

    const boost::json::value json = parse_object(document);
    EXPECT_EQ(at(json, "/Name"), js(params.name));
    EXPECT_EQ(at(json, "/Type"), "ICS");
    EXPECT_EQ(at(json, "/Flags"), 2);
    EXPECT_EQ(at(json, "/SchemaVersion/Minor"), 2);
    EXPECT_EQ(at(json, "/Ipams/0/Type"), "static");
    EXPECT_EQ(at(json, "/Ipams/0/Subnets/0/IpAddressPrefix"), "10.97.1.0/24");
    EXPECT_TRUE(at(json, "/Ipams/0/Subnets/0/Routes").as_array().empty());
    EXPECT_EQ(at(json, "/Ipams/0/Subnets/1/Routes/0/NextHop"), "10.97.2.1");
    EXPECT_EQ(at(json, "/Ipams/0/Subnets/1/Routes/0/Metric"), 0);
    EXPECT_EQ(at(json, "/Ipams/0/Subnets/1/Routes/1/DestinationPrefix"), "10.1.0.0/16");
    EXPECT_EQ(at(json, "/Ipams/0/Subnets/1/Routes/1/Metric"), 255);
    EXPECT_EQ(at(json, "/Policies/0/Type"), "NetAdapterName");
    EXPECT_EQ(at(json, "/Policies/0/Settings/NetworkAdapterName"), "Ethernet");
}

TEST(NetworkDocument, leavesOnlyWhiteSpaceInEmptyLists)
{
    hcn::CreateNetworkParameters params;
    params.name = "empty";
    const auto document = fmt::format("{}", params);
    EXPECT_THAT(document, testing::ContainsRegex(R"("Ipams": \[\s*\])"));
    EXPECT_THAT(document, testing::ContainsRegex(R"("Policies": \[\s*\])"));
    EXPECT_THAT(fmt::format("{}", hcn::HcnIpam{}), testing::ContainsRegex(R"("Subnets": \[\s*\])"));
}

TEST(NetworkDocument, keepsNamesWithQuotesAndBackslashesIntact)
{
    auto params = zone_network();
    params.name = "Kestrovia vSwitch (Ethernet \"2\" \\ backup)";
    params.policies = {{hcn::HcnNetworkPolicyType::NetAdapterName(),
                        hcn::HcnNetAdapterNameSettings{"Ethernet \"2\", \"Type\": \"NAT"}}};

    const boost::json::value json = parse_object(fmt::format("{}", params));
    EXPECT_EQ(at(json, "/Name"), js(params.name));
    EXPECT_EQ(at(json, "/Type"), "ICS");
    EXPECT_EQ(at(json, "/Policies/0/Settings/NetworkAdapterName"),
              "Ethernet \"2\", \"Type\": \"NAT");
    EXPECT_EQ(json.as_object().size(), 6u);
    EXPECT_EQ(platform::to_narrow(fmt::format(u"{}", params)), fmt::format("{}", params));
}

TEST(EndpointDocument, rendersAbsentValuesAsNullAndPresentOnesAsStrings)
{
    const hcn::CreateEndpointParameters params{"b95d0c5e-92bd-11ec-b909-0242ac120002",
                                               "db4bdbf0-dc14-407f-9780-525400123456", std::nullopt,
                                               "kestrovia-525400123456"};
    const auto document = fmt::format("{}", params);
    expect_matches_golden("endpoint_without_mac.json", document);
    EXPECT_EQ(fmt::format(u"{}", params), to_utf16(document));
    const auto json = parse_object(document);
    EXPECT_EQ(json.at("HostComputeNetwork"), js(params.network_guid));
    EXPECT_TRUE(json.at("MacAddress").is_null());
    EXPECT_EQ(json.at("Name"), "kestrovia-525400123456");
    EXPECT_TRUE(json.at("Policies").as_array().empty());

    const auto quoted =
        hcn::CreateEndpointParameters{"net", "ep", "52-54-00-12-34-56", "a \"name\""};
    const auto quoted_json = parse_object(fmt::format("{}", quoted));
    EXPECT_EQ(quoted_json.at("MacAddress"), "52-54-00-12-34-56");
    EXPECT_EQ(quoted_json.at("Name"), "a \"name\"");

    const auto nothing = parse_object(fmt::format("{}", hcn::CreateEndpointParameters{}));
    EXPECT_TRUE(nothing.at("Name").is_null());
}

TEST(AttachedEndpointsFilter, holdsTheMachineGuidInADocumentInsideAString)
{
    for (const std::string guid : {"c0ffee00-0000-4000-8000-000000000001", "odd \"guid\" \\"})
    {
        const auto document = fmt::format("{}", hcn::HcnEndpointQuery{guid});
        const auto outer = parse_object(document);
        const auto inner = parse_object(std::string{outer.at("Filter").as_string()});
        EXPECT_EQ(inner.at("VirtualMachine"), js(guid));
    }
    expect_matches_golden(
        "attached_endpoints_filter.json",
        fmt::format("{}", hcn::HcnEndpointQuery{"c0ffee00-0000-4000-8000-000000000001"}));
}
} // namespace
} // namespace kestrovia::test
