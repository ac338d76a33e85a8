// The daemon's only road to the Host Compute Service. Each compute-system operation is one
// synchronous call that returns the service's code and message instead of throwing; the caller
// decides what a failure means. Every service function is reached through HCSAPI.
#pragma once

#include <kestrovia/platform/backends/hcs/api/hcs/create_compute_system_parameters.h>
#include <kestrovia/platform/backends/hcs/api/hcs/hcs_api.h>
#include <kestrovia/platform/backends/hcs/api/hcs/modify_setting_request.h>
#include <kestrovia/platform/backends/hcs/api/operation_result.h>
#include <kestrovia/utils/singleton.h>

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace kestrovia::hyperv::hcs
{
// The state that the service reports for a compute system.
enum class ComputeSystemState : std::uint8_t
{
    created = 0,
    running = 1,
    paused = 2,
    stopped = 3,
    savedastemplate = 4,
    unknown = 5,
};

struct ComputeSystemStateTable
{
    std::unordered_map<std::string, ComputeSystemState> by_name; // lower-case names only
    std::unordered_map<ComputeSystemState, std::string> by_state;
};

// Built once, never changed; safe to read from any thread.
const ComputeSystemStateTable& compute_system_state_table();

// A compute system: closes it (HcsCloseComputeSystem) when the last holder lets go. Empty means
// there is no compute system.
using HcsSystemHandle = std::shared_ptr<std::remove_pointer_t<HCS_SYSTEM>>;

struct HCSWrapper : public Singleton<HCSWrapper>
{
    explicit HCSWrapper(const Singleton<HCSWrapper>::Pass& pass) noexcept
        : Singleton<HCSWrapper>{pass}
    {
    }
    virtual ~HCSWrapper() = default;

    // `out` is always replaced: the opened system, or empty when the open failed.
    virtual OperationResult open_compute_system(const std::string& name,
                                                HcsSystemHandle& out) const;
    // Creates the empty state files the parameters name (when missing), then the system. On
    // success `out` holds the new system; on failure it is left as it was.
    virtual OperationResult create_compute_system(const CreateComputeSystemParameters& params,
                                                  HcsSystemHandle& out) const;
    virtual OperationResult start_compute_system(const HcsSystemHandle& handle) const;
    // Graceful: through the guest's integration service.
    virtual OperationResult shutdown_compute_system(const HcsSystemHandle& handle) const;
    virtual OperationResult terminate_compute_system(const HcsSystemHandle& handle) const;
    virtual OperationResult pause_compute_system(const HcsSystemHandle& handle) const;
    virtual OperationResult resume_compute_system(const HcsSystemHandle& handle) const;
    virtual OperationResult save_compute_system(const HcsSystemHandle& handle,
                                                const std::filesystem::path& save_path) const;
    // On success the message is the properties document.
    virtual OperationResult get_compute_system_properties(const HcsSystemHandle& handle) const;
    virtual OperationResult grant_vm_access(const std::string& name,
                                            const std::filesystem::path& file_path) const;
    virtual OperationResult revoke_vm_access(const std::string& name,
                                             const std::filesystem::path& file_path) const;
    virtual OperationResult
    create_empty_guest_state_file(const std::string& name,
                                  const std::filesystem::path& file_path) const;
    virtual OperationResult
    create_empty_runtime_state_file(const std::string& name,
                                    const std::filesystem::path& file_path) const;
    // Properties that are not a JSON object give E_FAIL and leave `state` untouched.
    virtual OperationResult get_compute_system_state(const HcsSystemHandle& handle,
                                                     ComputeSystemState& state) const;
    // The system's "RuntimeId"; on success the message is the properties document.
    virtual OperationResult get_compute_system_guid(const HcsSystemHandle& handle,
                                                    std::string& guid) const;
    virtual OperationResult modify_compute_system(const HcsSystemHandle& handle,
                                                  const ModifySettingRequest& request) const;
    // The service calls `callback` with `context` on a thread of its own.
    virtual OperationResult set_compute_system_callback(const HcsSystemHandle& handle,
                                                        void* context,
                                                        HCS_EVENT_CALLBACK callback) const;

    static constexpr DWORD operation_timeout_ms = 240000;
};
} // namespace kestrovia::hyperv::hcs

template <>
struct fmt::formatter<kestrovia::hyperv::hcs::ComputeSystemState>
    : kestrovia::hyperv::detail::SpecIgnoringFormatter
{

    template <typename FormatContext>
    auto format(kestrovia::hyperv::hcs::ComputeSystemState state, FormatContext& ctx) const
    {
        const auto& names = kestrovia::hyperv::hcs::compute_system_state_table().by_state;
        const auto found = names.find(state);
        return fmt::format_to(ctx.out(), "{}",
                              found == names.end() ? std::string{"(undefined)"} : found->second);
    }
};
