// Sets (or unsets) one environment variable for the lifetime of the guard, then puts back what
// was there before.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <optional>

namespace kestrovia::test
{
class ScopedEnv
{
public:
    // Unsets the variable when `value` is empty.
    ScopedEnv(const char* name, std::optional<QByteArray> value)
        : name{name}, old{qEnvironmentVariableIsSet(name) ? std::optional{qgetenv(name)}
                                                          : std::nullopt}
    {
        set(value);
    }
    ~ScopedEnv() { set(old); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<QByteArray>& value)
    {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }

    const char* name;
    std::optional<QByteArray> old;
};
} // namespace kestrovia::test
