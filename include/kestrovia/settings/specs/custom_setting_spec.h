// A setting whose values pass through an interpreter supplied by its creator; the interpreter
// refuses a value by throwing InvalidSettingException.
#pragma once

#include <kestrovia/settings/specs/basic_setting_spec.h>

#include <functional>

namespace kestrovia
{
class CustomSettingSpec : public BasicSettingSpec
{
public:
    using Interpreter = std::function<QString(const QString&)>;

    // The default goes through the interpreter too; what it throws leaves the constructor.
    CustomSettingSpec(QString key, const QString& default_value, Interpreter interpreter);

    QString accept(const QString& value) const override;

private:
    Interpreter interpreter;
};
} // namespace kestrovia
