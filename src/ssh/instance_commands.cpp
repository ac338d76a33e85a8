#include <kestrovia/logging/log.h>
#include <kestrovia/platform/mount_targets.h>
#include <kestrovia/ssh/instance_commands.h>
#include <kestrovia/ssh/ssh_process.h>
#include <kestrovia/ssh/ssh_session.h>
#include <kestrovia/utils/shell_escape.h>
#include <kestrovia/utils/string_utils.h>

#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>

namespace kestrovia
{
namespace
{
constexpr std::chrono::milliseconds exit_status_wait{5000};

std::string run(SSHSession& session, const std::string& command)
{
    return InstanceCommands::instance().run_over_ssh(session, command, false);
}

// Paths enter the script as literal words, and the script enters bash as one literal word.
std::string run_as_administrator(SSHSession& session, const std::string& script)
{
    return run(session, "sudo /bin/bash -c " + utils::shell_escape(script));
}

bool nothing_below(const std::string& rest)
{
    return rest.empty() || rest == ".";
}
} // namespace

InstanceCommands::InstanceCommands(const PrivatePass& pass) noexcept : Singleton{pass} {}

std::string InstanceCommands::run_over_ssh(SSHSession& session, const std::string& command,
                                           bool whisper) const
{
    const auto process = session.exec(command, whisper);
    return collect_ssh_output(*process);
}

std::string InstanceCommands::collect_ssh_output(SSHProcess& process) const
{
    const auto exit_code = process.exit_status(exit_status_wait);
    if (exit_code == 0)
        return utils::trim_end(process.read_stdout());

    const auto error = utils::trim_end(process.read_stderr());
    const auto detail = error.empty() ? fmt::format("exit_code {} (no stderr output)", exit_code)
                                      : fmt::format("error message: '{}'", error);
    logging::log_debug("utils", "failed to run '{}', {}", process.command(), detail);
    throw SSHExecFailure{error, exit_code};
}

namespace utils
{
std::string resolve_instance_path(SSHSession& session, const std::string& target)
{
    if (target.starts_with('/'))
        return target;
    if (target.starts_with('~'))
        return run(session, "echo ~" + shell_escape(target.substr(1)));
    return run(session, "echo $PWD/" + shell_escape(target));
}

std::pair<std::string, std::string> split_at_existing_parent(SSHSession& session,
                                                             const std::string& target)
{
    const auto resolved = resolve_instance_path(session, target);
    // Strips one element at a time; an emptied path is the root.
    const auto directory = run_as_administrator(
        session, "P=" + shell_escape(resolved) +
                     "\nwhile [ -n \"$P\" ] && [ ! -d \"$P\" ]; do P=\"${P%/*}\"; done\n"
                     "echo \"$P/\"");
    auto rest = std::filesystem::path{resolved}.lexically_relative(directory).generic_string();
    return {directory, rest.empty() ? "." : rest};
}

std::string refuse_needed_folder(SSHSession& session, const std::string& target,
                                 const std::string& directory, const std::string& rest)
{
    // A shell without an answer leaves the directory as it was found.
    auto real = run_as_administrator(session, "readlink -f " + shell_escape(directory));
    auto resolved = std::filesystem::path{real.empty() ? directory : real};
    if (!nothing_below(rest))
        resolved /= rest;
    const auto text = resolved.lexically_normal().generic_string();
    auto home = std::filesystem::path{run(session, "echo ~")}.lexically_normal().generic_string();
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    auto bare = text;
    while (bare.size() > 1 && bare.back() == '/')
        bare.pop_back();
    if (is_forbidden_mount_target(QString::fromStdString(text)) || (!home.empty() && bare == home))
        throw std::runtime_error{fmt::format(
            "unable to mount to \"{}\": it is \"{}\" in the instance, which needs that folder as "
            "it is",
            target, bare)};
    return bare;
}

void make_instance_dirs(SSHSession& session, const std::string& directory, const std::string& rest)
{
    if (nothing_below(rest))
        return;
    run_as_administrator(session,
                         "cd " + shell_escape(directory) + " && mkdir -p -- " + shell_escape(rest));
}

void set_owner_in_instance(SSHSession& session, const std::string& directory,
                           const std::string& rest, int uid, int gid)
{
    if (nothing_below(rest))
        return;
    const auto first = rest.substr(0, rest.find('/'));
    run_as_administrator(session,
                         fmt::format("cd {} && chown -R -- {}:{} {}", shell_escape(directory), uid,
                                     gid, shell_escape(first)));
}
} // namespace utils
} // namespace kestrovia
