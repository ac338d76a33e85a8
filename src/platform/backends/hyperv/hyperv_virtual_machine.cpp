/*
 * Drives one Hyper-V virtual machine through a PowerShell session that lives as long as the
 * object. Construction adopts, creates or clones the machine; later calls start, stop, save and
 * resize it. Hyper-V's own report is the main source of the state, but current_state() merges it
 * with the stored one, since Hyper-V knows nothing of a guest that is still booting. The guest's
 * address is found by looking up its MAC address among the host's neighbor entries on the Default
 * Switch interface, whose LUID is cached under default_switch_mutex. Shutdown and a start in
 * progress meet through session_mutex, start_wait and shutdown_while_starting.
 */
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hyperv/hyperv_snapshot.h>
#include <kestrovia/platform/backends/hyperv/hyperv_virtual_machine.h>
#include <kestrovia/platform/backends/hyperv/powershell_words.h>
#include <kestrovia/platform/netio_api.h>
#include <kestrovia/platform/network_utils.h>
#include <kestrovia/platform/powershell_session.h>
#include <kestrovia/smb_manager.h>
#include <kestrovia/smb_mount_handler.h>
#include <kestrovia/start_exception.h>
#include <kestrovia/utils/directory_iterator.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/virtual_machine_exceptions.h>
#include <kestrovia/vm_specs.h>
#include <kestrovia/vm_status_monitor.h>

#include <QUuid>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kestrovia
{
namespace
{
namespace fs = std::filesystem;
namespace lg = kestrovia::logging;
using hyperv_backend::property_of;
using hyperv_backend::quote_for_powershell;
using hyperv_backend::quote_path_for_powershell;

// Cmdlets get sizes and counts as plain decimal digits: 1 GiB becomes 1073741824.
QString number(std::int64_t value)
{
    return QString::number(value);
}

// Hyper-V reports adapter addresses without separators, so 52:54:00:ab:cd:ef has to become
// 525400abcdef before the two can be compared.
QString without_colons(const std::string& mac_address)
{
    auto text = QString::fromStdString(mac_address);
    text.remove(u':');
    return text;
}

// Maps the text of Hyper-V's State property by exact, case-sensitive match. "Saved" becomes
// suspended and "Off" becomes stopped, never State::off, which this class sets itself after
// creating, cloning or stopping a machine.
VirtualMachine::State state_from_hyperv(const QString& hyperv_state)
{
    using State = VirtualMachine::State;
    if (hyperv_state == QStringLiteral("Running"))
        return State::running;
    if (hyperv_state == QStringLiteral("Starting"))
        return State::starting;
    if (hyperv_state == QStringLiteral("Saved"))
        return State::suspended;
    if (hyperv_state == QStringLiteral("Off"))
        return State::stopped;
    // States without a counterpart here, such as "Paused", end up as unknown, and so does empty
    // text.
    return State::unknown;
}

// Both types split a GUID into one 32-bit, two 16-bit and eight single-byte fields, so copying
// field by field keeps the value whatever the byte order of the host.
hyperv::GUID to_guid(const QUuid& uuid)
{
    hyperv::GUID guid{uuid.data1, uuid.data2, uuid.data3, {}};
    std::copy(std::begin(uuid.data4), std::end(uuid.data4), std::begin(guid.Data4));
    return guid;
}

// The exported machine's configuration: the first ".vmcx" in "<export>/Virtual Machines"; none
// when that folder is missing or holds none.
fs::path find_exported_configuration(const fs::path& export_dir)
{
    std::error_code err;
    const auto listing = FileOps::instance().dir_iterator(export_dir / "Virtual Machines", err);
    // A folder that can't be listed is treated like one without a configuration: the caller gets
    // an empty path, not an exception.
    if (err || !listing)
        return {};
    while (listing->hasNext())
    {
        const auto& entry = listing->next();
        const auto filename = entry.path().filename();
        // The iterator may hand out the directory's own entries too; they are never the
        // configuration.
        if (filename == "." || filename == "..")
            continue;
        if (entry.path().extension() == ".vmcx")
            return entry.path();
    }
    return {};
}
} // namespace

// The unnamed int carries no value; it only tells this constructor apart from the public-looking
// one with the same parameters. The other two delegate here, so the object counts as constructed
// before their bodies run. If creating or cloning then throws, the destructor still runs, and it
// must cope with a machine that doesn't exist.
HyperVVirtualMachine::HyperVVirtualMachine(const VirtualMachineDescription& desc,
                                           VMStatusMonitor& monitor,
                                           const SSHKeyProvider& key_provider,
                                           AvailabilityZone& zone, const QDir& instance_dir, int)
    : BaseVirtualMachine{desc.vm_name, desc, key_provider, zone, instance_dir}, name{desc.vm_name},
      power_shell{std::make_unique<PowerShellSession>(desc.vm_name)}, monitor{monitor}, description{
                                                                                            desc}
{
}

HyperVVirtualMachine::HyperVVirtualMachine(const VirtualMachineDescription& desc,
                                           VMStatusMonitor& monitor,
                                           const SSHKeyProvider& key_provider,
                                           AvailabilityZone& zone, const QDir& instance_dir)
    : HyperVVirtualMachine{desc, monitor, key_provider, zone, instance_dir, 0}
{
    // Get-VM succeeds only if Hyper-V already has a machine of this name. That one is adopted as
    // it is, with its state taken from Hyper-V; nothing of the description is applied to it.
    if (power_shell->run(
            {QStringLiteral("Get-VM"), QStringLiteral("-Name"), quote_for_powershell(name)}))
    {
        change_state(queried_state());
        return;
    }
    create_machine();
}

HyperVVirtualMachine::HyperVVirtualMachine(const std::string& source_vm_name,
                                           const VMSpecs& source_specs,
                                           const VirtualMachineDescription& desc,
                                           VMStatusMonitor& monitor,
                                           const SSHKeyProvider& key_provider,
                                           AvailabilityZone& zone, const QDir& instance_dir)
    : HyperVVirtualMachine{desc, monitor, key_provider, zone, instance_dir, 0}
{
    // Unlike the constructor above, this one doesn't look for an existing machine first: it always
    // makes a new one from the source.
    clone_machine(source_vm_name, source_specs);
}

HyperVVirtualMachine::~HyperVVirtualMachine()
{
    // With this off, suspend() saves the machine but doesn't record it as suspended, so the
    // monitor keeps the state it was last given, such as running.
    update_suspend_status = false;
    // An exception must not leave a destructor, so failures of the query or the save are caught
    // here. Only a running machine is saved; one that is still starting is left as it is.
    top_catch_all(name,
                  [this]
                  {
                      if (current_state() == State::running)
                          suspend();
                  });
    // The session goes last because both current_state() and suspend() above run their commands in
    // it.
    power_shell.reset();
}

// Builds the machine step by step, and the order matters: New-VM has to come first, as the later
// commands address the machine by name. A step that fails throws, so State::off is only reached
// when the whole configuration is in place.
void HyperVVirtualMachine::create_machine()
{
    const auto quoted_name = quote_for_powershell(name);
    // The session keeps $switch for the next command.
    power_shell->run_or_throw(
        {QStringLiteral("$switch = Get-VMSwitch -Id %1").arg(hyperv_backend::default_switch_id)},
        "Could not find the default switch");
    power_shell->run_or_throw(
        {QStringLiteral("New-VM"), QStringLiteral("-Name"), quoted_name,
         QStringLiteral("-Generation"), QStringLiteral("2"), QStringLiteral("-VHDPath"),
         quote_path_for_powershell(description.image.path), QStringLiteral("-BootDevice"),
         QStringLiteral("VHD"), QStringLiteral("-SwitchName"), QStringLiteral("$switch.Name"),
         QStringLiteral("-MemoryStartupBytes"), number(description.mem_size.in_bytes())},
        "Could not create VM");
    // Secure Boot exists only on generation 2 machines, which is what New-VM was asked for above.
    power_shell->run_or_throw({QStringLiteral("Set-VMFirmware"), QStringLiteral("-VMName"),
                               quoted_name, QStringLiteral("-EnableSecureBoot"),
                               QStringLiteral("Off")},
                              "Could not disable secure boot");
    power_shell->run_or_throw({QStringLiteral("Set-VMProcessor"), QStringLiteral("-VMName"),
                               quoted_name, QStringLiteral("-Count"),
                               number(description.num_cores)},
                              "Could not configure VM processor");
    power_shell->run_or_throw({QStringLiteral("Add-VMDvdDrive"), QStringLiteral("-VMName"),
                               quoted_name, QStringLiteral("-Path"),
                               quote_path_for_powershell(description.bootquill_iso)},
                              "Could not setup bootquill drive");
    // With dynamic memory off, the startup amount given to New-VM is what the guest has for its
    // whole run. resize_memory() relies on this when it changes nothing but the startup bytes.
    power_shell->run_or_throw({QStringLiteral("Set-VMMemory"), QStringLiteral("-VMName"),
                               quoted_name, QStringLiteral("-DynamicMemoryEnabled"),
                               QStringLiteral("$false")},
                              "Could not disable dynamic memory");
    // Otherwise Hyper-V could take checkpoints of its own when the machine starts, besides those
    // that HyperVSnapshot creates and tracks by id.
    power_shell->run_or_throw({QStringLiteral("Set-VM"), QStringLiteral("-Name"), quoted_name,
                               QStringLiteral("-AutomaticCheckpointsEnabled"),
                               QStringLiteral("$false")},
                              "Could not disable automatic snapshots");
    // This command names no adapter, so it applies to all the machine has. It must run while the
    // one made by New-VM is still alone; after the loop below it would give the extra adapters the
    // default MAC address as well.
    power_shell->run_or_throw({QStringLiteral("Set-VMNetworkAdapter"), QStringLiteral("-VMName"),
                               quoted_name, QStringLiteral("-StaticMacAddress"),
                               quote_for_powershell(description.default_mac_address)},
                              "Could not setup default adapter");
    for (const auto& extra_interface : description.extra_interfaces)
        add_adapter(extra_interface);
    change_state(State::off);
}

// Copies the source by exporting it into the instance directory and importing that export as a new
// machine. The copy still has the source's name, seed ISO, MAC addresses and snapshots, so each of
// these is replaced or removed before the export is deleted.
void HyperVVirtualMachine::clone_machine(const std::string& source_vm_name,
                                         const VMSpecs& source_specs)
{
    const auto quoted_name = quote_for_powershell(name);
    const auto directory = fs::path{instance_dir.absolutePath().toStdString()};
    // Export-VM creates a subfolder named after the machine below the path it is given. Exporting
    // "alpha" to the instance directory therefore puts everything in "<instance dir>/alpha".
    const auto export_dir = directory / source_vm_name;

    power_shell->run_or_throw({QStringLiteral("Export-VM"), QStringLiteral("-Name"),
                               quote_for_powershell(source_vm_name), QStringLiteral("-Path"),
                               quote_path_for_powershell(directory)},
                              "Could not export the source vm");
    // Import-VM wants the path of the configuration file itself, and that file is named after the
    // machine's id, so it has to be searched for.
    const auto configuration = find_exported_configuration(export_dir);
    // The session keeps $imported_vm for the rename.
    power_shell->run_or_throw({QStringLiteral("$imported_vm=Import-VM"), QStringLiteral("-Path"),
                               quote_path_for_powershell(configuration), QStringLiteral("-Copy"),
                               QStringLiteral("-GenerateNewId"),
                               QStringLiteral("-VhdDestinationPath"),
                               quote_path_for_powershell(directory)},
                              "Could not import from the exported instance directory");
    // Until this is done, source and copy share one name, and a command that picks a machine by
    // name would hit both. That is why the rename goes through $imported_vm and comes before every
    // other change.
    power_shell->run_or_throw({QStringLiteral("Rename-vm"), QStringLiteral("$imported_vm"),
                               QStringLiteral("-NewName"), quoted_name},
                              "Could not rename the imported vm");
    // The imported drive still refers to the source's seed ISO. It is taken out first, and a new
    // drive with the ISO from this instance's directory follows.
    power_shell->run_or_throw(
        {QStringLiteral("Remove-VMDvdDrive"), QStringLiteral("-VMName"), quoted_name,
         QStringLiteral("-ControllerNumber"), QStringLiteral("0"),
         QStringLiteral("-ControllerLocation"), QStringLiteral("1")},
        "Could not remove the bootquill-config.iso file from the virtual machine");
    power_shell->run_or_throw({QStringLiteral("Add-VMDvdDrive"), QStringLiteral("-VMName"),
                               quoted_name, QStringLiteral("-Path"),
                               quote_path_for_powershell(directory / seed_file_name)},
                              "Could not add the bootquill-config.iso to the virtual machine");

    // Finds an adapter by the MAC address it brought from the source and gives it the new one. The
    // old address is the only link between an adapter and its entry in the specs. It is stripped
    // of colons for the comparison, while the new one is passed as it stands.
    const auto readdress = [this, &quoted_name](const std::string& old_mac,
                                                const std::string& new_mac, const char* message)
    {
        power_shell->run_or_throw({QStringLiteral("Get-VMNetworkAdapter -VMName"), quoted_name,
                                   QStringLiteral("| Where-Object {$_.MacAddress -eq"),
                                   quote_for_powershell(without_colons(old_mac)),
                                   QStringLiteral("} | Set-VMNetworkAdapter -StaticMacAddress"),
                                   quote_for_powershell(new_mac)},
                                  message);
    };
    readdress(source_specs.default_mac_address, description.default_mac_address,
              "Could not setup the default network adapter");
    // Interfaces are paired by position, and the shorter list sets the limit, so neither index can
    // run past its end: with three in the source and two in the description, two are changed.
    const auto extra_count =
        std::min(source_specs.extra_interfaces.size(), description.extra_interfaces.size());
    for (std::size_t i = 0; i < extra_count; ++i)
        readdress(source_specs.extra_interfaces[i].mac_address,
                  description.extra_interfaces[i].mac_address,
                  "Could not setup the extra network adapter");

    change_state(State::off);
    // The export brings the source's checkpoints along. They belong to the source's snapshots, and
    // their names could collide with the ids of snapshots taken of the clone later.
    power_shell->run_or_throw({QStringLiteral("Get-VMSnapshot -VMName"), quoted_name,
                               QStringLiteral("| Remove-VMSnapshot")},
                              "Could not remove the snapshots");

    std::error_code err;
    // The import copied configuration and disks, so the clone no longer needs the export. By now
    // the clone is complete; a failure here still reaches the caller as an exception.
    FileOps::instance().remove_all(export_dir, err);
    if (err)
        throw fs::filesystem_error{"Could not remove the exported machine", export_dir, err};
}

// Used both while creating a machine and when an interface is added later. The switch is looked up
// first so that a missing one is reported by name, not as a general adapter failure.
void HyperVVirtualMachine::add_adapter(const NetworkInterface& extra_interface)
{
    const auto switch_name = quote_for_powershell(extra_interface.id);
    power_shell->run_or_throw(
        {QStringLiteral("Get-VMSwitch"), QStringLiteral("-Name"), switch_name},
        fmt::format("Could not find the device to connect to: no switch named \"{}\"",
                    extra_interface.id));
    power_shell->run_or_throw({QStringLiteral("Add-VMNetworkAdapter"), QStringLiteral("-VMName"),
                               quote_for_powershell(name), QStringLiteral("-SwitchName"),
                               switch_name, QStringLiteral("-StaticMacAddress"),
                               quote_for_powershell(extra_interface.mac_address)},
                              fmt::format("Could not setup adapter for {}", extra_interface.id));
}

// States

VirtualMachine::State HyperVVirtualMachine::queried_state()
{
    // Asks Hyper-V only and changes nothing here; a failed query gives unknown. Callers that need
    // the stored state taken into account use current_state().
    QString output;
    if (!power_shell->run(property_of({QStringLiteral("Get-VM"), QStringLiteral("-Name"),
                                       quote_for_powershell(name)},
                                      QStringLiteral("State")),
                          &output, nullptr, true))
        return State::unknown;
    return state_from_hyperv(output);
}

// Brings the stored state in line with Hyper-V and returns the result. Two stored states can
// outlast the report: starting always does, and delayed_shutdown does for as long as the machine
// is still running.
VirtualMachine::State HyperVVirtualMachine::current_state()
{
    const auto reported = queried_state();
    // A starting instance is moved on by the wait for its guest, whatever Hyper-V says already.
    const auto keeps = [reported](State stored)
    {
        return stored == State::starting ||
               (stored == State::delayed_shutdown && reported == State::running);
    };
    // The choice is made inside change_state(), on the state stored at that moment. Stored off
    // with "Off" reported becomes stopped; stored starting with "Running" reported stays starting;
    // stored delayed_shutdown gives way to stopped once the machine is off.
    const State stored =
        change_state([&](State current) { return keeps(current) ? current : reported; });
    return keeps(stored) ? stored : reported;
}

void HyperVVirtualMachine::update_state()
{
    // This call also refreshes the stored state, so it has to come before state() is handed to the
    // monitor below.
    if (current_state() == State::running)
    {
        lg::log_debug(name, "Invalidating cached mgmt IP address upon state update");
        // A cached address may be out of date by now; without it the next lookup has to ask again.
        management_ip.reset();
    }
    monitor.store_instance_state(name, state());
}

void HyperVVirtualMachine::start()
{
    const auto before = current_state();
    // Only a machine that will boot afresh needs this. A suspended one resumes with the address it
    // had, so its neighbor entries stay.
    if (kestrovia::is_off_or_stopped(before))
    {
        // The interface is looked up anew for each such start, which also replaces a cached LUID
        // from earlier. PowerShell runs before the mutex is taken, so readers of the cache don't
        // wait for it.
        const auto interface = lookup_default_switch_host_interface();
        {
            std::lock_guard lock{default_switch_mutex};
            default_switch_interface = interface;
        }
        // A guest that boots again may get another address; an entry left from its last run
        // would point the daemon at the old one.
        if (!interface ||
            !platform::remove_neighbor_entries(description.default_mac_address, *interface))
            lg::log_warning(name, "Could not remove all stale management IP entries");
    }

    // Set before Start-VM runs: current_state() keeps a stored starting, so the monitor is told
    // starting even though Hyper-V still reports the machine as off.
    change_state(State::starting);
    update_state();

    QString error_output;
    if (power_shell->run(
            {QStringLiteral("Start-VM"), QStringLiteral("-Name"), quote_for_powershell(name)},
            nullptr, &error_output))
        return;

    // The state must be overwritten directly here. current_state() would hold on to starting, and
    // the failed start would look as if it were still under way.
    change_state(queried_state());
    update_state();
    throw StartException{name, error_output.toStdString()};
}

// Stops the machine, then, if it was still starting, waits a limited time for that start to
// notice.
void HyperVVirtualMachine::shutdown(ShutdownPolicy policy)
{
    // Taken before the stop, this tells further down whether a start was in progress; it also
    // refreshes the stored state ahead of the check.
    const auto before = current_state();
    try
    {
        check_state_for_shutdown(policy);
    }
    catch (const VMStateIdempotentException& e)
    {
        // Nothing is left to do for this request, so it ends quietly. Other exceptions from the
        // check go on to the caller and the machine isn't touched.
        lg::log_info(name, "{}", e.what());
        return;
    }

    drop_ssh_session();
    // PowerShell runs without the instance's lock: a start's wait sees the stop only once the
    // state says so, below.
    QStringList stop{QStringLiteral("Stop-VM"), QStringLiteral("-Name"),
                     quote_for_powershell(name)};
    if (policy == ShutdownPolicy::Poweroff)
    {
        lg::log_info(name, "Forcing shutdown");
        stop << QStringLiteral("-TurnOff");
    }
    power_shell->run(stop);

    {
        // The flag is cleared and the state changed under one lock, so a start can't acknowledge
        // between the two and have its answer wiped out. wait_for() releases the lock while it
        // waits, which lets the start take it and set the flag.
        std::unique_lock lock{session_mutex};
        if (before == State::starting)
            shutdown_while_starting = false;
        change_state(State::off);
        // The wait for the guest notices the stop and gives up; a start whose wait never came
        // (or is gone) must not keep the shutdown forever.
        if (before == State::starting &&
            !start_wait.wait_for(lock, start_abandon_timeout(),
                                 [this] { return shutdown_while_starting; }))
            lg::log_warning(name, "The start did not acknowledge the shutdown in time");
    }
    // Off was only the signal for the waiting start; this replaces it with what Hyper-V reports
    // and passes that on to the monitor.
    update_state();
}

std::chrono::milliseconds HyperVVirtualMachine::start_abandon_timeout() const
{
    return default_start_abandon_timeout;
}

// Decides by Hyper-V's report, not by current_state(), so a machine stored as starting can still
// be saved once Hyper-V has it running. The monitor hears of the call in every case, even if there
// was nothing to save.
void HyperVVirtualMachine::suspend()
{
    const auto reported = queried_state();
    if (kestrovia::is_running(reported))
    {
        power_shell->run(
            {QStringLiteral("Save-VM"), QStringLiteral("-Name"), quote_for_powershell(name)});
        drop_ssh_session();
        if (update_suspend_status)
        {
            // Stored directly because current_state(), which update_state() calls, would otherwise
            // keep a stored starting.
            change_state(State::suspended);
            update_state();
        }
    }
    else if (reported == State::stopped || reported == State::unavailable)
        lg::log_info(name, "Ignoring suspend since instance is {}",
                     reported == State::stopped ? "stopped" : "unavailable");
    monitor.on_suspend();
}

bool HyperVVirtualMachine::set_available(bool)
{
    return false;
}

// Addresses

int HyperVVirtualMachine::ssh_port()
{
    return ssh_port_number;
}

std::string HyperVVirtualMachine::ssh_hostname()
{
    return management_ipv4_or_throw().as_string();
}

std::string HyperVVirtualMachine::ssh_username()
{
    return description.ssh_username;
}

// Goes from the switch's id to the host's virtual adapter, from there to its DeviceId, a GUID, and
// finally to the LUID that the neighbor functions take. A step that fails is logged and gives no
// value, so callers can carry on without an interface.
std::optional<hyperv::NET_LUID> HyperVVirtualMachine::lookup_default_switch_host_interface()
{
    QString output;
    if (!power_shell->run(
            property_of({QStringLiteral("Get-VMNetworkAdapter"), QStringLiteral("-ManagementOS"),
                         QStringLiteral("-Name"),
                         QStringLiteral("'Host Vnic %1'").arg(hyperv_backend::default_switch_id)},
                        QStringLiteral("DeviceId")),
            &output, nullptr, true))
    {
        lg::log_warning(name, "Could not find the Default Switch host interface");
        return std::nullopt;
    }

    const auto device_id = QUuid::fromString(output.trimmed());
    // fromString() doesn't throw on text that is no GUID but returns a null one, so this is where
    // unusable output is caught.
    if (device_id.isNull())
    {
        lg::log_warning(name, "Unexpected Default Switch host interface ID: `{}`",
                        output.toStdString());
        return std::nullopt;
    }

    const auto guid = to_guid(device_id);
    hyperv::NET_LUID luid{};
    if (const auto code = hyperv::NetIOAPI::instance().ConvertInterfaceGuidToLuid(&guid, &luid);
        code != 0)
    {
        lg::log_warning(name,
                        "Could not get the LUID of Default Switch host interface `{}`, error "
                        "code {}",
                        output.toStdString(), code);
        return std::nullopt;
    }
    return luid;
}

// Returns the cached LUID or looks it up. The mutex isn't held during the lookup, so two threads
// may both do it, and the later result stays. A failed lookup stores no value, so the next call
// tries again.
std::optional<hyperv::NET_LUID> HyperVVirtualMachine::default_switch_host_interface()
{
    {
        std::lock_guard lock{default_switch_mutex};
        if (default_switch_interface)
            return default_switch_interface;
    }
    const auto interface = lookup_default_switch_host_interface();
    std::lock_guard lock{default_switch_mutex};
    default_switch_interface = interface;
    return interface;
}

// Empty until the host has a neighbor entry for the guest's MAC address, as is normal early in a
// boot. This is why the default adapter needs a fixed address that matches the description.
std::optional<IPAddress> HyperVVirtualMachine::management_ipv4()
{
    const auto interface = default_switch_host_interface();
    if (!interface)
        return std::nullopt;
    const auto address = platform::find_neighbor_ipv4(description.default_mac_address, *interface);
    if (!address)
        return std::nullopt;
    lg::log_trace(name, "management_ipv4() > IP address is `{}`", *address);
    return IPAddress{*address};
}

// Resources

void HyperVVirtualMachine::update_cpus(int num_cores)
{
    power_shell->run_or_throw({QStringLiteral("Set-VMProcessor"), QStringLiteral("-VMName"),
                               quote_for_powershell(name), QStringLiteral("-Count"),
                               number(num_cores)},
                              "Could not update CPUs");
}

void HyperVVirtualMachine::resize_memory(const MemorySize& new_size)
{
    power_shell->run_or_throw({QStringLiteral("Set-VMMemory"), QStringLiteral("-VMName"),
                               quote_for_powershell(name), QStringLiteral("-StartupBytes"),
                               number(new_size.in_bytes())},
                              "Could not resize memory");
}

// Get-VHD picks up the VMId from the object in the pipe and returns the machine's virtual disks,
// all of which would get the new size. The ISO in the DVD drive isn't among them.
void HyperVVirtualMachine::resize_disk(const MemorySize& new_size)
{
    power_shell->run_or_throw(
        {QStringLiteral("Get-VM"), QStringLiteral("-VMName"), quote_for_powershell(name),
         QStringLiteral("|"), QStringLiteral("Select-Object"), QStringLiteral("VMId"),
         QStringLiteral("|"), QStringLiteral("Get-VHD"), QStringLiteral("|"),
         QStringLiteral("Resize-VHD"), QStringLiteral("-SizeBytes"), number(new_size.in_bytes())},
        "Could not resize disk");
}

// An added interface has to show up in three places: the description held here, the Hyper-V
// machine and the seed ISO, from which the guest learns about it.
void HyperVVirtualMachine::add_network_interface(int, const std::string& default_mac_addr,
                                                 const NetworkInterface& extra_interface)
{
    description.extra_interfaces.push_back(extra_interface);
    add_adapter(extra_interface);
    edit_bootquill_iso(default_mac_addr, extra_interface);
}

std::unique_ptr<MountHandler>
HyperVVirtualMachine::make_native_mount_handler(const std::string& target, const VMMount& mount)
{
    return std::make_unique<SmbMountHandler>(this, &key_provider, target, mount,
                                             instance_dir.absolutePath().toStdString(),
                                             process_smb_manager());
}

// Snapshots

std::shared_ptr<Snapshot> HyperVVirtualMachine::make_specific_snapshot(
    const std::string& snapshot_name, const std::string& comment, const std::string& instance_id,
    const VMSpecs& specs, std::shared_ptr<Snapshot> parent)
{
    // The snapshot gets this machine's session by reference and opens none of its own, so its
    // commands need the session to be still open.
    return std::make_shared<HyperVSnapshot>(snapshot_name, comment, instance_id, std::move(parent),
                                            specs, name, *this, *power_shell);
}

// Loads an existing snapshot from its file, while the overload above makes a new one; here the
// machine's name comes from the description.
std::shared_ptr<Snapshot> HyperVVirtualMachine::make_specific_snapshot(const QString& filename)
{
    return std::make_shared<HyperVSnapshot>(filename, *this, description, *power_shell);
}
} // namespace kestrovia
