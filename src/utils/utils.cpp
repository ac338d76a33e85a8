/*
 * Reads KESTROVIA_STORAGE as UTF-8; an unset variable gives an empty string.
 */
#include <kestrovia/utils/utils.h>

namespace kestrovia::utils
{
QString storage_env_value()
{
    return QString::fromUtf8(qgetenv("KESTROVIA_STORAGE"));
}
} // namespace kestrovia::utils
