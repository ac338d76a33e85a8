// General utilities that touch the host.
#pragma once

#include <QString>

namespace kestrovia::utils
{
// The storage override in KESTROVIA_STORAGE, decoded as UTF-8; empty when unset.
QString storage_env_value();
} // namespace kestrovia::utils
