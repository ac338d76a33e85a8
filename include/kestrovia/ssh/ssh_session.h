// One connected, authenticated SSH connection to an instance.
#pragma once

#include <kestrovia/ssh/ssh_process.h>

#include <libssh/libssh.h>

#include <memory>
#include <string>

namespace kestrovia
{
class SSHSession
{
public:
    virtual ~SSHSession() = default;
    // The returned process keeps the session locked until its exit status has been read or it
    // is destroyed.
    virtual std::unique_ptr<SSHProcess> exec(const std::string& cmd, bool whisper = false) = 0;
    // A short command that only reads the guest's state, logged at trace level; a session may run
    // it on a shell it keeps open for such commands. Locks the session as exec does.
    virtual std::unique_ptr<SSHProcess> query(const std::string& cmd) { return exec(cmd, true); }
    virtual bool is_connected() const = 0;
    virtual bool is_empty() const = 0;
    // For code that opens channels or SFTP sessions itself; it must not use the handle while
    // another user of the session does.
    virtual ssh_session native_handle() = 0;
    // Breaks the connection; safe from any thread, even while another one is blocked in it.
    virtual void shutdown_socket() = 0;
};
} // namespace kestrovia
