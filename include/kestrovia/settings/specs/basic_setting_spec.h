// A setting that accepts any text unchanged.
#pragma once

#include <kestrovia/settings/specs/setting_spec.h>

namespace kestrovia
{
class BasicSettingSpec : public SettingSpec
{
public:
    BasicSettingSpec(QString key, QString default_value);

    QString key() const override;
    QString default_value() const override;
    QString accept(const QString& value) const override;

protected:
    QString spec_key;
    QString spec_default;
};
} // namespace kestrovia
