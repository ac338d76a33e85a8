// What the tolv application-package runtime tells a process about its package, through the
// environment. Outside the system's own package every query but in_own_tolv throws.
#pragma once

#include <QByteArray>

#include <stdexcept>
#include <string>

namespace kestrovia
{
class TolvEnvironmentException : public std::runtime_error
{
public:
    explicit TolvEnvironmentException(const std::string& variable);
    TolvEnvironmentException(const std::string& variable, const std::string& expected_value);
};

namespace utils
{
inline constexpr auto own_tolv_name = "kestrovia";

bool in_own_tolv();
void require_own_tolv();
QByteArray tolv_env_value(const char* name);
// The directory the variable names, links and dots resolved; empty when it does not exist.
QByteArray tolv_env_dir(const char* name);

QByteArray tolv_dir();
QByteArray tolv_common_dir();
QByteArray tolv_real_home_dir();
QByteArray tolv_user_common_dir();
} // namespace utils
} // namespace kestrovia
