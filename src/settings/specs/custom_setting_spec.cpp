#include <kestrovia/settings/specs/custom_setting_spec.h>

#include <utility>

namespace kestrovia
{
CustomSettingSpec::CustomSettingSpec(QString key, const QString& default_value,
                                     Interpreter interpreter)
    : BasicSettingSpec{std::move(key), interpreter(default_value)}, interpreter{
                                                                        std::move(interpreter)}
{
}

QString CustomSettingSpec::accept(const QString& value) const
{
    return interpreter(value);
}
} // namespace kestrovia
