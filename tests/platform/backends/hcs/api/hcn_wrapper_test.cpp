/*
 * These tests run the network wrapper against a strict mock of its function table, so a service
 * call that no test expects is a failure. The mock writes fake handles and heap-allocated texts to
 * the wrapper's out-parameters, and the wrapper must close each handle it opened and release each
 * text. The fixture tracks the texts in a set that its release handler empties and its destructor
 * checks, so every fixture test also checks for leaks, even one that only compares result codes.
 */
#include "mocks/mock_hcn_api.h"
#include "support/capturing_logger.h"
#include "support/replaced_singleton.h"
#include "wide_text_matchers.h"

#include <kestrovia/platform/backends/hcs/api/guid.h>
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_endpoint_query.h>
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/platform.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace kestrovia::test
{
namespace
{
using namespace hyperv;
using namespace hyperv::hcn;
using testing::_;
using testing::AnyNumber;
using testing::InSequence;
using testing::Return;

constexpr auto category = "HyperV-HCN-Wrapper";
constexpr auto network_guid = "b95d0c5e-92bd-11ec-b909-0242ac120002";
constexpr auto endpoint_guid = "db4bdbf0-dc14-407f-9780-525400123456";
// Arbitrary non-null values that are only compared and never dereferenced.
const auto network_handle = reinterpret_cast<HCN_NETWORK>(0x4e7);
const auto endpoint_handle = reinterpret_cast<HCN_ENDPOINT>(0xe9);

// Compares GUID values rather than text, since the service receives the binary form.
MATCHER_P(GuidIs, text, "")
{
    return arg == guid_from_string(std::string{text});
}

// Base of the wrapper tests. Because outstanding is declared after api, it is destroyed first, so
// the release handler, which touches the set, must not run while the mock is being torn down.
class HCNWrapperTest : public testing::Test
{
protected:
    // The release expectation is set up here, outside any InSequence block, so texts may be
    // released at any point between the ordered calls of a test. The call count is left open
    // because the set of outstanding pointers does the exact accounting.
    HCNWrapperTest()
    {
        // Every text handed out must come back exactly once.
        EXPECT_CALL(*api, CoTaskMemFree(_))
            .Times(AnyNumber())
            .WillRepeatedly(
                [this](LPVOID p)
                {
                    // The erase returns 1 only for a pointer that was handed out and not yet
                    // released. A second release, or a pointer the mock never gave out, returns 0
                    // and fails.
                    EXPECT_EQ(outstanding.erase(static_cast<PWSTR>(p)), 1u)
                        << "released twice or foreign";
                    std::free(p);
                });
    }

    // The body runs before the members are destroyed, so the set is still intact. A text the
    // wrapper forgot leaves its pointer behind and fails the test that leaked it.
    ~HCNWrapperTest() override
    {
        EXPECT_TRUE(outstanding.empty()) << outstanding.size() << " texts never released";
    }

    const HCNWrapper& wrapper() const { return HCNWrapper::instance(); }

    // Records the pointer before the wrapper sees it. Texts given to the wrapper by any other
    // route would be reported as foreign on release.
    PWSTR hand_out(std::u16string_view text)
    {
        const auto copy = allocate_wide_text(text);
        outstanding.insert(copy);
        return copy;
    }

    // An answer that writes `text` (if any) to the out-parameter at `Index` and returns `code`.
    template <std::size_t Index>
    auto answer(HRESULT code, std::optional<std::u16string> text = std::nullopt)
    {
        // Index counts the parameters of the mocked function from zero, so the error record of
        // HcnDeleteNetwork(guid, error) is 1 and that of HcnCreateNetwork is 3. The code and text
        // are captured by value, which keeps the action valid after this function returns and lets
        // it run repeatedly.
        return [this, code, text](auto&&... args)
        {
            // The tuple holds references to the call's arguments, so the write below goes through
            // the wrapper's own out-pointer.
            auto arguments = std::forward_as_tuple(args...);
            // Without a text the out-parameter is not written at all, and the wrapper sees
            // whatever it stored there before the call. A new copy is made on each call, so a
            // repeated answer never hands out the same pointer twice.
            if (text)
                *std::get<Index>(arguments) = hand_out(*text);
            return code;
        };
    }

    // A successful open writes only the handle and a failed one only the error record. A test that
    // lets the open succeed must also expect HcnCloseNetwork, which this helper does not set up.
    void expect_open_network(HRESULT code = S_OK)
    {
        EXPECT_CALL(*api, HcnOpenNetwork(GuidIs(network_guid), _, _))
            .WillOnce(
                [this, code](REFGUID, PHCN_NETWORK out, PWSTR* error)
                {
                    if (code == S_OK)
                        *out = network_handle;
                    else
                        *error = hand_out(u"no such network");
                    return code;
                });
    }

    // The handle can be chosen so that a test with several endpoints can match each query and
    // close to its own endpoint. As with the network, the matching close is left to the test.
    void expect_open_endpoint(const char* guid, HRESULT code = S_OK,
                              HCN_ENDPOINT handle = endpoint_handle)
    {
        EXPECT_CALL(*api, HcnOpenEndpoint(GuidIs(guid), _, _))
            .WillOnce(
                [this, code, handle](REFGUID, PHCN_ENDPOINT out, PWSTR* error)
                {
                    if (code == S_OK)
                        *out = handle;
                    else
                        *error = hand_out(u"{\"Error\": \"gone\"}");
                    return code;
                });
    }

    ScopedCapturingLogger logger;
    ReplacedSingleton<HCNAPI, MockHCNAPI, testing::StrictMock> api;
    std::set<PWSTR> outstanding;
};

CreateNetworkParameters network_params()
{
    CreateNetworkParameters params;
    params.name = "Kestrovia vNetwork (zone1)";
    params.guid = network_guid;
    params.flags = 2;
    return params;
}

TEST_F(HCNWrapperTest, createNetworkSendsTheDocumentAndClosesTheNewNetwork)
{
    const auto params = network_params();
    InSequence sequence;
    // The expected document is the formatter's output for the same parameters. This pins that the
    // wrapper sends that text unchanged, not what the text contains.
    EXPECT_CALL(*api,
                HcnCreateNetwork(GuidIs(network_guid), WideTextIs(fmt::format("{}", params)), _, _))
        .WillOnce(
            [](REFGUID, PCWSTR, PHCN_NETWORK out, PWSTR*)
            {
                *out = network_handle;
                return S_OK;
            });
    // The caller gets only a result and no handle, so the wrapper itself must close the network it
    // has just created.
    EXPECT_CALL(*api, HcnCloseNetwork(network_handle));

    const auto result = wrapper().create_network(params);
    EXPECT_EQ(result.code, S_OK);
    EXPECT_TRUE(result.message.empty());
    EXPECT_TRUE(logger->contains(logging::Level::trace, category,
                                 "HCNWrapper::create_network(...) > params: "));
}

TEST_F(HCNWrapperTest, serviceCodesAndErrorRecordsPassThroughUnchanged)
{
    // The error record is parameter 3, after the GUID, the document and the handle. No handle is
    // written on this path, and the strict mock would reject a close.
    EXPECT_CALL(*api, HcnCreateNetwork(_, _, _, _))
        .WillOnce(answer<3>(HCN_E_NETWORK_ALREADY_EXISTS, u"{\"Error\": \"exists\"}"));
    const auto exists = wrapper().create_network(network_params());
    EXPECT_EQ(exists.code, HCN_E_NETWORK_ALREADY_EXISTS);
    EXPECT_EQ(exists.message, u"{\"Error\": \"exists\"}");

    // Code 1 is not negative, so it counts as a success by its sign, yet it is not S_OK. It must
    // reach the caller as 1 and not be rounded to either.
    EXPECT_CALL(*api, HcnDeleteNetwork(GuidIs(network_guid), _)).WillOnce(answer<1>(hresult(1)));
    const auto odd_success = wrapper().delete_network(network_guid);
    EXPECT_EQ(odd_success.code, hresult(1));
    EXPECT_TRUE(logger->contains(logging::Level::trace, category,
                                 "perform_hcn_operation(...) > result: false"));

    // The record here is plain text and not JSON, which shows that error records are handed on
    // without being parsed.
    EXPECT_CALL(*api, HcnDeleteEndpoint(GuidIs(endpoint_guid), _))
        .WillOnce(answer<1>(HCN_E_ENDPOINT_NOT_FOUND, u"missing"));
    const auto missing = wrapper().delete_endpoint(endpoint_guid);
    EXPECT_EQ(missing.code, HCN_E_ENDPOINT_NOT_FOUND);
    EXPECT_EQ(missing.message, u"missing");
}

// No service call is expected, so the strict mock turns any call made before the GUID is parsed
// into a failure. A bad GUID is reported by exception, not by a result code.
TEST_F(HCNWrapperTest, aMalformedGuidNeverReachesTheService)
{
    EXPECT_THROW(wrapper().delete_network("not-a-guid"), GuidParseError);
    auto params = network_params();
    // Only the last character is wrong: the opening brace is closed by a parenthesis, while the
    // digits between are well formed.
    params.guid = "{b95d0c5e-92bd-11ec-b909-0242ac120002)";
    EXPECT_THROW(wrapper().create_network(params), GuidParseError);
}

TEST_F(HCNWrapperTest, createEndpointOpensTheNetworkAndClosesBothHandlesInOrder)
{
    const CreateEndpointParameters params{network_guid, endpoint_guid, "52-54-00-12-34-56",
                                          "kestrovia-525400123456"};
    // The sequence fixes the whole lifetime: open the network, create the endpoint in it, close
    // the endpoint, then close the network. Handles are given up in the reverse order of being
    // obtained.
    InSequence sequence;
    expect_open_network();
    EXPECT_CALL(*api, HcnCreateEndpoint(network_handle, GuidIs(endpoint_guid),
                                        WideTextIs(fmt::format("{}", params)), _, _))
        .WillOnce(
            [](HCN_NETWORK, REFGUID, PCWSTR, PHCN_ENDPOINT out, PWSTR*)
            {
                *out = endpoint_handle;
                return S_OK;
            });
    EXPECT_CALL(*api, HcnCloseEndpoint(endpoint_handle));
    EXPECT_CALL(*api, HcnCloseNetwork(network_handle));

    EXPECT_EQ(wrapper().create_endpoint(params).code, S_OK);
}

TEST_F(HCNWrapperTest, createEndpointOnANetworkThatCannotBeOpenedReturnsTheOpenResult)
{
    // Neither a create nor a close is expected, so the wrapper must stop after the failed open and
    // must not close a handle it never received.
    expect_open_network(HCN_E_NETWORK_NOT_FOUND);
    const auto result = wrapper().create_endpoint({network_guid, endpoint_guid, {}, {}});
    EXPECT_EQ(result.code, HCN_E_NETWORK_NOT_FOUND);
    EXPECT_EQ(result.message, u"no such network");
}

TEST_F(HCNWrapperTest, queryEndpointReadsTheAddressesAndReleasesEverything)
{
    InSequence sequence;
    expect_open_endpoint(endpoint_guid);
    // This query names a schema version, whereas the lookup by name sends an empty object. The
    // text is matched exactly, so a change of spacing or member order in the wrapper's query fails
    // here.
    EXPECT_CALL(
        *api, HcnQueryEndpointProperties(
                  endpoint_handle, WideTextIs(R"({"SchemaVersion":{"Major":2,"Minor":0}})"), _, _))
        .WillOnce(answer<2>(S_OK, uR"({"Name": "kestrovia-525400123456",
            "MacAddress": "52-54-00-12-34-56",
            "IpConfigurations": [{"IpAddress": "127.77.0.5", "PrefixLength": 32},
                                 {"PrefixLength": 24},
                                 {"IpAddress": "10.97.1.7", "PrefixLength": 24}],
            "IPAddress": "127.77.0.5"})"));
    EXPECT_CALL(*api, HcnCloseEndpoint(endpoint_handle));

    HcnEndpointInfo info;
    const auto result = wrapper().query_endpoint(endpoint_guid, info);
    EXPECT_EQ(result.code, S_OK);
    EXPECT_EQ(info.mac_address, "52-54-00-12-34-56");
    EXPECT_THAT(info.ip_addresses, testing::ElementsAre("127.77.0.5", "10.97.1.7", "127.77.0.5"));
}

TEST_F(HCNWrapperTest, queryEndpointLeavesAnEmptyRecordWhenThePropertiesCannotBeUsed)
{
    // The first two members are what the service answers and the last two what the caller must
    // see. A null MacAddress is an error although a missing one is accepted, and a failed query
    // keeps the service's own code with an empty message.
    const struct
    {
        HRESULT query_code;
        std::optional<std::u16string> document;
        HRESULT code;
        std::u16string message;
    } cases[] = {
        {S_OK, std::nullopt, E_UNEXPECTED, u"HCN returned no endpoint properties"},
        {S_OK, u"{broken", E_UNEXPECTED, u"Failed to process JSON returned from the API"},
        {S_OK, uR"({"MacAddress": null})", E_UNEXPECTED,
         u"Failed to process JSON returned from the API"},
        {S_OK, uR"({"IpConfigurations": {"IpAddress": "10.0.0.1"}})", E_UNEXPECTED,
         u"Failed to process JSON returned from the API"},
        {HCN_E_ENDPOINT_NOT_FOUND, std::nullopt, HCN_E_ENDPOINT_NOT_FOUND, u""},
    };
    for (const auto& [query_code, document, code, message] : cases)
    {
        // Each round adds expectations on top of the used ones. The mock tries the newest match
        // first, so the used-up expectations of earlier rounds are not reached.
        expect_open_endpoint(endpoint_guid);
        EXPECT_CALL(*api, HcnQueryEndpointProperties(endpoint_handle, _, _, _))
            .WillOnce(answer<2>(query_code, document));
        // The endpoint was opened, so it must be closed on every one of these failures too.
        EXPECT_CALL(*api, HcnCloseEndpoint(endpoint_handle));

        // Filled with old data on purpose, since an empty record could not show that the wrapper
        // clears it.
        HcnEndpointInfo info{"stale", {"10.0.0.9"}};
        const auto result = wrapper().query_endpoint(endpoint_guid, info);
        EXPECT_EQ(result.code, code);
        EXPECT_EQ(result.message, message);
        EXPECT_EQ(info, HcnEndpointInfo{});
    }
    EXPECT_TRUE(logger->contains(logging::Level::error, category,
                                 "query_endpoint(...): failed to parse JSON: "));

    // When the open itself fails, no query and no close may follow.
    expect_open_endpoint(endpoint_guid, HCN_E_ENDPOINT_NOT_FOUND);
    HcnEndpointInfo info;
    EXPECT_EQ(wrapper().query_endpoint(endpoint_guid, info).code, HCN_E_ENDPOINT_NOT_FOUND);
}

TEST(HcnEndpointInfoFromJson, readsOnlyTheMembersItNames)
{
    const auto read = [](const char* text)
    { return boost::json::value_to<HcnEndpointInfo>(boost::json::parse(text)); };
    EXPECT_EQ(read("{}"), HcnEndpointInfo{});
    // The unknown member is ignored, and the missing MacAddress stays empty instead of failing the
    // conversion.
    EXPECT_EQ(read(R"({"IPAddress": "10.0.0.2", "Other": 1})"),
              (HcnEndpointInfo{std::nullopt, {"10.0.0.2"}}));
    // A wrong type throws at every level: the document itself, an entry of the configuration list
    // and the address value. The wrapper's query turns such failures into E_UNEXPECTED.
    EXPECT_THROW(read("[]"), std::exception);
    EXPECT_THROW(read(R"({"IpConfigurations": [1]})"), std::exception);
    EXPECT_THROW(read(R"({"IPAddress": 7})"), std::exception);
}

TEST_F(HCNWrapperTest, enumerationsAppendToTheListTheyAreGiven)
{
    std::vector<std::string> networks{"already there"};
    // One expectation serves both calls, and each call hands out a separate text that must be
    // released.
    EXPECT_CALL(*api, HcnEnumerateNetworks(WideTextIs("{}"), _, _))
        .Times(2)
        .WillRepeatedly(answer<1>(S_OK, uR"(["n1", "n2"])"));
    EXPECT_EQ(wrapper().enumerate_networks(networks).code, S_OK);
    EXPECT_EQ(wrapper().enumerate_networks(networks).code, S_OK);
    // Nothing is cleared or merged: the existing entry stays in front, and the second call adds n1
    // and n2 again.
    EXPECT_THAT(networks, testing::ElementsAre("already there", "n1", "n2", "n1", "n2"));

    // The filter comes from the query type's formatter, so the test checks that the wrapper passes
    // the id through that query, not how the filter is spelled.
    const auto filter = fmt::format("{}", HcnEndpointQuery{"vm-runtime-guid"});
    EXPECT_CALL(*api, HcnEnumerateEndpoints(WideTextIs(filter), _, _))
        .WillOnce(answer<1>(S_OK, uR"(["e1"])"));
    std::vector<std::string> endpoints;
    EXPECT_EQ(wrapper().enumerate_attached_endpoints("vm-runtime-guid", endpoints).code, S_OK);
    EXPECT_THAT(endpoints, testing::ElementsAre("e1"));
}

TEST_F(HCNWrapperTest, anEnumerationThatCannotBeReadIsNotAnEmptySuccess)
{
    // A failure code from the service wins over an unreadable list, so the second row gives
    // E_ACCESSDENIED and not E_FAIL. Success without any list is accepted as an empty result.
    const struct
    {
        HRESULT service_code;
        std::optional<std::u16string> list;
        HRESULT code;
    } cases[] = {
        {E_ACCESSDENIED, std::nullopt, E_ACCESSDENIED},
        {E_ACCESSDENIED, u"[oops", E_ACCESSDENIED},
        // An unreadable list would otherwise read as "there are no networks".
        {S_OK, u"[oops", E_FAIL},
        {S_OK, std::nullopt, S_OK},
    };
    for (const auto& [service_code, list, code] : cases)
    {
        EXPECT_CALL(*api, HcnEnumerateNetworks(_, _, _)).WillOnce(answer<1>(service_code, list));
        std::vector<std::string> networks;
        EXPECT_EQ(wrapper().enumerate_networks(networks).code, code);
        EXPECT_TRUE(networks.empty());
    }
    // The list is valid JSON but its second entry is a number. This case throws instead of
    // returning a code, and the fixture's final check still requires the list text to be released
    // while the exception unwinds.
    EXPECT_CALL(*api, HcnEnumerateNetworks(_, _, _)).WillOnce(answer<1>(S_OK, uR"(["n", 2])"));
    std::vector<std::string> networks;
    EXPECT_THROW(wrapper().enumerate_networks(networks), std::exception);
}

TEST_F(HCNWrapperTest, findEndpointsByNameExaminesEveryEndpointThatCanStillBeOpened)
{
    const auto first = "11111111-1111-4111-8111-111111111111";
    const auto vanished = "22222222-2222-4222-8222-222222222222";
    const auto other_case = "33333333-3333-4333-8333-333333333333";
    const auto unreadable = "44444444-4444-4444-8444-444444444444";
    // Separate handles make a query or close on the wrong endpoint visible.
    const auto second_handle = reinterpret_cast<HCN_ENDPOINT>(0xe10);
    const auto third_handle = reinterpret_cast<HCN_ENDPOINT>(0xe11);

    // This expectation stays outside the sequence below, which covers only the work on each
    // endpoint in listing order.
    EXPECT_CALL(*api, HcnEnumerateEndpoints(WideTextIs("{}"), _, _))
        .WillOnce(answer<1>(S_OK, to_utf16(fmt::format(R"(["{}", "{}", "{}", "{}"])", first,
                                                       vanished, other_case, unreadable))));
    {
        InSequence sequence;
        expect_open_endpoint(first);
        EXPECT_CALL(*api, HcnQueryEndpointProperties(endpoint_handle, WideTextIs("{}"), _, _))
            .WillOnce(answer<2>(S_OK, uR"({"Name": "kestrovia-a"})"));
        EXPECT_CALL(*api, HcnCloseEndpoint(endpoint_handle));
        // A failed open is followed directly by the next endpoint, with no query or close for this
        // one.
        expect_open_endpoint(vanished, HCN_E_ENDPOINT_NOT_FOUND);
        expect_open_endpoint(other_case, S_OK, second_handle);
        // The name differs only in case and must not match, so the comparison is case-sensitive.
        EXPECT_CALL(*api, HcnQueryEndpointProperties(second_handle, _, _, _))
            .WillOnce(answer<2>(S_OK, uR"({"Name": "KESTROVIA-A"})"));
        EXPECT_CALL(*api, HcnCloseEndpoint(second_handle));
        // An endpoint whose properties are not JSON is skipped, but it was opened and so must
        // still be closed.
        expect_open_endpoint(unreadable, S_OK, third_handle);
        EXPECT_CALL(*api, HcnQueryEndpointProperties(third_handle, _, _, _))
            .WillOnce(answer<2>(S_OK, u"not json"));
        EXPECT_CALL(*api, HcnCloseEndpoint(third_handle));
    }

    std::vector<std::string> found;
    const auto result = wrapper().find_endpoints_by_name("kestrovia-a", found);
    // One endpoint that cannot be opened and one that cannot be read do not fail the search as a
    // whole.
    EXPECT_EQ(result.code, S_OK);
    EXPECT_THAT(found, testing::ElementsAre(first));
    // The warning carries the code of the failed open in hexadecimal, so a skipped endpoint can be
    // traced in the log.
    EXPECT_TRUE(logger->contains(
        logging::Level::warning, category,
        fmt::format("find_endpoints_by_name(...) > could not open endpoint {}: 0x803b0002",
                    vanished)));
}

TEST_F(HCNWrapperTest, findEndpointsByNameReportsAListingItCannotUse)
{
    // The two answers are used in order, one per call: first an error record in parameter 2, then
    // a broken list in parameter 1. No endpoint may be opened after either.
    EXPECT_CALL(*api, HcnEnumerateEndpoints(_, _, _))
        .WillOnce(answer<2>(E_ACCESSDENIED, u"denied"))
        .WillOnce(answer<1>(S_OK, u"[broken"));
    std::vector<std::string> found;
    const auto denied = wrapper().find_endpoints_by_name("x", found);
    EXPECT_EQ(denied.code, E_ACCESSDENIED);
    EXPECT_EQ(denied.message, u"denied");
    const auto broken = wrapper().find_endpoints_by_name("x", found);
    EXPECT_EQ(broken.code, E_FAIL);
    EXPECT_EQ(broken.message, u"Json parse error");
    EXPECT_TRUE(found.empty());
}

TEST_F(HCNWrapperTest, queryNetworkReadsNameTypeAdapterAndHostInterface)
{
    InSequence sequence;
    expect_open_network();
    // The raw string needs its own delimiter because the name ends in a parenthesis followed by a
    // quote, which would close a plain raw string early.
    EXPECT_CALL(*api, HcnQueryNetworkProperties(network_handle, WideTextIs("{}"), _, _))
        .WillOnce(answer<2>(S_OK, uR"json({"Name": "Kestrovia vSwitch (Ethernet)",
            "Type": "Transparent", "NetworkAdapterName": "Ethernet",
            "Resources": {"Allocators": [{"Tag": "host vnic", "InterfaceGuid": "lower"},
                                         {"Tag": "Host Vnic", "InterfaceGuid": "first"},
                                         {"Tag": "Host Vnic", "InterfaceGuid": "second"}]}})json"));
    EXPECT_CALL(*api, HcnCloseNetwork(network_handle));

    HcnNetworkInfo info;
    EXPECT_EQ(wrapper().query_network(network_guid, info).code, S_OK);
    // The GUID is not in the document, so it comes from the argument of the call.
    EXPECT_EQ(info.guid, network_guid);
    EXPECT_EQ(info.name, "Kestrovia vSwitch (Ethernet)");
    EXPECT_EQ(info.type, "Transparent");
    EXPECT_EQ(info.network_adapter_name, "Ethernet");
    // The tag comparison is case-sensitive, so "host vnic" is passed over. Of the two exact
    // matches the first one wins.
    EXPECT_EQ(info.host_interface_guid, "first");
}

TEST_F(HCNWrapperTest, queryNetworkDefaultsTheTypeAndRequiresAName)
{
    expect_open_network();
    EXPECT_CALL(*api, HcnQueryNetworkProperties(_, _, _, _))
        .WillOnce(answer<2>(S_OK, uR"json({"Name": "Kestrovia vNetwork (zone1)"})json"));
    EXPECT_CALL(*api, HcnCloseNetwork(network_handle));
    HcnNetworkInfo info;
    EXPECT_EQ(wrapper().query_network(network_guid, info).code, S_OK);
    // A document without a Type is read as NAT, while one without a Name is refused below.
    EXPECT_EQ(info.type, "NAT");
    EXPECT_FALSE(info.host_interface_guid);

    expect_open_network();
    EXPECT_CALL(*api, HcnQueryNetworkProperties(_, _, _, _))
        .WillOnce(answer<2>(S_OK, uR"({"Type": "ICS"})"));
    EXPECT_CALL(*api, HcnCloseNetwork(network_handle));
    HcnNetworkInfo unnamed;
    const auto result = wrapper().query_network(network_guid, unnamed);
    EXPECT_EQ(result.code, E_UNEXPECTED);
    EXPECT_EQ(result.message, u"Failed to process JSON returned from the API");
    // The record already carries the GUID although its document was rejected. Callers must
    // therefore go by the result code and not by a filled-in GUID.
    EXPECT_EQ(unnamed.guid, network_guid);
    EXPECT_TRUE(
        logger->contains(logging::Level::error, category, "Could not process network info for"));

    expect_open_network(HCN_E_NETWORK_NOT_FOUND);
    HcnNetworkInfo untouched;
    EXPECT_EQ(wrapper().query_network(network_guid, untouched).code, HCN_E_NETWORK_NOT_FOUND);
    // A failed open returns before anything is written to the record, unlike the rejected document
    // above.
    EXPECT_TRUE(untouched.guid.empty());
}

TEST(HostInterfaceGuid, isTheFirstHostVnicAllocatorWithAGuidText)
{
    const struct
    {
        const char* document;
        std::optional<std::string> expected;
    } cases[] = {
        {R"({})", std::nullopt},
        {R"({"Resources": {"Allocators": {}}})", std::nullopt},
        {R"({"Resources": {"Allocators": [{"Tag": "Host Vnic"}]}})", std::nullopt},
        {R"({"Resources": {"Allocators": [{"Tag": "Host Vnic", "InterfaceGuid": 5},
                                          {"Tag": "Host Vnic", "InterfaceGuid": "g"}]}})",
         "g"},
        {R"({"Resources": {"Allocators": [{"Tag": ["Host Vnic"], "InterfaceGuid": "x"}]}})",
         std::nullopt},
    };
    // Wrong types count as absent and do not throw. An object in place of the allocator list gives
    // nothing, a numeric GUID is skipped so that the next allocator supplies "g", and a tag
    // wrapped in an array does not match.
    for (const auto& [document, expected] : cases)
        EXPECT_EQ(host_interface_guid_of(boost::json::parse(document)), expected) << document;
}
} // namespace
} // namespace kestrovia::test
