/*
 * Runs network and endpoint operations through the HCNAPI table and turns the answers into result
 * codes with texts, GUID lists and info structures. Handles and strings from the service pass
 * through out_ptr into owners tied to the table's matching release call. Querying an object, or
 * adding an endpoint to a network, first opens a handle and goes no further with that object if
 * this fails. Service failures come back as an OperationResult, whereas a malformed GUID text
 * throws GuidParseError out of the operation.
 */
#include "table_handle.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hcs/api/guid.h>
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_endpoint_query.h>
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/platform.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace kestrovia::hyperv::hcn
{
namespace
{
constexpr auto category = "HyperV-HCN-Wrapper";
constexpr auto endpoint_properties_query = uR"({"SchemaVersion":{"Major":2,"Minor":0}})";
constexpr auto empty_query = u"{}";

namespace lg = kestrovia::logging;

using UniqueHcnNetwork = detail::UniqueTableHandle<HCNAPI, &HCNAPI::HcnCloseNetwork, HCN_NETWORK>;
using UniqueHcnEndpoint =
    detail::UniqueTableHandle<HCNAPI, &HCNAPI::HcnCloseEndpoint, HCN_ENDPOINT>;
using UniqueHcnString = detail::UniqueTableHandle<HCNAPI, &HCNAPI::CoTaskMemFree, PWSTR>;

// Receives a service out-parameter straight into its owner: whatever the service wrote is owned
// when the full expression of the call ends, exceptions included.
template <typename Owner>
class OutPtr
{
public:
    explicit OutPtr(Owner& owner) noexcept : owner{owner} {}
    // A copy would hand the same raw pointer to the owner a second time.
    OutPtr(const OutPtr&) = delete;
    OutPtr& operator=(const OutPtr&) = delete;
    // The owner changes only here, so it must not be read in the same full expression as the call.
    // If the service wrote nothing, raw is still null and the owner ends up empty.
    ~OutPtr() { owner.reset(raw); }
    // Lets the temporary be passed where the service expects an out-parameter. The address is good
    // only until the temporary ends.
    operator typename Owner::pointer *() noexcept { return &raw; }

private:
    Owner& owner;
    typename Owner::pointer raw{nullptr};
};

template <typename Owner>
OutPtr<Owner> out_ptr(Owner& owner) noexcept
{
    // Relies on guaranteed copy elision, as OutPtr can be neither copied nor moved.
    return OutPtr<Owner>{owner};
}

// Makes a copy, because the service's string is freed together with its owner.
std::u16string text_of(const UniqueHcnString& text)
{
    return std::u16string{wide_view(text.get())};
}

// One service call that reports through an error record. `call` gets the table and the error
// record's out-parameter.
template <typename Call>
OperationResult perform_hcn_operation(Call&& call)
{
    const auto& api = HCNAPI::instance();
    UniqueHcnString error_record;
    // This has to be a statement of its own: error_record receives its text when the temporary
    // dies at the semicolon, and the return below reads it.
    const ResultCode code = call(api, out_ptr(error_record));
    lg::log_trace(category, "perform_hcn_operation(...) > result: {}", code == S_OK);
    return {code, text_of(error_record)};
}

std::pair<OperationResult, UniqueHcnNetwork> open_network(const std::string& network_guid)
{
    lg::log_trace(category, "open_network(...) > network_guid: {} ", network_guid);
    UniqueHcnNetwork network;
    auto result = perform_hcn_operation(
        [&](const HCNAPI& api, PWSTR* error_record) {
            // The temporary for the handle ends with this return statement, so `network` already
            // owns the handle when perform_hcn_operation comes back.
            return api.HcnOpenNetwork(guid_from_string(network_guid), out_ptr(network),
                                      error_record);
        });
    // The caller becomes the owner of the handle, which is empty if the service gave none.
    return {std::move(result), std::move(network)};
}

std::pair<OperationResult, UniqueHcnEndpoint> open_endpoint(const std::string& endpoint_guid)
{
    lg::log_trace(category, "open_endpoint(...) > endpoint_guid: {} ", endpoint_guid);
    UniqueHcnEndpoint endpoint;
    auto result = perform_hcn_operation(
        [&](const HCNAPI& api, PWSTR* error_record) {
            // A malformed GUID text throws here, before the service is asked.
            return api.HcnOpenEndpoint(guid_from_string(endpoint_guid), out_ptr(endpoint),
                                       error_record);
        });
    return {std::move(result), std::move(endpoint)};
}

// Appends the GUID texts of a listing. A list that does not parse is a failure even when the
// service reported success: an empty listing would be taken for "there is none".
OperationResult append_listing(ResultCode code, const UniqueHcnString& error_record,
                               const UniqueHcnString& list, std::vector<std::string>& out)
{
    OperationResult result{code, text_of(error_record)};
    // Without a list the service's own code stands, so S_OK with no list is a success that adds
    // nothing.
    if (!list)
        return result;
    boost::system::error_code error;
    const auto json = boost::json::parse(platform::to_narrow(wide_view(list.get())), error);
    // A failure reported by the service takes precedence over the parse error, as its code and
    // record say more. Only S_OK is replaced by E_FAIL.
    if (error)
        return code == S_OK ? OperationResult{E_FAIL, u"Json parse error"} : result;
    // Entries go after whatever `out` already holds; it is not cleared.
    for (const auto& element : json.as_array())
        out.emplace_back(element.as_string());
    return result;
}
} // namespace

std::optional<std::string> host_interface_guid_of(const boost::json::value& network_properties)
{
    boost::system::error_code error;
    // The error argument selects the lookup that does not throw. A path that does not exist gives
    // null, which is what gets tested.
    const auto* allocators = network_properties.find_pointer("/Resources/Allocators", error);
    if (!allocators || !allocators->is_array())
        return std::nullopt;
    for (const auto& allocator : allocators->get_array())
    {
        const auto* tag = allocator.find_pointer("/Tag", error);
        const auto* interface_guid = allocator.find_pointer("/InterfaceGuid", error);
        // The type tests come before get_string(), which does not check the type itself. The first
        // match wins: with the tags "A", "Host Vnic", "Host Vnic" the second allocator's GUID is
        // returned.
        if (tag && interface_guid && interface_guid->is_string() && tag->is_string() &&
            tag->get_string() == "Host Vnic")
            return std::string{interface_guid->get_string()};
    }
    return std::nullopt;
}

OperationResult HCNWrapper::create_network(const CreateNetworkParameters& params) const
{
    lg::log_trace(category, "HCNWrapper::create_network(...) > params: {} ", params);
    // Kept in a local so that the pointer from c_str() stays valid throughout the call.
    const auto document = render_wide_document(params);
    UniqueHcnNetwork network; // closed at once: the network stays in the service until deleted
    return perform_hcn_operation(
        [&](const HCNAPI& api, PWSTR* error_record)
        {
            return api.HcnCreateNetwork(guid_from_string(params.guid), document.c_str(),
                                        out_ptr(network), error_record);
        });
}

OperationResult HCNWrapper::delete_network(const std::string& network_guid) const
{
    lg::log_trace(category, "HCNWrapper::delete_network(...) > network_guid: {}", network_guid);
    // Deletion goes by GUID alone, so no handle is opened first.
    return perform_hcn_operation(
        [&](const HCNAPI& api, PWSTR* error_record)
        { return api.HcnDeleteNetwork(guid_from_string(network_guid), error_record); });
}

OperationResult HCNWrapper::create_endpoint(const CreateEndpointParameters& params) const
{
    lg::log_trace(category, "HCNWrapper::create_endpoint(...) > params: {} ", params);
    auto [open_result, network] = open_network(params.network_guid);
    // The handle itself is tested, because the creation below cannot do without it. The caller
    // then gets the code and text of the failed opening.
    if (!network)
        return open_result;

    const auto document = render_wide_document(params);
    UniqueHcnEndpoint endpoint;
    auto result = perform_hcn_operation(
        [&](const HCNAPI& api, PWSTR* error_record)
        {
            return api.HcnCreateEndpoint(network.get(), guid_from_string(params.endpoint_guid),
                                         document.c_str(), out_ptr(endpoint), error_record);
        });
    // Closes the endpoint's handle before that of the network it was created in, whatever the
    // order of the declarations.
    endpoint.reset();
    network.reset();
    return result;
}

OperationResult HCNWrapper::delete_endpoint(const std::string& endpoint_guid) const
{
    lg::log_trace(category, "HCNWrapper::delete_endpoint(...) > endpoint_guid: {} ", endpoint_guid);
    return perform_hcn_operation(
        [&](const HCNAPI& api, PWSTR* error_record)
        { return api.HcnDeleteEndpoint(guid_from_string(endpoint_guid), error_record); });
}

OperationResult HCNWrapper::query_endpoint(const std::string& endpoint_guid,
                                           HcnEndpointInfo& info) const
{
    lg::log_trace(category, "HCNWrapper::query_endpoint(...) > endpoint_guid: {}", endpoint_guid);
    // Cleared first, so that a failed query does not leave the data of an earlier one.
    info = {};
    auto [open_result, endpoint] = open_endpoint(endpoint_guid);
    // Anything but S_OK ends the query, even another success code such as S_FALSE.
    if (open_result.code != S_OK)
        return open_result;

    UniqueHcnString properties;
    auto result = perform_hcn_operation(
        [&](const HCNAPI& api, PWSTR* error_record)
        {
            return api.HcnQueryEndpointProperties(endpoint.get(), endpoint_properties_query,
                                                  out_ptr(properties), error_record);
        });
    if (result.code != S_OK)
        return result;
    // Success without properties is reported as a failure, since the empty `info` would look like
    // a real answer.
    if (!properties)
        return {E_UNEXPECTED, u"HCN returned no endpoint properties"};

    try
    {
        const auto document = platform::to_narrow(wide_view(properties.get()));
        lg::log_trace(category, "query_endpoint result: {}", document);
        // Parsing and conversion both throw on unexpected content. The assignment comes last, so
        // `info` is still empty in that case.
        info = boost::json::value_to<HcnEndpointInfo>(boost::json::parse(document));
    }
    catch (const std::exception& e)
    {
        lg::log_error(category, "query_endpoint(...): failed to parse JSON: {}", e.what());
        return {E_UNEXPECTED, u"Failed to process JSON returned from the API"};
    }
    return {S_OK, std::move(result.message)};
}

OperationResult HCNWrapper::enumerate_attached_endpoints(const std::string& vm_guid,
                                                         std::vector<std::string>& endpoints) const
{
    lg::log_trace(category, "HCNWrapper::enumerate_attached_endpoints(...) > vm_guid: {} ",
                  vm_guid);
    // The filter is part of the query, so the service selects the endpoints and the listing needs
    // no further check here.
    const auto query = render_wide_document(HcnEndpointQuery{vm_guid});
    UniqueHcnString list;
    UniqueHcnString error_record;
    const ResultCode code = HCNAPI::instance().HcnEnumerateEndpoints(query.c_str(), out_ptr(list),
                                                                     out_ptr(error_record));
    return append_listing(code, error_record, list, endpoints);
}

// Asks for all endpoints and compares the names on this side, opening and querying each one: three
// endpoints take up to 1 + 3 * 2 = 7 calls, not counting the closing ones. An endpoint that cannot
// be read is skipped and does not fail the search.
OperationResult HCNWrapper::find_endpoints_by_name(const std::string& name,
                                                   std::vector<std::string>& endpoints) const
{
    lg::log_trace(category, "HCNWrapper::find_endpoints_by_name(...) > name: {} ", name);
    const auto& api = HCNAPI::instance();
    UniqueHcnString list;
    UniqueHcnString error_record;
    const ResultCode code =
        api.HcnEnumerateEndpoints(empty_query, out_ptr(list), out_ptr(error_record));
    OperationResult result{code, text_of(error_record)};
    // Only negative codes are failures here; other success codes go on to the list.
    if (code < 0 || !list)
        return result;

    boost::system::error_code error;
    const auto json = boost::json::parse(platform::to_narrow(wide_view(list.get())), error);
    if (error)
        return {E_FAIL, u"Json parse error"};

    for (const auto& element : json.as_array())
    {
        const std::string endpoint_guid{element.as_string()};
        // The handle belongs to this pass of the loop and is closed at its end, also on
        // `continue`, so no more than one endpoint is held open.
        auto [open_result, endpoint] = open_endpoint(endpoint_guid);
        if (!endpoint)
        {
            lg::log_warning(category,
                            "find_endpoints_by_name(...) > could not open endpoint {}: {}",
                            endpoint_guid, open_result);
            continue;
        }

        UniqueHcnString properties;
        UniqueHcnString query_error;
        const ResultCode query_code = api.HcnQueryEndpointProperties(
            endpoint.get(), empty_query, out_ptr(properties), out_ptr(query_error));
        if (query_code < 0 || !properties)
        {
            lg::log_warning(category,
                            "find_endpoints_by_name(...) > could not query endpoint {}: {}",
                            endpoint_guid, query_code.value);
            continue;
        }

        const auto document =
            boost::json::parse(platform::to_narrow(wide_view(properties.get())), error);
        if (error)
            continue;
        const auto* endpoint_name = document.as_object().if_contains("Name");
        // The comparison is exact, including case. The search goes on after a match, so endpoints
        // that share a name are all returned.
        if (endpoint_name && endpoint_name->is_string() && endpoint_name->get_string() == name)
            endpoints.push_back(endpoint_guid);
    }
    // This is the outcome of the listing alone. It can be a success with no match, so the caller
    // has to look at the vector too.
    return result;
}

OperationResult HCNWrapper::enumerate_networks(std::vector<std::string>& networks) const
{
    lg::log_trace(category, "HCNWrapper::enumerate_networks(...)");
    UniqueHcnString list;
    UniqueHcnString error_record;
    const ResultCode code =
        HCNAPI::instance().HcnEnumerateNetworks(empty_query, out_ptr(list), out_ptr(error_record));
    // The GUIDs are added to `networks` without clearing it, and a list that does not parse
    // becomes a failure.
    return append_listing(code, error_record, list, networks);
}

OperationResult HCNWrapper::query_network(const std::string& network_guid,
                                          HcnNetworkInfo& info) const
{
    lg::log_trace(category, "HCNWrapper::query_network(...) > network_guid: {}", network_guid);
    auto [open_result, network] = open_network(network_guid);
    if (open_result.code != S_OK)
        return open_result;

    UniqueHcnString properties;
    UniqueHcnString error_record;
    const ResultCode code = HCNAPI::instance().HcnQueryNetworkProperties(
        network.get(), empty_query, out_ptr(properties), out_ptr(error_record));
    OperationResult result{code, text_of(error_record)};
    if (!properties)
        return result;

    try
    {
        const auto document = platform::to_narrow(wide_view(properties.get()));
        lg::log_trace(category, "query_network result: {}", document);
        const auto json = boost::json::parse(document);
        const auto& root = json.as_object();
        // The members are filled one by one, and a later one may throw: `info` is to be used only
        // if the result is a success.
        info.guid = network_guid;
        // The name is required, as at() throws when it is missing; the members read with
        // if_contains are optional.
        info.name = std::string{root.at("Name").as_string()};
        if (const auto* adapter = root.if_contains("NetworkAdapterName"))
            info.network_adapter_name = std::string{adapter->as_string()};
        // Stays without a value when no allocator carries the host's tag.
        info.host_interface_guid = host_interface_guid_of(json);
        const auto* type = root.if_contains("Type");
        // A network that states no type is taken to be "NAT".
        info.type = type ? std::string{type->as_string()} : std::string{"NAT"};
    }
    catch (const std::exception& e)
    {
        lg::log_error(category, "Could not process network info for `{}`: `{}`, skipping!",
                      network_guid, e.what());
        // Replaces the service's code, so that properties which could not be read are not reported
        // as a success.
        return {E_UNEXPECTED, u"Failed to process JSON returned from the API"};
    }
    return result;
}
} // namespace kestrovia::hyperv::hcn
