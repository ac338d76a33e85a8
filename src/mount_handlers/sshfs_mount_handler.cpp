#include "mount_server.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/ssh/ssh_key_provider.h>
#include <kestrovia/ssh/ssh_process.h>
#include <kestrovia/ssh/ssh_session.h>
#include <kestrovia/sshfs_mount_handler.h>
#include <kestrovia/utils/shell_escape.h>
#include <kestrovia/utils/string_utils.h>
#include <kestrovia/virtual_machine.h>

#include <QScopeGuard>
#include <fmt/format.h>

#include <stdexcept>

namespace mpl = kestrovia::logging;
using namespace std::chrono_literals;

namespace kestrovia
{
namespace
{
constexpr auto category = "sshfs-mount-handler";
constexpr auto package = "kestrovia-sshfs";
constexpr auto tolv_documentation = "https://docs.kestrovia.invalid/tolv/install";
constexpr auto unmount_wait = 10000ms;
constexpr auto mount_check_wait = 10000ms;

int run_with_limit(SSHSession& session, const std::string& command, std::chrono::milliseconds limit)
{
    return session.exec(command)->exit_status(limit);
}

// Unmounts the mount in the instance before its server goes, so that nothing that the instance's
// users still read or write through it is cut off half-way: sshfs answers a read that loses its
// server part of the way with the part it has, which a reader takes for the file's end. Throws
// std::runtime_error when the mount is still there, in use; what the instance cannot answer is
// left to the server's end.
void unmount_unless_in_use(VirtualMachine& vm, const std::string& target)
{
    // The process lives on its session: the session goes last.
    std::unique_ptr<SSHSession> session;
    std::unique_ptr<SSHProcess> unmount;
    try
    {
        session = vm.new_ssh_session();
        unmount =
            session->exec("sudo /bin/sh -c 'umount -- \"$1\" || ! mountpoint -q -- \"$1\"' sh " +
                          utils::shell_escape(target));
        if (unmount->exit_status(unmount_wait) == 0)
            return;
    }
    catch (const std::exception& e)
    {
        mpl::log_warning(category, "Cannot unmount \"{}\" in '{}' before its server ends: {}",
                         target, vm.vm_name(), e.what());
        return;
    }
    throw std::runtime_error{
        fmt::format("it is in use in the instance: {}", utils::trim_end(unmount->read_stderr()))};
}

// Whether the instance has a mount at the target; true when it cannot tell, so that no server
// that serves is ended on a guess.
bool mounted_in_instance(VirtualMachine& vm, const std::string& target)
{
    try
    {
        const auto session = vm.new_ssh_session();
        return session->exec("sudo mountpoint -q -- " + utils::shell_escape(target))
                   ->exit_status(mount_check_wait) == 0;
    }
    catch (const std::exception& e)
    {
        mpl::log_warning(category, "Cannot ask whether \"{}\" is mounted in '{}': {}", target,
                         vm.vm_name(), e.what());
        return true;
    }
}
} // namespace

bool has_sshfs_package(const std::string& instance_name, SSHSession& session)
{
    if (run_with_limit(session, "which tolv", 5000ms) != 0)
    {
        mpl::log_warning(category, "Tolv support is not installed in '{}'", instance_name);
        throw std::runtime_error{fmt::format(
            "Tolv support needs to be installed in '{}' in order to support mounts.\nPlease see "
            "{} for information on\nhow to install tolv support for your instance's "
            "distribution.\n\nIf your distribution's instructions specify enabling classic tolv "
            "support,\nplease do that as well.\n\nAlternatively, install `sshfs` manually inside "
            "the instance.",
            instance_name, tolv_documentation)};
    }

    if (run_with_limit(session, fmt::format("sudo tolv list {}", package), 15000ms) == 0)
    {
        mpl::log_debug(category, "The {} tolv is already installed on '{}'", package,
                       instance_name);
        return true;
    }

    if (run_with_limit(session, "[ -e /tolv ]", 5000ms) != 0)
    {
        mpl::log_warning(category, "Classic tolv support symlink is needed in '{}'", instance_name);
        throw std::runtime_error{
            fmt::format("Classic tolv support is not enabled for '{}'!\n\nPlease see {} for "
                        "information on\nhow to enable classic tolv support for your instance's "
                        "distribution.",
                        instance_name, tolv_documentation)};
    }
    return false;
}

void install_sshfs_package(const std::string& instance_name, SSHSession& session,
                           std::chrono::milliseconds timeout)
{
    mpl::log_info(category, "Installing the {} tolv in '{}'", package, instance_name);
    try
    {
        auto process = session.exec(fmt::format("sudo tolv install {}", package));
        if (process->exit_status(timeout) != 0)
        {
            mpl::log_error(category, "Failed to install '{}': {}", package,
                           utils::trim_end(process->read_stderr()));
            throw SSHFSMissingError{};
        }
    }
    catch (const ExitlessSSHProcessException& e)
    {
        mpl::log_error(category, "Could not install '{}' in '{}': {}", package, instance_name,
                       e.what());
        throw SSHFSMissingError{};
    }
}

SSHFSMountHandler::SSHFSMountHandler(VirtualMachine* vm, const SSHKeyProvider* ssh_key_provider,
                                     const std::string& target, VMMount mount_spec)
    : MountHandler{vm, ssh_key_provider, std::move(mount_spec), target}
{
    config.username = QString::fromStdString(vm->ssh_username());
    config.instance = QString::fromStdString(vm->vm_name());
    config.private_key = QString::fromStdString(ssh_key_provider->private_key_as_text());
    config.source_path = QString::fromStdString(source);
    config.target_path = QString::fromStdString(this->target);
    config.gid_mappings = this->mount_spec.get_gid_mappings();
    config.uid_mappings = this->mount_spec.get_uid_mappings();

    mpl::log_info(category, "initializing mount {} => {} in '{}'", source, this->target,
                  vm->vm_name());
}

SSHFSMountHandler::~SSHFSMountHandler()
{
    std::lock_guard lock{active_mutex};
    if (is_active())
        stop_impl(true);
    active = false;
}

void SSHFSMountHandler::start_impl(ReplyChannel channel, std::chrono::milliseconds timeout)
{
    const auto& instance = vm->vm_name();
    {
        const auto session = vm->new_ssh_session();
        if (!has_sshfs_package(instance, *session))
        {
            send_enabling_support_message(channel);
            install_sshfs_package(instance, *session, timeout);
        }
    }

    server.reset();
    server_down = false;
    // The instance's address is read for every server started: an instance started again after
    // its emulator died may have another one, and a server that dialed the old one would never
    // reach it.
    auto next = std::make_unique<MountServer>(
        MountServer::Hooks{[this]
                           {
                               auto current = config;
                               current.host = QString::fromStdString(vm->ssh_hostname());
                               current.port = vm->ssh_port();
                               return platform::make_mount_server_process(current);
                           },
                           // The state the daemon keeps: asking the hypervisor from this
                           // thread would race the instance's own start and stop. A server
                           // that ends while the instance unmounts ended with that mount.
                           [this] { return !unmounting && is_running(vm->state()); },
                           [this](bool serving) { server_down = !serving; }},
        target, vm->vm_name(), MountServer::Pauses{});
    next->start(timeout);
    server = std::move(next);
}

void SSHFSMountHandler::serve_again_impl(std::chrono::milliseconds timeout)
{
    if (!server)
        return;
    const bool stale = !server_down && !mounted_in_instance(*vm, target);
    server->serve_again(timeout, stale);
}

void SSHFSMountHandler::stop_impl(bool force)
{
    mpl::log_info(category, "Stopping mount \"{}\" in instance '{}'", target, vm->vm_name());
    if (!server)
        return;
    // The unmount ends sshfs in the instance, and so the server, often before the instance
    // answers: a server started again meanwhile would mount the folder there anew. A mount that
    // stays (in use, or its server not ending) is looked after again.
    unmounting = true;
    const auto unmounted = qScopeGuard([this] { unmounting = false; });
    if (!force)
        unmount_unless_in_use(*vm, target);
    server->stop(force);
    server.reset();
    server_down = false;
}
} // namespace kestrovia
