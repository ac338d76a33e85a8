// Compute systems for tests of the Linux compute service: the document as the HCS backend fills
// it, operations through HCSWrapper, and a recorder of the events a system reports.
#pragma once

#include <kestrovia/platform/backends/hcs/api/hcs/hcs_wrapper.h>
#include <kestrovia/platform/platform.h>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovia::test
{
// The parameters that the backend builds for an instance: "Primary disk", the seed disc, one
// network adapter, and the state files beside the disk.
inline hyperv::hcs::CreateComputeSystemParameters
instance_parameters(const std::string& name, const std::filesystem::path& disk,
                    const std::optional<std::filesystem::path>& seed,
                    const std::optional<std::pair<std::string, std::string>>& adapter)
{
    using namespace hyperv::hcs;
    CreateComputeSystemParameters params;
    params.name = name;
    params.memory_size_mb = 512;
    params.processor_count = 1;
    params.scsi_devices.push_back({HcsScsiDeviceType::VirtualDisk(), "Primary disk", disk, false});
    if (seed)
        params.scsi_devices.push_back(
            {HcsScsiDeviceType::Iso(), "bootquill ISO file", *seed, true});
    if (adapter)
        params.network_adapters.push_back({adapter->first, adapter->second});
    auto beside = [&](const char* extension)
    {
        auto path = disk;
        return path.replace_extension(extension);
    };
    params.guest_state_file_path = beside(".vmgs");
    params.runtime_state_file_path = beside(".vmrs");
    return params;
}

// The events of one compute system, as its callback receives them on the service's thread.
class EventRecorder
{
public:
    static void callback(hyperv::hcs::HCS_EVENT* event, void* context)
    {
        auto& self = *static_cast<EventRecorder*>(context);
        {
            const std::lock_guard lock{self.mutex};
            self.types.push_back(event->Type);
        }
        self.arrived.notify_all();
    }

    // Waits until an event of the type came.
    bool wait_for(hyperv::hcs::HCS_EVENT_TYPE type, std::chrono::seconds timeout)
    {
        std::unique_lock lock{mutex};
        return arrived.wait_for(
            lock, timeout,
            [&] { return std::find(types.begin(), types.end(), type) != types.end(); });
    }

    std::vector<hyperv::hcs::HCS_EVENT_TYPE> received() const
    {
        const std::lock_guard lock{mutex};
        return types;
    }

private:
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::vector<hyperv::hcs::HCS_EVENT_TYPE> types;
};

inline hyperv::hcs::ComputeSystemState state_of(const hyperv::hcs::HcsSystemHandle& handle)
{
    auto state = hyperv::hcs::ComputeSystemState::unknown;
    hyperv::hcs::HCSWrapper::instance().get_compute_system_state(handle, state);
    return state;
}

// One of the compute system's properties, as its backend reads them; null when it has none.
inline boost::json::value property_of(const hyperv::hcs::HcsSystemHandle& handle,
                                      std::string_view name)
{
    const auto result = hyperv::hcs::HCSWrapper::instance().get_compute_system_properties(handle);
    boost::system::error_code error;
    const auto document = boost::json::parse(platform::to_narrow(result.message), error);
    const auto* properties = error ? nullptr : document.if_object();
    const auto* value = properties ? properties->if_contains(name) : nullptr;
    return value ? *value : boost::json::value{};
}

// The compute system's word on the guest's start of its network, as its backend reads it.
inline std::optional<bool> adapter_started(const hyperv::hcs::HcsSystemHandle& handle)
{
    const auto started = property_of(handle, "NetworkAdapterStarted");
    return started.is_bool() ? std::optional{started.get_bool()} : std::nullopt;
}

// Why the emulator paused the guest by itself; empty when it runs or was paused on request.
inline std::string pause_reason(const hyperv::hcs::HcsSystemHandle& handle)
{
    const auto reason = property_of(handle, "PauseReason");
    return reason.is_string() ? std::string{reason.get_string()} : std::string{};
}
} // namespace kestrovia::test
