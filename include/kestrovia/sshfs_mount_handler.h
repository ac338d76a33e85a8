// The handler of a classic mount: one sftp_mountd process per mount, which opens its own SSH
// session into the instance, starts sshfs there and serves the host folder to it. The handler
// makes sure the instance has sshfs (installing the guest package on demand), starts the process
// and waits for its "Connected" within the start's time limit, turns its early failures into
// exceptions and stops it, first gracefully and then by force. A server that ends while the mount
// is active is started again after a growing pause, as long as the instance runs and is not
// unmounting it; a start of the instance waits until it serves again.
#pragma once

#include <kestrovia/mount_handler.h>
#include <kestrovia/process/process.h>
#include <kestrovia/sshfs_mount/sshfs_missing_error.h>
#include <kestrovia/sshfs_server_config.h>

#include <atomic>
#include <memory>
#include <string>

namespace kestrovia
{
class MountServer;
class SSHSession;

class SSHFSMountHandler : public MountHandler
{
public:
    // Throws as the base does when the source is not a readable directory.
    SSHFSMountHandler(VirtualMachine* vm, const SSHKeyProvider* ssh_key_provider,
                      const std::string& target, VMMount mount_spec);
    // Stops an active mount by force; never throws.
    ~SSHFSMountHandler() override;

protected:
    // Returns once sftp_mountd runs and is connected. SSHFSMissingError when the instance has no
    // sshfs and it could not be installed; std::runtime_error for the other failures, among them
    // a server that does not connect within the time limit. A failed start leaves nothing running.
    void start_impl(ReplyChannel channel, std::chrono::milliseconds timeout) override;
    // Without force, a process that does not end on request within 5 s is a std::runtime_error
    // and stays; with force it is killed and every failure is only logged.
    void stop_impl(bool force) override;
    // A server that is down is started again at once; one that seems to serve while the instance
    // has nothing mounted at the target serves a guest that has gone (its emulator ended without
    // a word to the connection), and is ended and started again. Throws as start_impl does, or
    // std::runtime_error when no server serves within the time limit.
    void serve_again_impl(std::chrono::milliseconds timeout) override;

public:
    bool is_down() const override { return server_down; }

private:
    std::unique_ptr<MountServer> server;
    std::atomic<bool> server_down{false};
    // From the request to the instance to unmount until the server is stopped.
    std::atomic<bool> unmounting{false};
    SSHFSServerConfig config;
};

// Whether the guest package that provides sshfs is installed. Throws std::runtime_error, with
// what the user has to do, when the instance's package tool cannot install it.
bool has_sshfs_package(const std::string& instance_name, SSHSession& session);
// Installs the package within the time limit; SSHFSMissingError when that fails.
void install_sshfs_package(const std::string& instance_name, SSHSession& session,
                           std::chrono::milliseconds timeout);
} // namespace kestrovia
