#include <kestrovia/settings/specs/basic_setting_spec.h>

#include <utility>

namespace kestrovia
{
BasicSettingSpec::BasicSettingSpec(QString key, QString default_value)
    : spec_key{std::move(key)}, spec_default{std::move(default_value)}
{
}

QString BasicSettingSpec::key() const
{
    return spec_key;
}

QString BasicSettingSpec::default_value() const
{
    return spec_default;
}

QString BasicSettingSpec::accept(const QString& value) const
{
    return value;
}
} // namespace kestrovia
