// The exceptions that all settings code shares. Each carries its whole message, so a catcher of
// SettingsException (or of std::exception) reports the full text.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrovia
{
class SettingsException : public std::runtime_error
{
public:
    explicit SettingsException(const std::string& message);
};

// The one way a handler says that it does not serve a key.
class UnrecognizedSettingException : public SettingsException
{
public:
    explicit UnrecognizedSettingException(const std::string& key);
};

class InvalidSettingException : public SettingsException
{
public:
    InvalidSettingException(const std::string& key, const std::string& value,
                            const std::string& reason);
};

template <typename T>
struct SettingValueTypeName;

template <>
struct SettingValueTypeName<bool>
{
    static constexpr const char* value = "bool";
};

namespace detail
{
std::string unsupported_value_type_message(const std::string& key, const char* type_name);
}

// A stored value that does not convert to the type a typed read asked for.
template <typename T>
class UnsupportedSettingValueType : public SettingsException
{
public:
    explicit UnsupportedSettingValueType(const std::string& key)
        : SettingsException{
              detail::unsupported_value_type_message(key, SettingValueTypeName<T>::value)}
    {
    }
};

// A settings file that could not be read or written; `operation` is "read", "reset" or
// "read/write".
class PersistentSettingsException : public SettingsException
{
public:
    PersistentSettingsException(const std::string& operation, const std::string& detail);
};
} // namespace kestrovia
