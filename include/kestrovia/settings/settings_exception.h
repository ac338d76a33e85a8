// The exceptions that all settings code shares.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrovia
{
// Both exceptions below derive from this type, so one catch of it, or of std::runtime_error, takes
// them too.
class SettingsException : public std::runtime_error
{
public:
    explicit SettingsException(const std::string& message);
};

class UnrecognizedSettingException : public SettingsException
{
public:
    explicit UnrecognizedSettingException(const std::string& key);
};

// A sibling of UnrecognizedSettingException, not a subclass, so a catch clause for an unrecognised
// key lets a refused value propagate.
class InvalidSettingException : public SettingsException
{
public:
    InvalidSettingException(const std::string& key, const std::string& value,
                            const std::string& reason);
};
} // namespace kestrovia
