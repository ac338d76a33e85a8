// The failures of the instance model: SSH to an instance that does not run, an address that is not
// known yet, snapshot names that do not exist or are taken, and shutdown requests that would change
// nothing or are not allowed in the instance's state.
#pragma once

#include <kestrovia/ssh/ssh_exception.h>
#include <kestrovia/utils/formatted_exception_base.h>

#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace kestrovia
{
class SSHVMNotRunning : public FormattedExceptionBase<SSHException>
{
public:
    explicit SSHVMNotRunning(const std::string& vm_name)
        : FormattedExceptionBase{"SSH unavailable on instance {}: not running", vm_name}
    {
    }
};

class IPUnavailableException : public std::runtime_error
{
public:
    IPUnavailableException() : std::runtime_error{"IP not available"} {}
};

class NoSuchSnapshotException : public std::runtime_error
{
public:
    NoSuchSnapshotException(const std::string& vm_name, const std::string& snapshot_name)
        : std::runtime_error{fmt::format("No such snapshot: {}.{}", vm_name, snapshot_name)}
    {
    }
};

class SnapshotNameTakenException : public std::runtime_error
{
public:
    SnapshotNameTakenException(const std::string& vm_name, const std::string& snapshot_name)
        : std::runtime_error{fmt::format("Snapshot already exists: {}.{}", vm_name, snapshot_name)}
    {
    }
};

// The operation would change nothing (for instance stopping a stopped instance).
class VMStateIdempotentException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The operation is not allowed in the instance's current state.
class VMStateInvalidException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
} // namespace kestrovia
