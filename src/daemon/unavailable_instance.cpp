#include "unavailable_instance.h"

#include <kestrovia/mount_handler.h>
#include <kestrovia/snapshot.h>
#include <kestrovia/ssh/ssh_process.h>
#include <kestrovia/ssh/ssh_session.h>
#include <kestrovia/virtual_machine_exceptions.h>

#include <fmt/format.h>

#include <stdexcept>

namespace kestrovia
{
UnavailableInstance::UnavailableInstance(std::string name, std::string reason, QDir directory,
                                         const AvailabilityZone& zone)
    : VirtualMachine{State::unavailable}, name{std::move(name)}, why{std::move(reason)},
      directory{std::move(directory)}, zone{zone}
{
}

void UnavailableInstance::refuse() const
{
    throw std::runtime_error{fmt::format("Instance {} is unavailable: {}", name, why)};
}

void UnavailableInstance::start()
{
    refuse();
}

void UnavailableInstance::shutdown(ShutdownPolicy) {}

void UnavailableInstance::suspend()
{
    refuse();
}

bool UnavailableInstance::set_available(bool)
{
    return false;
}

VirtualMachine::State UnavailableInstance::current_state()
{
    return State::unavailable;
}

int UnavailableInstance::ssh_port()
{
    refuse();
}

std::string UnavailableInstance::ssh_hostname()
{
    refuse();
}

std::string UnavailableInstance::ssh_username()
{
    refuse();
}

std::optional<IPAddress> UnavailableInstance::management_ipv4()
{
    return std::nullopt;
}

std::vector<IPAddress> UnavailableInstance::get_all_ipv4()
{
    return {};
}

std::string UnavailableInstance::ssh_exec(const std::string&, bool)
{
    refuse();
}

std::unique_ptr<SSHProcess> UnavailableInstance::ssh_exec_process(const std::string&, bool)
{
    refuse();
}

std::unique_ptr<SSHSession> UnavailableInstance::new_ssh_session()
{
    refuse();
}

void UnavailableInstance::wait_until_ssh_up(std::chrono::milliseconds)
{
    refuse();
}

void UnavailableInstance::wait_for_initialization(std::chrono::milliseconds)
{
    refuse();
}

void UnavailableInstance::update_state() {}

void UnavailableInstance::update_cpus(int)
{
    refuse();
}

void UnavailableInstance::resize_memory(const MemorySize&)
{
    refuse();
}

void UnavailableInstance::resize_disk_and_report(const MemorySize&, std::vector<std::string>&)
{
    refuse();
}

void UnavailableInstance::add_network_interface(int, const std::string&, const NetworkInterface&)
{
    refuse();
}

void UnavailableInstance::take_back_network_interface(const NetworkInterface&)
{
    refuse();
}

void UnavailableInstance::keep_network_interface(const NetworkInterface&) noexcept {}

std::unique_ptr<MountHandler> UnavailableInstance::make_native_mount_handler(const std::string&,
                                                                             const VMMount&)
{
    refuse();
}

VirtualMachine::SnapshotVista UnavailableInstance::view_snapshots(SnapshotFilter)
{
    return {};
}

int UnavailableInstance::get_num_snapshots()
{
    return 0;
}

std::shared_ptr<const Snapshot> UnavailableInstance::get_head_snapshot()
{
    return nullptr;
}

std::shared_ptr<const Snapshot> UnavailableInstance::get_snapshot(int) const
{
    refuse();
}

std::shared_ptr<const Snapshot> UnavailableInstance::get_snapshot(const std::string& snapshot) const
{
    throw NoSuchSnapshotException{name, snapshot};
}

std::shared_ptr<Snapshot> UnavailableInstance::get_snapshot(int)
{
    refuse();
}

std::shared_ptr<Snapshot> UnavailableInstance::get_snapshot(const std::string& snapshot)
{
    throw NoSuchSnapshotException{name, snapshot};
}

std::shared_ptr<const Snapshot>
UnavailableInstance::take_snapshot(const VMSpecs&, const std::string&, const std::string&)
{
    refuse();
}

void UnavailableInstance::rename_snapshot(const std::string&, const std::string&)
{
    refuse();
}

void UnavailableInstance::delete_snapshot(const std::string&)
{
    refuse();
}

void UnavailableInstance::restore_snapshot(const std::string&, VMSpecs&)
{
    refuse();
}

void UnavailableInstance::load_snapshots() {}

std::vector<std::string> UnavailableInstance::get_childrens_names(const Snapshot*) const
{
    return {};
}

int UnavailableInstance::get_snapshot_count() const
{
    return 0;
}

QDir UnavailableInstance::instance_directory() const
{
    return directory;
}

const std::string& UnavailableInstance::vm_name() const
{
    return name;
}

const AvailabilityZone& UnavailableInstance::get_zone() const
{
    return zone;
}
} // namespace kestrovia
