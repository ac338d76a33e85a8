#include <kestrovia/settings/settings.h>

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

Settings::Settings(const PrivatePass& pass) noexcept : Singleton{pass} {}

QString Settings::get(const QString& key) const
{
    throw UnrecognizedSettingException{key.toStdString()};
}
} // namespace kestrovia
