// sshfs is not available in the instance and could not be made available; the daemon reports it
// apart from other failures (the user has to install the package by hand).
#pragma once

#include <stdexcept>

namespace kestrovia
{
class SSHFSMissingError : public std::runtime_error
{
public:
    SSHFSMissingError() : std::runtime_error{"sshfs missing"} {}
};
} // namespace kestrovia
