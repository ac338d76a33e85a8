#include <kestrovia/settings/specs/settings_exception.h>

#include <fmt/format.h>

namespace kestrovia
{
SettingsException::SettingsException(const std::string& message) : std::runtime_error{message} {}

UnrecognizedSettingException::UnrecognizedSettingException(const std::string& key)
    : SettingsException{fmt::format("Unrecognized settings key: '{}'", key)}
{
}

InvalidSettingException::InvalidSettingException(const std::string& key, const std::string& value,
                                                 const std::string& reason)
    : SettingsException{fmt::format("Invalid setting '{}={}': {}", key, value, reason)}
{
}

std::string detail::unsupported_value_type_message(const std::string& key, const char* type_name)
{
    return fmt::format("Invalid value type for key {}. Type hint: {}", key, type_name);
}

PersistentSettingsException::PersistentSettingsException(const std::string& operation,
                                                         const std::string& detail)
    : SettingsException{fmt::format("Unable to {} settings: {}", operation, detail)}
{
}
} // namespace kestrovia
