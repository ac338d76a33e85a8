#include <kestrovia/settings/specs/bool_setting_spec.h>
#include <kestrovia/settings/specs/settings_exception.h>

#include <QStringList>

#include <utility>

namespace kestrovia
{
namespace
{
QString interpret_bool(const QString& key, const QString& value)
{
    static const QStringList truthy{QStringLiteral("on"), QStringLiteral("yes"),
                                    QStringLiteral("1")};
    static const QStringList falsy{QStringLiteral("off"), QStringLiteral("no"),
                                   QStringLiteral("0")};

    const auto lowered = value.toLower();
    const auto result = truthy.contains(lowered)  ? QStringLiteral("true")
                        : falsy.contains(lowered) ? QStringLiteral("false")
                                                  : value;
    // "True" or " true" are refused: only the exact words pass unchanged.
    if (result == QStringLiteral("true") || result == QStringLiteral("false"))
        return result;
    throw InvalidSettingException{key.toStdString(), result.toStdString(),
                                  R"(Invalid value, try "true" or "false")"};
}
} // namespace

BoolSettingSpec::BoolSettingSpec(QString key, const QString& default_value)
    : BasicSettingSpec{key, interpret_bool(key, default_value)}
{
}

QString BoolSettingSpec::accept(const QString& value) const
{
    return interpret_bool(spec_key, value);
}
} // namespace kestrovia
