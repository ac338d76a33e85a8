#include <kestrovia/settings/wrapped_qsettings.h>

#include <utility>

namespace kestrovia
{
WrappedQSettings::WrappedQSettings(std::unique_ptr<QSettings> settings)
    : settings{std::move(settings)}
{
}

QSettings::Status WrappedQSettings::status() const
{
    return settings->status();
}

QString WrappedQSettings::fileName() const
{
    return settings->fileName();
}

void WrappedQSettings::sync()
{
    settings->sync();
}

void WrappedQSettings::setValue(const QString& key, const QVariant& value)
{
    settings->setValue(key, value);
}

void WrappedQSettings::remove(const QString& key)
{
    settings->remove(key);
}

QVariant WrappedQSettings::value(const QString& key, const QVariant& default_value) const
{
    return settings->value(key, default_value);
}

WrappedQSettingsFactory::WrappedQSettingsFactory(const PrivatePass& pass) noexcept : Singleton{pass}
{
}

std::unique_ptr<WrappedQSettings>
WrappedQSettingsFactory::make_wrapped(const QString& path, QSettings::Format format) const
{
    return std::make_unique<WrappedQSettings>(std::make_unique<QSettings>(path, format));
}
} // namespace kestrovia
