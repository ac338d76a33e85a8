/*
 * Reads directories from environment variables, but only when TOLV_NAME holds the program's own
 * name. Each directory getter goes through tolv_env_dir and tolv_env_value, so the name is checked
 * again on each call and a failure throws TolvEnvironmentException.
 */
#include <kestrovia/utils/tolv_utils.h>

#include <QFileInfo>
#include <QString>
#include <fmt/format.h>

namespace kestrovia
{
TolvEnvironmentException::TolvEnvironmentException(const std::string& variable)
    : std::runtime_error{fmt::format("The '{}' environment variable is not set.", variable)}
{
}

TolvEnvironmentException::TolvEnvironmentException(const std::string& variable,
                                                   const std::string& expected_value)
    : std::runtime_error{fmt::format("The '{}' environment variable is not set to '{}'.", variable,
                                     expected_value)}
{
}

namespace utils
{
bool in_own_tolv()
{
    return qgetenv("TOLV_NAME") == own_tolv_name;
}

void require_own_tolv()
{
    if (!in_own_tolv())
        throw TolvEnvironmentException{"TOLV_NAME", own_tolv_name};
}

QByteArray tolv_env_value(const char* name)
{
    require_own_tolv();
    auto value = qgetenv(name);
    // A variable set to nothing counts as not set.
    if (value.isEmpty())
        throw TolvEnvironmentException{name};
    return value;
}

QByteArray tolv_env_dir(const char* name)
{
    // Links and relative parts are resolved. Qt returns an empty path when the target does not
    // exist, so an empty result is possible without an exception.
    return QFileInfo{QString::fromUtf8(tolv_env_value(name))}.canonicalFilePath().toUtf8();
}

QByteArray tolv_dir()
{
    return tolv_env_dir("TOLV");
}

QByteArray tolv_common_dir()
{
    return tolv_env_dir("TOLV_COMMON");
}

QByteArray tolv_real_home_dir()
{
    return tolv_env_dir("TOLV_REAL_HOME");
}

QByteArray tolv_user_common_dir()
{
    return tolv_env_dir("TOLV_USER_COMMON");
}
} // namespace utils
} // namespace kestrovia
