// The one mount that an sftp_mountd process serves: it prepares the instance (finds sshfs, makes
// the mount point, learns the instance user's identifiers), builds the SFTP server and runs it on
// a thread of its own until it is stopped.
#pragma once

#include <kestrovia/id_mappings.h>
#include <kestrovia/ssh/ssh_session.h>
#include <kestrovia/sshfs_mount/sftp_server.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace kestrovia
{
class SshfsMount : private DisabledCopyMove
{
public:
    enum class State : int
    {
        constructed = 0,
        running = 1,
        finished = 2
    };

    // Prepares the instance and starts serving; returns once the server thread runs. Throws
    // SSHFSMissingError when the instance has no sshfs, and what the commands in the instance
    // and the server's construction throw.
    SshfsMount(std::unique_ptr<SSHSession> session, const std::string& source,
               const std::string& target, const id_mappings& gid_mappings,
               const id_mappings& uid_mappings);
    ~SshfsMount();

    // Stops the server and waits for its thread.
    void stop();
    State state() const noexcept { return static_cast<State>(state_value.load()); }

private:
    std::atomic<int> state_value{static_cast<int>(State::constructed)};
    std::unique_ptr<SftpServer> sftp_server;
    std::thread sftp_thread;
};

// Everything SshfsMount's construction prepares in the instance, ending in a server that has
// started sshfs there.
std::unique_ptr<SftpServer> make_sftp_server(std::unique_ptr<SSHSession> session,
                                             const std::string& source, const std::string& target,
                                             const id_mappings& gid_mappings,
                                             const id_mappings& uid_mappings);

// The instance's sshfs with its options (without source and target). Throws SSHFSMissingError
// when neither the guest package nor the instance's search path has sshfs.
std::string compose_sshfs_command(SSHSession& session);
} // namespace kestrovia
