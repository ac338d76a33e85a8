// One command run in an instance over an SSH session's exec channel.
#pragma once

#include <kestrovia/ssh/ssh_exception.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <chrono>
#include <string>

struct ssh_channel_struct;

namespace kestrovia
{
class SSHProcess : private DisabledCopyMove
{
public:
    virtual ~SSHProcess() = default;
    // Whether the exit status arrives within the time limit; a time-out is not remembered.
    virtual bool exit_status_known(std::chrono::milliseconds timeout) = 0;
    // The exit status; a failure to get it (time-out included) is remembered and thrown again by
    // every later call. Unlocks the session for good.
    virtual int exit_status(std::chrono::milliseconds timeout) = 0;
    virtual std::string read_stdout() = 0;
    virtual std::string read_stderr() = 0;
    virtual const std::string& command() const = 0;
    // The channel the command runs on, for a caller that speaks a protocol of its own over the
    // command's standard streams (the mount server's SFTP). It stays the process's: the caller
    // must not free it and must be done with it before the process goes, and the process keeps
    // watching it for the exit status. Null when there is no channel to lend.
    virtual ssh_channel_struct* native_channel() { return nullptr; }
};

class ExitlessSSHProcessException : public SSHException
{
public:
    ExitlessSSHProcessException(const std::string& command, const std::string& cause);
};

class SSHProcessExitError : public ExitlessSSHProcessException
{
public:
    SSHProcessExitError(const std::string& command, const std::string& error);
};

class SSHProcessTimeoutException : public ExitlessSSHProcessException
{
public:
    SSHProcessTimeoutException(const std::string& command, std::chrono::milliseconds timeout);
};
} // namespace kestrovia
