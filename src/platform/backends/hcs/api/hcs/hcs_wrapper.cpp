#include "json_text.h"
#include "table_handle.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hcs/api/hcs/hcs_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/file_ops.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace kestrovia::hyperv::hcs
{
namespace
{
constexpr auto category = "HyperV-HCS-Wrapper";

namespace lg = kestrovia::logging;

using HcsSystemCloser = detail::TableRelease<HCSAPI, &HCSAPI::HcsCloseComputeSystem>;
using UniqueHcsSystem =
    detail::UniqueTableHandle<HCSAPI, &HCSAPI::HcsCloseComputeSystem, HCS_SYSTEM>;
using UniqueHcsOperation =
    detail::UniqueTableHandle<HCSAPI, &HCSAPI::HcsCloseOperation, HCS_OPERATION>;
using UniqueHcsString = detail::UniqueTableHandle<HCSAPI, &HCSAPI::LocalFree, PWSTR>;

HcsSystemHandle make_shared_handle(UniqueHcsSystem system)
{
    return HcsSystemHandle{system.release(), HcsSystemCloser{}};
}

constexpr auto properties_query = uR"({"PropertyTypes": []})";
constexpr auto pause_options =
    uR"({"SuspensionLevel": "Suspend", "HostedNotification": {"Reason": "Save"}})";
constexpr auto shutdown_options = uR"({"Mechanism": "IntegrationService", "Type": "Shutdown"})";

std::u16string save_options(const std::filesystem::path& save_path)
{
    return to_utf16(fmt::format(R"({{"SaveType": "ToFile", "SaveStateFilePath": "{}"}})",
                                detail::json_path_body(save_path)));
}

std::u16string wide_path(const std::filesystem::path& path)
{
    return to_utf16(path.native());
}

UniqueHcsOperation create_operation()
{
    lg::log_trace(category, "create_operation(...)");
    return UniqueHcsOperation{HCSAPI::instance().HcsCreateOperation(nullptr, nullptr)};
}

OperationResult wait_for_operation_result(UniqueHcsOperation operation, DWORD timeout_ms)
{
    lg::log_debug(category, "wait_for_operation_result(...) > ({}), timeout: {} ms",
                  fmt::ptr(operation.get()), timeout_ms);
    PWSTR raw_document = nullptr;
    const ResultCode code =
        HCSAPI::instance().HcsWaitForOperationResult(operation.get(), timeout_ms, &raw_document);
    const UniqueHcsString document{raw_document};
    lg::log_debug(category, "wait_for_operation_result(...) > finished ({}), result_code: {}",
                  fmt::ptr(operation.get()), code);
    return {code, std::u16string{wide_view(document.get())}};
}

// Runs one operation on a compute system and waits for its result.
template <typename Function, typename... Args>
OperationResult perform_hcs_operation(Function function, const HcsSystemHandle& handle,
                                      Args&&... args)
{
    if (!handle)
    {
        lg::log_error(category, "perform_hcs_operation(...) > Host Compute System handle is null!");
        return {E_POINTER, u"HcsCreateOperation failed!"};
    }
    auto operation = create_operation();
    if (!operation)
    {
        lg::log_error(category, "perform_hcs_operation(...) > HcsCreateOperation failed!");
        return {E_POINTER, u"HcsCreateOperation failed!"};
    }
    const ResultCode code =
        (HCSAPI::instance().*function)(handle.get(), operation.get(), std::forward<Args>(args)...);
    if (code != S_OK)
    {
        lg::log_error(category, "perform_hcs_operation(...) > Operation failed! Result code {}",
                      code);
        return {code, u"HCS operation failed!"};
    }
    lg::log_debug(category, "perform_hcs_operation(...) > result: {}", true);
    return wait_for_operation_result(std::move(operation), HCSWrapper::operation_timeout_ms);
}

std::string ascii_lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Reads a properties document; an empty result when it is not a JSON object.
std::optional<boost::json::object> parse_properties(const std::u16string& document)
{
    boost::system::error_code error;
    auto json = boost::json::parse(platform::to_narrow(document), error);
    if (error || !json.is_object())
        return std::nullopt;
    return std::move(json.as_object());
}
} // namespace

const ComputeSystemStateTable& compute_system_state_table()
{
    static const ComputeSystemStateTable table = []
    {
        constexpr std::pair<const char*, ComputeSystemState> entries[] = {
            {"created", ComputeSystemState::created},
            {"running", ComputeSystemState::running},
            {"paused", ComputeSystemState::paused},
            {"stopped", ComputeSystemState::stopped},
            {"savedastemplate", ComputeSystemState::savedastemplate},
            {"unknown", ComputeSystemState::unknown},
        };
        ComputeSystemStateTable built;
        for (const auto& [name, state] : entries)
        {
            built.by_name.emplace(name, state);
            built.by_state.emplace(state, name);
        }
        return built;
    }();
    return table;
}

OperationResult HCSWrapper::open_compute_system(const std::string& name, HcsSystemHandle& out) const
{
    lg::log_debug(category, "open_compute_system(...) > name: ({})", name);
    HCS_SYSTEM raw_system = nullptr;
    const ResultCode code =
        HCSAPI::instance().HcsOpenComputeSystem(to_utf16(name).c_str(), GENERIC_ALL, &raw_system);
    UniqueHcsSystem system{raw_system};
    if (code != S_OK)
        lg::log_debug(category, "open_compute_system(...) > failed to open ({}), result code: ({})",
                      name, code);
    out = system ? make_shared_handle(std::move(system)) : HcsSystemHandle{};
    return {code, {}};
}

OperationResult HCSWrapper::create_compute_system(const CreateComputeSystemParameters& params,
                                                  HcsSystemHandle& out) const
{
    lg::log_debug(category, "HCSWrapper::create_compute_system(...) > params: {} ", params);

    const auto& wrapper = HCSWrapper::instance();
    if (params.guest_state_file_path && !FileOps::instance().exists(*params.guest_state_file_path))
    {
        if (auto result =
                wrapper.create_empty_guest_state_file(params.name, *params.guest_state_file_path);
            result.code != S_OK)
            return result;
    }
    if (params.runtime_state_file_path &&
        !FileOps::instance().exists(*params.runtime_state_file_path))
    {
        if (auto result = wrapper.create_empty_runtime_state_file(params.name,
                                                                  *params.runtime_state_file_path);
            result.code != S_OK)
            return result;
    }

    const auto name = to_utf16(params.name);
    const auto document = render_wide_document(params);
    auto operation = create_operation();
    if (!operation)
        return {E_POINTER, u"HcsCreateOperation failed."};

    HCS_SYSTEM raw_system = nullptr;
    const ResultCode code = HCSAPI::instance().HcsCreateComputeSystem(
        name.c_str(), document.c_str(), operation.get(), nullptr, &raw_system);
    UniqueHcsSystem system{raw_system};
    if (code != S_OK)
        return {code, u"HcsCreateComputeSystem failed."};

    auto result = wait_for_operation_result(std::move(operation), operation_timeout_ms);
    if (result.code == S_OK)
        out = make_shared_handle(std::move(system));
    return result;
}

OperationResult HCSWrapper::start_compute_system(const HcsSystemHandle& handle) const
{
    lg::log_debug(category, "start_compute_system(...) > handle: ({})", fmt::ptr(handle.get()));
    return perform_hcs_operation(&HCSAPI::HcsStartComputeSystem, handle, nullptr);
}

OperationResult HCSWrapper::shutdown_compute_system(const HcsSystemHandle& handle) const
{
    lg::log_debug(category, "shutdown_compute_system(...) > handle: ({})", fmt::ptr(handle.get()));
    return perform_hcs_operation(&HCSAPI::HcsShutDownComputeSystem, handle, shutdown_options);
}

OperationResult HCSWrapper::terminate_compute_system(const HcsSystemHandle& handle) const
{
    lg::log_debug(category, "terminate_compute_system(...) > handle: ({})", fmt::ptr(handle.get()));
    return perform_hcs_operation(&HCSAPI::HcsTerminateComputeSystem, handle, nullptr);
}

OperationResult HCSWrapper::pause_compute_system(const HcsSystemHandle& handle) const
{
    lg::log_debug(category, "pause_compute_system(...) > handle: ({})", fmt::ptr(handle.get()));
    return perform_hcs_operation(&HCSAPI::HcsPauseComputeSystem, handle, pause_options);
}

OperationResult HCSWrapper::resume_compute_system(const HcsSystemHandle& handle) const
{
    lg::log_debug(category, "resume_compute_system(...) > handle: ({})", fmt::ptr(handle.get()));
    return perform_hcs_operation(&HCSAPI::HcsResumeComputeSystem, handle, nullptr);
}

OperationResult HCSWrapper::save_compute_system(const HcsSystemHandle& handle,
                                                const std::filesystem::path& save_path) const
{
    lg::log_debug(category, "save_compute_system(...) > handle: {}, save_path: {}",
                  fmt::ptr(handle.get()), detail::json_path_body(save_path));
    const auto options = save_options(save_path);
    return perform_hcs_operation(&HCSAPI::HcsSaveComputeSystem, handle, options.c_str());
}

OperationResult HCSWrapper::get_compute_system_properties(const HcsSystemHandle& handle) const
{
    lg::log_debug(category, "get_compute_system_properties(...) > handle: ({})",
                  fmt::ptr(handle.get()));
    return perform_hcs_operation(&HCSAPI::HcsGetComputeSystemProperties, handle, properties_query);
}

OperationResult HCSWrapper::grant_vm_access(const std::string& name,
                                            const std::filesystem::path& file_path) const
{
    lg::log_debug(category, "grant_vm_access(...) > name: ({}), file_path: ({})", name,
                  detail::json_path_body(file_path));
    const ResultCode code =
        HCSAPI::instance().HcsGrantVmAccess(to_utf16(name).c_str(), wide_path(file_path).c_str());
    return {code, code < 0 ? u"GrantVmAccess failed!" : u""};
}

OperationResult HCSWrapper::revoke_vm_access(const std::string& name,
                                             const std::filesystem::path& file_path) const
{
    lg::log_debug(category, "revoke_vm_access(...) > name: ({}), file_path: ({}) ", name,
                  detail::json_path_body(file_path));
    const ResultCode code =
        HCSAPI::instance().HcsRevokeVmAccess(to_utf16(name).c_str(), wide_path(file_path).c_str());
    return {code, code < 0 ? u"RevokeVmAccess failed!" : u""};
}

OperationResult
HCSWrapper::create_empty_guest_state_file(const std::string& name,
                                          const std::filesystem::path& file_path) const
{
    const ResultCode code =
        HCSAPI::instance().HcsCreateEmptyGuestStateFile(wide_path(file_path).c_str());
    if (code != S_OK)
        return {code, {}};
    return grant_vm_access(name, file_path);
}

OperationResult
HCSWrapper::create_empty_runtime_state_file(const std::string& name,
                                            const std::filesystem::path& file_path) const
{
    const ResultCode code =
        HCSAPI::instance().HcsCreateEmptyRuntimeStateFile(wide_path(file_path).c_str());
    if (code != S_OK)
        return {code, {}};
    return grant_vm_access(name, file_path);
}

OperationResult HCSWrapper::get_compute_system_state(const HcsSystemHandle& handle,
                                                     ComputeSystemState& state) const
{
    lg::log_debug(category, "get_compute_system_state(...) > handle: ({})", fmt::ptr(handle.get()));
    const auto result =
        perform_hcs_operation(&HCSAPI::HcsGetComputeSystemProperties, handle, nullptr);
    if (result.code != S_OK)
        return result;

    // Text that is not a JSON object says nothing about the state; reading it as "stopped" would
    // record a running instance as stopped.
    const auto properties = parse_properties(result.message);
    if (!properties)
        return {E_FAIL, u"Json parse error"};

    const auto* reported = properties->if_contains("State");
    if (!reported)
    {
        state = ComputeSystemState::stopped;
        return {S_OK, {}};
    }
    state = ComputeSystemState::unknown;
    if (reported->is_string())
    {
        const auto& names = compute_system_state_table().by_name;
        if (const auto found = names.find(ascii_lower(std::string{reported->get_string()}));
            found != names.end())
            state = found->second;
    }
    return {S_OK, {}};
}

OperationResult HCSWrapper::get_compute_system_guid(const HcsSystemHandle& handle,
                                                    std::string& guid) const
{
    lg::log_debug(category, "get_compute_system_guid(...) > handle: ({})", fmt::ptr(handle.get()));
    auto result = perform_hcs_operation(&HCSAPI::HcsGetComputeSystemProperties, handle, nullptr);
    if (result.code != S_OK)
        return result;

    boost::system::error_code error;
    const auto json = boost::json::parse(platform::to_narrow(result.message), error);
    if (error)
        return {E_FAIL, u"Json parse error"};
    const auto* runtime_id = json.as_object().if_contains("RuntimeId");
    if (!runtime_id)
        return {E_FAIL, u"GUID not found in compute system properties"};
    guid = std::string{runtime_id->as_string()};
    return result;
}

OperationResult HCSWrapper::modify_compute_system(const HcsSystemHandle& handle,
                                                  const ModifySettingRequest& request) const
{
    lg::log_debug(category, "modify_compute_system(...) > handle: ({}), params: {}",
                  fmt::ptr(handle.get()), request);
    const auto document = render_wide_document(request);
    return perform_hcs_operation(&HCSAPI::HcsModifyComputeSystem, handle, document.c_str(),
                                 nullptr);
}

OperationResult HCSWrapper::set_compute_system_callback(const HcsSystemHandle& handle,
                                                        void* context,
                                                        HCS_EVENT_CALLBACK callback) const
{
    lg::log_debug(category,
                  "set_compute_system_callback(...) > handle: {}, context: {}, callback: {}",
                  fmt::ptr(handle.get()), context, reinterpret_cast<void*>(callback));
    const ResultCode code = HCSAPI::instance().HcsSetComputeSystemCallback(
        handle.get(), HcsEventOptionNone, context, callback);
    return {code, {}};
}
} // namespace kestrovia::hyperv::hcs
