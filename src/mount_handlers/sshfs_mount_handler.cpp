#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/ssh/ssh_key_provider.h>
#include <kestrovia/ssh/ssh_process.h>
#include <kestrovia/ssh/ssh_session.h>
#include <kestrovia/sshfs_mount_handler.h>
#include <kestrovia/utils/string_utils.h>
#include <kestrovia/virtual_machine.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaEnum>
#include <QThread>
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
constexpr int stop_wait_ms = 5000;

std::string text(const QString& value)
{
    return value.toStdString();
}

std::string text(const QByteArray& value)
{
    return value.toStdString();
}

int run_with_limit(SSHSession& session, const std::string& command, std::chrono::milliseconds limit)
{
    return session.exec(command)->exit_status(limit);
}

// Waits until the process says "Connected" on its standard output, ends, or fails to run.
void start_and_wait_connected(Process& process)
{
    QEventLoop loop;
    bool done = false;
    const auto finish = [&]
    {
        done = true;
        loop.quit();
    };

    const auto finished = QObject::connect(&process, &Process::finished, &loop, finish);
    const auto failed = QObject::connect(&process, &Process::error_occurred, &loop, finish);
    const auto output = QObject::connect(
        &process, &Process::ready_read_standard_output, &loop,
        [&]
        {
            if (process.read_all_standard_output().contains("Connected"))
                finish();
        },
        Qt::DirectConnection);

    process.start();
    // A program that cannot be run at all says so before the loop could see it.
    if (!done && !process.running() && process.process_state().error)
        done = true;
    if (!done)
        loop.exec();

    QObject::disconnect(finished);
    QObject::disconnect(failed);
    QObject::disconnect(output);
}

std::string error_kind_name(QProcess::ProcessError error)
{
    const auto* name = QMetaEnum::fromType<QProcess::ProcessError>().valueToKey(error);
    return name ? name : std::to_string(static_cast<int>(error));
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

void SSHFSMountHandler::ReleaseProcess::operator()(Process* process) const
{
    QObject::disconnect(process, nullptr, nullptr, nullptr);
    process->deleteLater();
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

    config.host = QString::fromStdString(vm->ssh_hostname());
    config.port = vm->ssh_port();

    process = ProcessPtr{platform::make_mount_server_process(config).release()};
    QObject::connect(
        process.get(), &Process::finished, process.get(),
        [this](const ProcessState& state) { on_server_finished(state); }, Qt::DirectConnection);
    QObject::connect(
        process.get(), &Process::error_occurred, process.get(),
        [this](QProcess::ProcessError error, const QString& error_string)
        { on_server_error(error, error_string); },
        Qt::DirectConnection);

    mpl::log_info(category, "process program '{}'", text(process->program()));
    mpl::log_info(category, "process arguments '{}'", text(process->arguments().join(", ")));

    start_and_wait_connected(*process);

    // Later signals are the main loop's: a worker thread that started the mount has no loop of its
    // own once its task is done.
    if (auto* application = QCoreApplication::instance())
        process->moveToThread(application->thread());

    const auto state = process->process_state();
    if (state.exit_code && *state.exit_code == 9)
        throw SSHFSMissingError{};
    if (state.exit_code || state.error)
        throw std::runtime_error{fmt::format("{}: {}", text(state.failure_message()),
                                             text(process->read_all_standard_error()))};
}

void SSHFSMountHandler::stop_impl(bool force)
{
    mpl::log_info(category, "Stopping mount \"{}\" in instance '{}'", target, vm->vm_name());
    if (!process)
        return;

    // A server that has already ended (its instance went away, its connection broke) has nothing
    // left to stop; its end was logged when it happened.
    if (!process->running())
    {
        process.reset();
        return;
    }

    QObject::disconnect(process.get(), &Process::error_occurred, nullptr, nullptr);
    process->terminate();
    if (!process->wait_for_finished(stop_wait_ms))
    {
        const auto message = fmt::format("Failed to terminate SSHFS mount process gracefully: {}",
                                         text(process->read_all_standard_error()));
        if (!force)
            throw std::runtime_error{message};

        mpl::log_warning(category,
                         "Failed to gracefully stop mount \"{}\" in instance '{}': {}, trying to "
                         "stop it forcefully.",
                         target, vm->vm_name(), message);
        process->kill();
        const bool killed = process->wait_for_finished(stop_wait_ms);
        const auto detail =
            killed ? std::string{}
                   : fmt::format("Failed to terminate SSHFS mount process gracefully: {}",
                                 text(process->read_all_standard_error()));
        mpl::log_warning(category, "{} to forcefully stop mount \"{}\" in instance '{}': {}",
                         killed ? "Succeeded" : "Failed", target, vm->vm_name(), detail);
    }
    process.reset();
}

void SSHFSMountHandler::on_server_finished(const ProcessState& state)
{
    if (!state.completed_successfully())
        mpl::log_warning(category, "Mount \"{}\" in instance '{}' has stopped unsuccessfully: {}",
                         target, vm->vm_name(), text(state.failure_message()));
    else
        mpl::log_info(category, "Mount \"{}\" in instance '{}' has stopped", target, vm->vm_name());
}

void SSHFSMountHandler::on_server_error(QProcess::ProcessError error, const QString& error_string)
{
    mpl::log_error(
        category, "There was an error with sftp_mountd for instance '{}' with path \"{}\": {} - {}",
        vm->vm_name(), target, error_kind_name(error), text(error_string));
}
} // namespace kestrovia
