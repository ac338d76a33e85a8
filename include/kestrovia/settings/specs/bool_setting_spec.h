// A truth-value setting: "on", "yes", "1" (any letter case for the words) are stored as "true",
// "off", "no", "0" as "false"; "true" and "false" are kept; anything else is refused.
#pragma once

#include <kestrovia/settings/specs/basic_setting_spec.h>

namespace kestrovia
{
class BoolSettingSpec : public BasicSettingSpec
{
public:
    // Throws InvalidSettingException when the default itself is refused.
    BoolSettingSpec(QString key, const QString& default_value);

    QString accept(const QString& value) const override;
};
} // namespace kestrovia
