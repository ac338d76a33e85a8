#include <kestrovia/availability_zone.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hcs/api/hcn/hcn_wrapper.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_chain_rebuild.h>
#include <kestrovia/platform/backends/hcs/api/virtual_disk/virtdisk_wrapper.h>
#include <kestrovia/platform/backends/hcs/hcs_resources.h>
#include <kestrovia/platform/backends/hcs/hcs_virtual_machine.h>
#include <kestrovia/platform/backends/hcs/hcs_virtual_machine_exceptions.h>
#include <kestrovia/platform/backends/hcs/virtdisk_snapshot.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/settled_state.h>
#include <kestrovia/smb_manager.h>
#include <kestrovia/smb_mount_handler.h>
#include <kestrovia/ssh/known_host_key.h>
#include <kestrovia/utils/corrupt_file.h>
#include <kestrovia/utils/fault_point.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/json_utils.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/virtual_machine_exceptions.h>
#include <kestrovia/vm_status_monitor.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace kestrovia::hyperv
{
namespace
{
namespace fs = std::filesystem;
namespace lg = kestrovia::logging;
using hcs::ComputeSystemState;
using hcs::HCSWrapper;
using State = VirtualMachine::State;

fs::path beside_disk(const VirtualMachineDescription& desc, const char* extension)
{
    auto path = desc.image.path;
    return path.replace_extension(extension);
}

// As the formatting library writes error codes: the category's name, a colon and the value.
std::string error_code_text(const std::error_code& error)
{
    return fmt::format("{}:{}", error.category().name(), error.value());
}

// What the compute service said of a failure beyond its code: the message of its error record,
// else the record's text.
std::string failure_detail(const OperationResult& result)
{
    const auto text = platform::to_narrow(result.message);
    boost::system::error_code error;
    const auto document = boost::json::parse(text, error);
    if (!error && document.is_object())
    {
        const auto* message = document.as_object().if_contains("ErrorMessage");
        return message && message->is_string() ? std::string{message->get_string()} : std::string{};
    }
    return text;
}

// The detail of a failed start on a line of its own after the code, when there is one.
std::string start_failure_text(const OperationResult& result)
{
    const auto detail = failure_detail(result);
    return detail.empty() ? fmt::format("{}", result) : fmt::format("{}\n{}", result, detail);
}

std::string plural(int count, const char* word)
{
    return fmt::format("{} {}{}", count, word, count == 1 ? "" : "s");
}

// Leaves the cached SSH session behind on every way out of a shutdown.
class SessionDropper
{
public:
    SessionDropper(BaseVirtualMachine& vm, std::function<void()> drop)
        : vm{vm}, drop{std::move(drop)}
    {
    }
    ~SessionDropper() { top_catch_all(vm.vm_name(), drop); }
    SessionDropper(const SessionDropper&) = delete;
    SessionDropper& operator=(const SessionDropper&) = delete;

private:
    BaseVirtualMachine& vm;
    std::function<void()> drop;
};
} // namespace

HCSVirtualMachine::HCSVirtualMachine(const std::string& network_guid,
                                     const VirtualMachineDescription& desc,
                                     VMStatusMonitor& monitor, const SSHKeyProvider& key_provider,
                                     AvailabilityZone& zone, const QDir& instance_dir)
    : BaseVirtualMachine{desc.vm_name, desc, key_provider, zone, instance_dir}, description{desc},
      network_guid{network_guid}, monitor{monitor}
{
    const std::lock_guard change{compute_system_change};
    const bool created_from_scratch = ensure_compute_system();
    const auto compute_state = compute_system_state();
    lg::log_debug(vm_name(), "HCSVirtualMachine() > created_from_scratch: {}, state: {}",
                  created_from_scratch, compute_state);

    // The daemon hears the instance's state once at construction, changed or not.
    const State before = state();
    set_state(compute_state);
    if (state() == before)
        persist_state();
}

void HCSVirtualMachine::finish_interrupted_steps(
    const fs::path& instance_directory, const fs::path& disk,
    const std::vector<NetworkInterface>& recorded_interfaces, const std::string& log_category)
{
    // A snapshot deletion that the daemon did not live to finish is undone (or completed) before
    // any compute system opens the disks again. While that fails, the disks may be a mix of the
    // old chain and the new one that a later try takes apart again: no instance is made over
    // them, so that no guest writes to a disk the next try would replace.
    if (!virtdisk::VirtDiskChainRebuild::recover_interrupted_rebuilds(disk.parent_path(),
                                                                      log_category))
        throw std::runtime_error{
            "a snapshot deletion cut short left its disks half rebuilt and they could not be put "
            "back (see the log); the daemon tries again when it next starts"};
    virtdisk::VirtDiskSnapshot::recover_interrupted_disk_steps(disk, log_category);
    finish_interrupted_seed_rewrite(instance_directory, disk, log_category);
    finish_interrupted_interface(instance_directory, recorded_interfaces, log_category);
}

HCSVirtualMachine::~HCSVirtualMachine()
{
    top_catch_all(vm_name(),
                  [this]
                  {
                      // A guest that runs is saved whatever passing state the instance shows
                      // (a countdown cancelled, a guest that did not answer in time).
                      if (settled_state(*this) != State::running)
                          return;
                      suspend();
                      // Recorded as running so that the daemon's next start resumes it.
                      record_state(State::running);
                  });
    // Closing the handle waits for a notification in flight; none comes afterwards.
    let_go_of_compute_system();
}

fs::path HCSVirtualMachine::guest_state_file_path() const
{
    return beside_disk(description, ".vmgs");
}

fs::path HCSVirtualMachine::runtime_state_file_path() const
{
    return beside_disk(description, ".vmrs");
}

fs::path HCSVirtualMachine::saved_state_file_path() const
{
    return beside_disk(description, ".SavedState.vmrs");
}

fs::path HCSVirtualMachine::saved_shape_file_path() const
{
    return beside_disk(description, ".SavedState.json");
}

std::chrono::milliseconds HCSVirtualMachine::shutdown_timeout() const
{
    return default_shutdown_timeout;
}

// States

void HCSVirtualMachine::set_state(ComputeSystemState compute_system_state)
{
    lg::log_debug(vm_name(), "set_state() -> HCS state `{}`", compute_system_state);
    if (state() == State::unavailable)
        lg::log_debug(vm_name(), "set_state() -> Zone is unavailable");
    else if (compute_system_state == ComputeSystemState::paused)
        lg::log_debug(vm_name(), "VM is paused but not completely suspended");
    // Asked once, outside the state's change: it reads the disk.
    bool saved = saved_state_file_exists();
    if (saved && compute_system_state == ComputeSystemState::running)
    {
        // A memory image beside a system that runs is spent: the guest it held runs already, and
        // the start that restored it did not live to discard it. Kept, it would make the instance
        // suspended once the system ends, and its next start would bring back a guest older
        // than its disk.
        lg::log_info(vm_name(), "Discarding the saved state that the running guest was resumed "
                                "from");
        if (const auto error = discard_saved_state())
            lg::log_warning(vm_name(), "Could not remove the spent saved state {}: {}",
                            saved_state_file_path().string(), error_code_text(error));
        else
            saved = false;
    }
    record_state(
        [compute_system_state, saved](State current)
        {
            // The zone decides an unavailable instance's state, not its compute system.
            if (current == State::unavailable)
                return current;
            switch (compute_system_state)
            {
            case ComputeSystemState::created:
                // A system made to restore a memory image (at the daemon's start, say) holds a
                // suspended instance: its resources are the image's until it is resumed or the
                // instance stopped.
                return saved ? State::suspended : State::off;
            case ComputeSystemState::running:
                // The instance model moves a starting instance on once the guest answers, and a
                // countdown to a stop runs over a running guest until it ends or is cancelled.
                return current == State::starting || current == State::delayed_shutdown
                           ? current
                           : State::running;
            case ComputeSystemState::paused:
                return State::suspended;
            case ComputeSystemState::stopped:
            case ComputeSystemState::savedastemplate:
                return saved ? State::suspended : State::stopped;
            case ComputeSystemState::unknown:
                return State::unknown;
            }
            return current;
        });
}

void HCSVirtualMachine::record_state(State new_state)
{
    record_state([new_state](State) { return new_state; });
}

void HCSVirtualMachine::record_state(const std::function<State(State)>& next)
{
    State new_state{};
    const State old_state = change_state(
        [&](State current)
        {
            new_state = next(current);
            return new_state;
        });
    if (old_state == new_state)
        return;
    lg::log_info(vm_name(), "set_state() -> State changed from {} to {}", old_state, new_state);
    persist_state();
}

void HCSVirtualMachine::persist_state()
{
    monitor.store_instance_state(vm_name(), state());
}

void HCSVirtualMachine::update_state()
{
    persist_state();
}

VirtualMachine::State HCSVirtualMachine::current_state()
{
    std::unique_lock change{compute_system_change, std::try_to_lock};
    try
    {
        if (compute_system())
        {
            refresh_state();
            return state();
        }
        // Another thread is changing the compute system: what it leaves is recorded as it goes.
        if (!change.owns_lock())
            return state();
        if (open_existing_compute_system())
        {
            refresh_state();
            return state();
        }
    }
    catch (const OpenComputeSystemException& e)
    {
        lg::log_warning(vm_name(), "current_state() > {}", e.what());
        set_state(ComputeSystemState::unknown);
        return state();
    }

    // No compute system: the instance is off, or suspended when its memory image is on disk.
    const bool saved = saved_state_file_exists();
    change_state(
        [saved](State current)
        {
            if (current == State::unavailable)
                return current;
            return saved ? State::suspended : State::off;
        });
    return state();
}

std::string HCSVirtualMachine::pause_reason()
{
    const auto system = compute_system();
    if (!system)
        return {};
    const auto result = HCSWrapper::instance().get_compute_system_properties(system);
    if (!result)
        return {};
    boost::system::error_code error;
    const auto document = boost::json::parse(platform::to_narrow(result.message), error);
    const auto* properties = error ? nullptr : document.if_object();
    const auto* reason = properties ? properties->if_contains("PauseReason") : nullptr;
    return reason && reason->is_string() ? std::string{reason->get_string()} : std::string{};
}

std::optional<bool> HCSVirtualMachine::guest_network_started()
{
    const auto system = compute_system();
    if (!system)
        return std::nullopt;
    const auto result = HCSWrapper::instance().get_compute_system_properties(system);
    if (!result)
        return std::nullopt;
    boost::system::error_code error;
    const auto document = boost::json::parse(platform::to_narrow(result.message), error);
    const auto* properties = error ? nullptr : document.if_object();
    const auto* started = properties ? properties->if_contains("NetworkAdapterStarted") : nullptr;
    return started && started->is_bool() ? std::optional{started->get_bool()} : std::nullopt;
}

std::optional<VirtualMachine::State> HCSVirtualMachine::state_blocking_disk_changes()
{
    const State current = current_state();
    if (current != State::unavailable)
    {
        if (kestrovia::is_off_or_stopped(current))
            return std::nullopt;
        return current;
    }

    // The state of an instance in an unavailable zone says nothing about its compute system.
    if (saved_state_file_exists())
        return State::suspended;
    if (!compute_system())
        return std::nullopt;
    const auto compute_state = compute_system_state();
    if (compute_state == ComputeSystemState::running || compute_state == ComputeSystemState::paused)
        return current;
    return std::nullopt;
}

// The compute system

HCSVirtualMachine::HeldComputeSystem HCSVirtualMachine::held_compute_system() const
{
    const std::lock_guard lock{compute_system_mutex};
    return held;
}

void HCSVirtualMachine::hold_compute_system(HeldComputeSystem next)
{
    {
        const std::lock_guard lock{compute_system_mutex};
        std::swap(held, next);
    }
    // `next` now holds what was let go of, and closes it here.
}

void HCSVirtualMachine::hold_compute_system_handle(hcs::HcsSystemHandle handle)
{
    {
        const std::lock_guard lock{compute_system_mutex};
        held.handle.swap(handle);
    }
}

bool HCSVirtualMachine::open_existing_compute_system()
{
    const std::lock_guard change{compute_system_change};
    // The new handle is opened before the old one closes: the service lets a compute system that
    // is not running go with its last handle, and the instance's own system would vanish here.
    hcs::HcsSystemHandle reopened;
    const auto result = HCSWrapper::instance().open_compute_system(vm_name(), reopened);
    if (result)
    {
        hold_compute_system_handle(std::move(reopened));
        register_event_callback();
        return true;
    }
    if (result.code == HCS_E_SYSTEM_NOT_FOUND)
    {
        hold_compute_system({});
        return false;
    }
    let_go_of_compute_system();
    throw OpenComputeSystemException{"Failed with error code: {}", result.code};
}

ComputeSystemState HCSVirtualMachine::compute_system_state()
{
    auto compute_state = ComputeSystemState::unknown;
    HCSWrapper::instance().get_compute_system_state(compute_system(), compute_state);
    return compute_state;
}

void HCSVirtualMachine::refresh_state()
{
    set_state(compute_system_state());
}

bool HCSVirtualMachine::saved_state_file_exists() const
{
    return FileOps::instance().exists(saved_state_file_path());
}

std::error_code HCSVirtualMachine::remove_saved_state_file()
{
    if (!saved_state_file_exists())
        return {};
    lg::log_trace(vm_name(), "Saved state file exists, attempting to remove");
    const auto error = discard_saved_state();
    if (error)
        lg::log_warning(vm_name(), "Could not remove the saved state file, error: {}",
                        error_code_text(error));
    return error;
}

std::error_code HCSVirtualMachine::discard_saved_state()
{
    const auto& files = FileOps::instance();
    std::error_code error;
    files.remove(saved_state_file_path(), error);
    if (error)
        return error;
    // A shape without its memory image means nothing; one left behind is overwritten later.
    std::error_code ignored;
    files.remove(saved_shape_file_path(), ignored);
    return {};
}

HCSVirtualMachine::MachineShape HCSVirtualMachine::described_shape() const
{
    return {description.num_cores, description.mem_size.in_bytes(),
            description.disk_space.in_bytes()};
}

std::optional<HCSVirtualMachine::MachineShape> HCSVirtualMachine::saved_shape() const
{
    const auto text = FileOps::instance().try_read_file(saved_shape_file_path());
    if (!text)
        return std::nullopt;
    try
    {
        const auto document = boost::json::parse(*text);
        const auto& object = document.as_object();
        return MachineShape{boost::json::value_to<int>(object.at("cpus")),
                            boost::json::value_to<std::int64_t>(object.at("memory")),
                            boost::json::value_to<std::int64_t>(object.at("disk"))};
    }
    catch (const std::exception& e)
    {
        // Without it the restore is tried, and a cold boot follows when it fails.
        lg::log_warning(vm_name(), "The shape of the saved state cannot be read ({}): {}",
                        saved_shape_file_path().string(), e.what());
        return std::nullopt;
    }
}

void HCSVirtualMachine::record_saved_shape() const
{
    // The shape of the machine that was saved: what its compute system was made with.
    const auto shape = held_compute_system().shape.value_or(described_shape());
    const auto text = pretty_print(boost::json::object{
        {"cpus", shape.cpus}, {"memory", shape.memory_bytes}, {"disk", shape.disk_bytes}});
    try
    {
        FileOps::instance().write_transactionally(
            saved_shape_file_path(),
            QByteArrayView{text.data(), static_cast<qsizetype>(text.size())});
    }
    catch (const std::exception& e)
    {
        lg::log_warning(vm_name(), "Could not record the shape of the saved state: {}", e.what());
    }
}

bool HCSVirtualMachine::discard_saved_state_of_another_shape(std::vector<std::string>& notices)
{
    if (!saved_state_file_exists())
        return false;
    const auto saved = saved_shape();
    const auto now = described_shape();
    if (!saved || *saved == now)
        return false;

    const auto describe = [](const MachineShape& shape)
    {
        return fmt::format("{}, {} of memory and a {} disk", plural(shape.cpus, "CPU"),
                           MemorySize::from_bytes(shape.memory_bytes).human_readable(),
                           MemorySize::from_bytes(shape.disk_bytes).human_readable());
    };
    auto notice = fmt::format("The saved state of {} was taken with {}, but the instance now has "
                              "{}: the saved state is discarded and the instance boots afresh",
                              vm_name(), describe(*saved), describe(now));
    if (const auto error = discard_saved_state())
        throw StartComputeSystemException{"Could not start the VM: {}; the saved state {} cannot "
                                          "be removed: {}",
                                          notice, saved_state_file_path().string(),
                                          error.message()};
    lg::log_warning(vm_name(), "{}", notice);
    notices.push_back(std::move(notice));
    return true;
}

bool HCSVirtualMachine::held_compute_system_fits()
{
    switch (compute_system_state())
    {
    case ComputeSystemState::stopped:
        return false;
    case ComputeSystemState::created:
    {
        const auto made = held_compute_system();
        return made.shape == described_shape() && made.restores == saved_state_file_exists();
    }
    default:
        return true;
    }
}

void HCSVirtualMachine::register_event_callback()
{
    const auto system = compute_system();
    if (!system)
        return;
    guarded_call(vm_name(),
                 [this, &system]
                 {
                     const auto result = HCSWrapper::instance().set_compute_system_callback(
                         system, this, &compute_system_event_callback);
                     if (!result)
                         lg::log_warning(vm_name(), "Could not set compute system callback!");
                 });
}

void HCSVirtualMachine::on_system_exited()
{
    lg::log_info(vm_name(), "compute_system_event_callback() > SystemExited event received");
    record_state(State::off);
    {
        std::lock_guard lock{exit_mutex};
        ++exits;
    }
    exit_signal.notify_all();
}

void compute_system_event_callback(hcs::HCS_EVENT* event, void* context)
{
    auto& vm = *static_cast<HCSVirtualMachine*>(context);
    lg::log_debug(vm.vm_name(), "compute_system_event_callback() >  event: {}, context: {}",
                  fmt::ptr(event), fmt::ptr(context));
    if (event && event->Type == hcs::HcsEventSystemExited)
    {
        vm.on_system_exited();
        return;
    }
    lg::log_warning(vm.vm_name(), "compute_system_event_callback() > Unidentified event received");
}

// Lifecycle

void HCSVirtualMachine::start()
{
    std::vector<std::string> notices;
    start_and_report(notices);
}

void HCSVirtualMachine::start_and_report(std::vector<std::string>& notices)
{
    // Whatever the start makes of the compute system, a query meanwhile answers from what it
    // holds and never opens one of its own (a start runs on a worker in the instance's turn).
    const std::lock_guard change{compute_system_change};
    lg::log_debug(vm_name(), "start() -> Starting VM, current state {}", state());
    boot_seen_over = false;
    const State previous = state();
    bool gave_up_saved_state = discard_saved_state_of_another_shape(notices);
    // A failed start puts the state back, but an instance whose memory image is gone is no
    // longer suspended.
    const auto state_after_failure = [&]
    { return gave_up_saved_state && previous == State::suspended ? State::off : previous; };

    bool created_now = ensure_compute_system();
    if (!created_now && !held_compute_system_fits())
    {
        // A compute system that has stopped does not start again, and one made before the
        // resources changed would start with the old ones: both go with their last handle, and
        // the instance gets a new one (which restores a saved memory image).
        lg::log_debug(vm_name(), "start() -> the compute system cannot start as it is, creating "
                                 "it anew");
        let_go_of_compute_system();
        created_now = ensure_compute_system();
    }
    if (created_now)
        lg::log_debug(vm_name(), "start() -> VM was not present, created from scratch");

    const auto compute_state = compute_system_state();
    if (!created_now &&
        (compute_state == ComputeSystemState::created ||
         compute_state == ComputeSystemState::stopped) &&
        !saved_state_file_exists() &&
        !remove_stale_management_ip_entries(network_guid, description.default_mac_address))
        lg::log_warning(vm_name(), "Could not remove all stale management IP entries");

    renew_host_key_pin_if_due();
    record_state(State::starting);

    const auto& hcs = HCSWrapper::instance();
    OperationResult result;
    try
    {
        if (compute_state == ComputeSystemState::paused)
        {
            lg::log_debug(vm_name(), "start() -> VM is in paused state, resuming");
            result = hcs.resume_compute_system(compute_system());
        }
        else
        {
            lg::log_debug(vm_name(), "start() -> VM is in {} state, starting", state());
            result = hcs.start_compute_system(compute_system());
        }

        if (!result && held_compute_system().restores &&
            compute_state != ComputeSystemState::paused && saved_state_file_exists())
        {
            // A memory image that does not restore costs the guest's memory, never the instance.
            auto notice = fmt::format("The saved state of {} could not be restored, so it is "
                                      "discarded and the instance boots afresh: {}",
                                      vm_name(), start_failure_text(result));
            lg::log_warning(vm_name(), "{}", notice);
            notices.push_back(std::move(notice));
            if (const auto error = discard_saved_state())
                throw StartComputeSystemException{
                    "Could not start the VM: {}; the saved state {} cannot be removed: {}",
                    start_failure_text(result), saved_state_file_path().string(), error.message()};
            gave_up_saved_state = true;
            renew_host_key_pin_if_due();
            let_go_of_compute_system();
            ensure_compute_system();
            result = hcs.start_compute_system(compute_system());
        }
    }
    catch (...)
    {
        record_state(state_after_failure());
        throw;
    }

    if (!result)
    {
        record_state(state_after_failure());
        throw StartComputeSystemException{"Could not start the VM: {}", start_failure_text(result)};
    }

    if (saved_state_file_exists())
    {
        utils::fault_point("resume.restored");
        lg::log_trace(vm_name(), "start() -> Saved state file exits, attempting to remove");
        if (const auto error = discard_saved_state())
            lg::log_warning(vm_name(),
                            "start() -> Could not remove the saved state file, error: {}",
                            error_code_text(error));
    }
    lg::log_debug(vm_name(), "start() -> result `{}`", result);
}

void HCSVirtualMachine::shutdown(ShutdownPolicy policy)
{
    lg::log_debug(vm_name(), "shutdown() -> Shutting down, current state {}", state());
    std::uint64_t exits_before = 0;
    {
        std::lock_guard lock{exit_mutex};
        exits_before = exits;
    }

    try
    {
        check_state_for_shutdown(policy);
    }
    catch (const VMStateIdempotentException& e)
    {
        lg::log_info(vm_name(), "{}", e.what());
        return;
    }

    const SessionDropper dropper{*this, [this] { drop_ssh_session(); }};
    const auto& hcs = HCSWrapper::instance();
    switch (policy)
    {
    case ShutdownPolicy::Powerdown:
    {
        lg::log_debug(vm_name(), "shutdown() -> Requested powerdown, initiating graceful shutdown");
        const auto asked = hcs.shutdown_compute_system(compute_system());
        if (asked)
            break;
        // An emulator that does not take the power button runs no guest that could answer SSH.
        if (asked.code == HRESULT_TIMEOUT)
            throw ShutdownComputeSystemException{
                "The instance {} did not answer the request to shut down: {}. `kestrovia stop "
                "--force {}` powers it off",
                vm_name(), failure_detail(asked), vm_name()};
        try
        {
            ssh_exec("sudo shutdown -h now", false);
        }
        catch (const std::exception& e)
        {
            throw ShutdownComputeSystemException{
                "The instance {} did not answer the request to shut down (the compute service: "
                "{}; over SSH: {}). `kestrovia stop --force {}` powers it off",
                vm_name(), asked, e.what(), vm_name()};
        }
        break;
    }
    case ShutdownPolicy::Poweroff:
    case ShutdownPolicy::Halt:
    {
        lg::log_debug(vm_name(),
                      "shutdown() -> Requested halt/poweroff, initiating forceful shutdown");
        if (state() == State::suspended && !ending_after_save)
        {
            if (const auto error = remove_saved_state_file())
                throw ShutdownComputeSystemException{"Could not remove state file '{}': {}",
                                                     saved_state_file_path().string(),
                                                     error_code_text(error)};
            // Without a compute system there is nothing to ask: the instance is off now.
            if (!compute_system())
            {
                record_state(State::off);
                return;
            }
            // A compute system that its emulator paused (a disk it could not write) still runs
            // the guest, and is ended like a running one.
            const auto compute_state = compute_system_state();
            if (compute_state != ComputeSystemState::paused &&
                compute_state != ComputeSystemState::running)
            {
                refresh_state();
                return;
            }
        }

        const auto result = hcs.terminate_compute_system(compute_system());
        if (!result)
            throw ShutdownComputeSystemException{"Could not terminate VM `{}`: {}", vm_name(),
                                                 result};
        lg::log_debug(vm_name(), "shutdown -> terminate_compute_system result: {}", result);
        break;
    }
    default:
        break;
    }

    {
        std::unique_lock lock{exit_mutex};
        const bool exit_came =
            exit_signal.wait_for(lock, shutdown_timeout(), [&] { return exits != exits_before; });
        if (!exit_came)
            throw ShutdownComputeSystemException{"timed out waiting for VM shutdown to complete"};
    }

    const auto after = current_state();
    if (after == State::off || after == State::stopped || after == State::suspended)
        return;
    throw ShutdownComputeSystemException{"VM is not in stopped state after termination: {}", after};
}

void HCSVirtualMachine::suspend()
{
    lg::log_debug(vm_name(), "suspend() -> Suspending, current state {}", state());
    // Only a compute system that runs can be paused and saved; the compute service would refuse
    // any other with its code and a general text, so an instance that has none says so in words.
    switch (const State current = current_state())
    {
    case State::off:
    case State::stopped:
        throw VMStateInvalidException{
            fmt::format("Cannot suspend instance {} while stopped.", vm_name())};
    case State::suspended:
    case State::unavailable:
        throw VMStateInvalidException{
            fmt::format("Cannot suspend instance {} while {}.", vm_name(), current)};
    default:
        break;
    }

    const auto& hcs = HCSWrapper::instance();
    const auto system = compute_system();
    if (const auto paused = hcs.pause_compute_system(system); !paused)
        throw SaveComputeSystemException{"Could not pause VM for suspend: {}", paused};

    if (const auto saved = hcs.save_compute_system(system, saved_state_file_path()); !saved)
    {
        rollback_failed_suspend();
        throw SaveComputeSystemException{"Failed to save suspended VM state to disk: {}", saved};
    }

    record_saved_shape();
    utils::fault_point("suspend.saved");
    // Once the system is gone, the memory image on disk makes the instance suspended.
    ending_after_save = true;
    try
    {
        shutdown(ShutdownPolicy::Poweroff);
    }
    catch (...)
    {
        ending_after_save = false;
        throw;
    }
    ending_after_save = false;
}

void HCSVirtualMachine::rollback_failed_suspend() noexcept
{
    top_catch_all(
        vm_name(),
        [this]
        {
            remove_saved_state_file();
            const auto resumed = HCSWrapper::instance().resume_compute_system(compute_system());
            if (resumed)
            {
                refresh_state();
                return;
            }
            lg::log_error(vm_name(), "Could not resume after failed suspend ({}); powering off",
                          resumed);
            try
            {
                shutdown(ShutdownPolicy::Poweroff);
            }
            catch (const std::exception& e)
            {
                lg::log_error(vm_name(), "Power off after failed suspend also failed: {}",
                              e.what());
            }
        });
}

// Resources and addresses

int HCSVirtualMachine::ssh_port()
{
    return 22;
}

std::string HCSVirtualMachine::ssh_hostname()
{
    return management_ipv4_or_throw().as_string();
}

std::string HCSVirtualMachine::ssh_username()
{
    return description.ssh_username;
}

std::optional<IPAddress> HCSVirtualMachine::management_ipv4()
{
    const auto endpoint_guid = endpoint_guid_for_mac(description.default_mac_address);
    hcn::HcnEndpointInfo endpoint;
    if (const auto result = hcn::HCNWrapper::instance().query_endpoint(endpoint_guid, endpoint);
        !result)
    {
        lg::log(result.code == HCN_E_ENDPOINT_NOT_FOUND ? lg::Level::debug : lg::Level::error,
                vm_name(), "management_ipv4() > failed to query endpoint `{}`: {}", endpoint_guid,
                result);
        return std::nullopt;
    }

    for (const auto& text : endpoint.ip_addresses)
    {
        try
        {
            IPAddress address{text};
            lg::log_trace(vm_name(), "management_ipv4() > IP address is `{}`", text);
            return address;
        }
        catch (const std::invalid_argument&)
        {
            // An IPv6 address, most likely: the next one may do.
        }
    }

    if (!endpoint.mac_address)
        return std::nullopt;
    const auto neighbour =
        find_management_ip_in_neighbour_table(network_guid, *endpoint.mac_address);
    if (!neighbour)
        return std::nullopt;
    try
    {
        IPAddress address{*neighbour};
        lg::log_trace(vm_name(), "management_ipv4() > IP address is `{}`", *neighbour);
        return address;
    }
    catch (const std::invalid_argument&)
    {
        return std::nullopt;
    }
}

void HCSVirtualMachine::update_cpus(int num_cores)
{
    lg::log_debug(vm_name(), "update_cpus() -> num_cores `{}`", num_cores);
    description.num_cores = num_cores;
}

void HCSVirtualMachine::resize_memory(const MemorySize& new_size)
{
    lg::log_debug(vm_name(), "resize_memory() -> new_size `{}` MiB", new_size.in_megabytes());
    description.mem_size = new_size;
}

void HCSVirtualMachine::resize_disk(const MemorySize& new_size)
{
    lg::log_debug(vm_name(), "resize_disk() -> new_size `{}` MiB", new_size.in_megabytes());
    if (get_num_snapshots() > 0)
        throw ResizeDiskException{"Cannot resize the primary disk while there are snapshots. To "
                                  "resize, delete the snapshots first."};
    if (const auto blocking = state_blocking_disk_changes())
        throw ResizeDiskException{"Cannot resize the primary disk while the instance is {}. Stop "
                                  "it first.",
                                  *blocking};

    const auto result = virtdisk::VirtDiskWrapper::instance().resize_virtual_disk(
        description.image.path, static_cast<std::uint64_t>(new_size.in_bytes()));
    if (!result)
        throw ResizeDiskException{"Disk resize failed, details: {}", result};
    description.disk_space = new_size;
}

void HCSVirtualMachine::add_network_interface(int index, const std::string& default_mac_addr,
                                              const NetworkInterface& extra_interface)
{
    lg::log_debug(vm_name(),
                  "add_network_interface() -> index: {}, default_mac: {}, extra_interface: (mac: "
                  "{}, mac_address: {}, id: {})",
                  index, default_mac_addr, extra_interface.mac_address, extra_interface.auto_mode,
                  extra_interface.id);
    // The seed's new instance id makes the guest take new SSH host keys when it next boots: the
    // marker made for that goes with the seed's change when it is taken back.
    const auto& files = FileOps::instance();
    const bool marks_key_renewal = !files.exists(host_key_renewal_path());
    edit_bootquill_iso(default_mac_addr, extra_interface,
                       marks_key_renewal ? std::vector<std::string>{host_key_renewal_file_name}
                                         : std::vector<std::string>{});

    // The next compute system gets the interface's endpoint and adapter; one that exists but has
    // not started (or has stopped) is let go, so that the next start creates it with them.
    const auto same_mac = [&extra_interface](const NetworkInterface& known)
    { return known.mac_address == extra_interface.mac_address; };
    if (std::none_of(description.extra_interfaces.begin(), description.extra_interfaces.end(),
                     same_mac))
        description.extra_interfaces.push_back(extra_interface);
    const std::lock_guard change{compute_system_change};
    if (compute_system())
        if (const auto compute_state = compute_system_state();
            compute_state == ComputeSystemState::created ||
            compute_state == ComputeSystemState::stopped)
            let_go_of_compute_system();

    files.write_transactionally(host_key_renewal_path(), QByteArrayView{});
    utils::fault_point("set.interface-added");

    if (state() != State::stopped)
        lg::log_info(vm_name(),
                     "add_network_interface() -> Skipping hot-plug, VM is in a non-stopped state.");
}

void HCSVirtualMachine::take_back_network_interface(const NetworkInterface& extra_interface)
{
    lg::log_debug(vm_name(), "take_back_network_interface() -> mac_address: {}, id: {}",
                  extra_interface.mac_address, extra_interface.id);
    BaseVirtualMachine::take_back_network_interface(extra_interface);
    std::erase_if(description.extra_interfaces, [&extra_interface](const NetworkInterface& known)
                  { return known.mac_address == extra_interface.mac_address; });
    // The compute system that the interface let go is made anew, without it, by the next start.
    // The guest keeps the instance id, hence its keys: the pin holds.
}

std::unique_ptr<MountHandler>
HCSVirtualMachine::make_native_mount_handler(const std::string& target, const VMMount& mount)
{
    lg::log_debug(vm_name(), "make_native_mount_handler() -> target: {}", target);
    // The guest reaches the host at its network's gateway in every mode of the host's networks:
    // the host's side of a bridge, or the emulator's address that leads to the host's loopback.
    return std::make_unique<SmbMountHandler>(
        this, &key_provider, target, mount, instance_dir.absolutePath().toStdString(),
        process_smb_manager(), get_zone().get_subnet().min_address().as_string());
}

fs::path HCSVirtualMachine::host_key_renewal_path() const
{
    return platform::Platform::instance().qstring_to_path(instance_dir.absolutePath()) /
           host_key_renewal_file_name;
}

void HCSVirtualMachine::renew_host_key_pin_if_due()
{
    // A guest resumed from its memory image keeps the keys it had.
    if (saved_state_file_exists())
        return;
    const auto& files = FileOps::instance();
    const auto marker = host_key_renewal_path();
    const auto pin = marker.parent_path() / KnownHostKey::file_name;
    std::error_code error;
    if (!files.exists(marker))
    {
        // A key pinned for the first time is made during this boot: until the guest has written
        // it through, a power cut may take it, and the next boot makes another one.
        if (files.exists(pin, error) || error)
            return;
        try
        {
            files.write_transactionally(marker, QByteArrayView{});
        }
        catch (const std::exception& e)
        {
            lg::log_warning(vm_name(), "Could not mark the SSH host key to be pinned as new: {}",
                            e.what());
        }
        return;
    }
    if (!files.exists(pin, error))
        return;
    files.remove(pin, error);
    if (error)
        lg::log_warning(vm_name(), "Could not renew the pinned SSH host key: {}", error.message());
    else
        lg::log_info(vm_name(), "The guest may boot with new SSH host keys; the next connection "
                                "pins them");
}

void HCSVirtualMachine::confirm_host_key_pin()
{
    const auto marker = host_key_renewal_path();
    const auto& files = FileOps::instance();
    if (!files.exists(marker))
        return;
    try
    {
        // Only a boot that is over has made all it will: its keys and the state that tells the
        // next boot not to make others. Once those are on the guest's disk, the pin holds.
        ssh_exec(fmt::format("[ -e {} ] && sync", boot_finished_marker), true);
    }
    catch (const std::exception& e)
    {
        lg::log_debug(vm_name(), "The pinned SSH host key stays provisional: {}", e.what());
        return;
    }
    boot_seen_over = true;
    lg::log_debug(vm_name(), "The guest's boot is over and its disk synced");
    std::error_code error;
    files.remove(marker, error);
    if (error)
        lg::log_warning(vm_name(), "Could not confirm the pinned SSH host key: {}",
                        error.message());
}

void HCSVirtualMachine::wait_until_ssh_up(std::chrono::milliseconds timeout)
{
    boot_seen_over = false;
    BaseVirtualMachine::wait_until_ssh_up(timeout);
    confirm_host_key_pin();
}

void HCSVirtualMachine::wait_for_initialization(std::chrono::milliseconds timeout)
{
    // The pin's confirmation looked for the same marker on this boot's session: a second look
    // would only cost the guest another command.
    if (boot_seen_over)
        return;
    BaseVirtualMachine::wait_for_initialization(timeout);
    confirm_host_key_pin();
}

// Snapshots

void HCSVirtualMachine::restore_snapshot(const std::string& name, VMSpecs& specs)
{
    const std::lock_guard change{compute_system_change};
    const bool released = release_hcs_resources(vm_name());
    let_go_of_compute_system();
    if (!released)
        throw ComputeSystemStateException{
            "Could not release HCS resources before restoring snapshot '{}.{}'", vm_name(), name};
    BaseVirtualMachine::restore_snapshot(name, specs);
}

std::shared_ptr<Snapshot> HCSVirtualMachine::make_specific_snapshot(
    const std::string& snapshot_name, const std::string& comment, const std::string& instance_id,
    const VMSpecs& specs, std::shared_ptr<Snapshot> parent)
{
    return std::make_shared<virtdisk::VirtDiskSnapshot>(
        snapshot_name, comment, instance_id, std::move(parent), specs, *this, description);
}

std::shared_ptr<Snapshot> HCSVirtualMachine::make_specific_snapshot(const QString& filename)
{
    return std::make_shared<virtdisk::VirtDiskSnapshot>(filename, *this, description);
}

std::optional<BaseVirtualMachine::SnapshotChain> HCSVirtualMachine::read_snapshot_chain()
{
    const auto& live = description.image.path;
    const auto& files = FileOps::instance();
    std::error_code error;
    if (live.empty() || !files.exists(live, error))
        return std::nullopt;

    // A parent that is not a snapshot disk of this folder is the image the chain starts from.
    const auto directory = files.resolve_weakly(fs::absolute(live.parent_path()));
    const auto index_of_parent = [&directory](const fs::path& disk) -> int
    {
        const auto parent = virtdisk::get_virtual_disk_parent(disk);
        if (!parent || parent->parent_path() != directory)
            return 0;
        return virtdisk::VirtDiskSnapshot::snapshot_index_of_disk(*parent);
    };

    try
    {
        // The disks the guest boots from must read; a snapshot's disk beside them that does not
        // (garbled, or over one that is) stands for nothing the instance can go back to: it is
        // kept aside, never deleted, and its snapshot's description follows it
        // (drop_snapshots_without_data).
        std::vector<fs::path> booted;
        if (const auto listed =
                virtdisk::VirtDiskWrapper::instance().list_virtual_disk_chain(live, booted, {});
            !listed)
        {
            lg::log_warning(vm_name(), "Cannot read the disk chain of `{}`: {}", live.string(),
                            listed);
            return std::nullopt;
        }
        std::vector<fs::path> disks;
        const auto entries = files.dir_iterator(live.parent_path(), error);
        while (!error && entries->hasNext())
            if (const auto& entry = entries->next();
                virtdisk::VirtDiskSnapshot::snapshot_index_of_disk(entry.path()))
                disks.push_back(entry.path());
        if (error)
            return std::nullopt;

        SnapshotChain chain;
        for (const auto& disk : disks)
        {
            const auto index = virtdisk::VirtDiskSnapshot::snapshot_index_of_disk(disk);
            try
            {
                chain.parents[index] = index_of_parent(disk);
            }
            catch (const std::exception& e)
            {
                const auto in_use =
                    std::any_of(booted.begin(), booted.end(),
                                [&](const fs::path& used) {
                                    return files.resolve_weakly(fs::absolute(used)) ==
                                           files.resolve_weakly(fs::absolute(disk));
                                });
                if (in_use)
                    throw;
                lg::log_error(vm_name(),
                              "The disk of snapshot {} does not read ({}); kept it as {}", index,
                              e.what(), utils::move_corrupt_file_aside(disk).string());
            }
        }
        chain.head = index_of_parent(live);
        if (chain.head && !chain.parents.contains(chain.head))
            return std::nullopt;
        return chain;
    }
    catch (const std::exception& e)
    {
        lg::log_warning(vm_name(), "Cannot read the disk chain of the snapshots: {}", e.what());
        return std::nullopt;
    }
}

std::shared_ptr<Snapshot>
HCSVirtualMachine::make_recovered_snapshot(const SnapshotDescription& recovered,
                                           std::shared_ptr<Snapshot> parent)
{
    return std::make_shared<virtdisk::VirtDiskSnapshot>(recovered, std::move(parent), *this,
                                                        description);
}
} // namespace kestrovia::hyperv
