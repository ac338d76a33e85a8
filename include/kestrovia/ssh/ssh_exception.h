// The failure type of every SSH and SFTP session operation.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrovia
{
class SSHException : public std::runtime_error
{
public:
    explicit SSHException(const std::string& what) : std::runtime_error{what} {}
};
} // namespace kestrovia
