// Commands run in an instance over SSH: their failure, and the preparation of a mount target
// (resolving it, finding what exists of it, creating the rest and handing it to the mount's
// owner). Every command goes through InstanceCommands::run_over_ssh, so a replaced
// InstanceCommands sees them all.
#pragma once

#include <kestrovia/ssh/ssh_exception.h>
#include <kestrovia/utils/singleton.h>

#include <string>
#include <utility>

namespace kestrovia
{
class SSHSession;
class SSHProcess;

// A command in an instance ended with a non-zero exit code; the message is its standard error
// without trailing white space (possibly empty).
class SSHExecFailure : public SSHException
{
public:
    SSHExecFailure(const std::string& message, int exit_code)
        : SSHException{message}, exit_code{exit_code}
    {
    }

    int exit_code;
};

// The one way a command runs in an instance and its outcome is read: replaceable as a whole, so
// that a test can answer the commands itself.
class InstanceCommands : public Singleton<InstanceCommands>
{
public:
    explicit InstanceCommands(const PrivatePass& pass) noexcept;

    // A command in an instance: its standard output without trailing white space, or
    // SSHExecFailure for a non-zero exit code. `whisper` logs the command at trace level only.
    virtual std::string run_over_ssh(SSHSession& session, const std::string& command,
                                     bool whisper) const;
    // The outcome of a command already started: as run_over_ssh.
    virtual std::string collect_ssh_output(SSHProcess& process) const;
};

namespace utils
{
// The target as an absolute path in the instance: "/..." as it is, "~..." and relative targets
// expanded by the instance's shell (home, working directory).
std::string resolve_instance_path(SSHSession& session, const std::string& target);

// The deepest existing directory on the resolved target's path (with a trailing "/"), and the
// rest of the path below it ("." when the target exists).
std::pair<std::string, std::string> split_at_existing_parent(SSHSession& session,
                                                             const std::string& target);

// Throws std::runtime_error naming `target` when `directory` (an existing directory of the
// instance, links in it resolved there) with `rest` below it is a folder that the instance needs
// as it is (see is_forbidden_mount_target) or its user's home. Otherwise returns that place with
// the links resolved: where a mount at `target` is, as the instance's mount table names it.
std::string refuse_needed_folder(SSHSession& session, const std::string& target,
                                 const std::string& directory, const std::string& rest);

// Creates `rest` with its missing parents below `directory`, as the instance's administrator.
// Nothing is run when there is nothing to create.
void make_instance_dirs(SSHSession& session, const std::string& directory, const std::string& rest);

// Gives the first element of `rest`, with everything below it, to uid:gid. Nothing is run when
// there is nothing below `directory`: an existing tree is never re-owned.
void set_owner_in_instance(SSHSession& session, const std::string& directory,
                           const std::string& rest, int uid, int gid);
} // namespace utils
} // namespace kestrovia
