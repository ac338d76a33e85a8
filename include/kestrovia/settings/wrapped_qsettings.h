// The thin layer through which settings files are read and written: one INI settings object per
// access, made by a replaceable factory, so that a test can put another file layer in place.
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>
#include <kestrovia/utils/singleton.h>

#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>

namespace kestrovia
{
class WrappedQSettings : private DisabledCopyMove
{
public:
    explicit WrappedQSettings(std::unique_ptr<QSettings> settings);
    virtual ~WrappedQSettings() = default;

    virtual QSettings::Status status() const;
    virtual QString fileName() const;
    virtual void sync();
    virtual void setValue(const QString& key, const QVariant& value);
    virtual void remove(const QString& key);
    virtual QVariant value(const QString& key, const QVariant& default_value = QVariant{}) const;

private:
    std::unique_ptr<QSettings> settings;
};

class WrappedQSettingsFactory : public Singleton<WrappedQSettingsFactory>
{
public:
    explicit WrappedQSettingsFactory(const PrivatePass& pass) noexcept;

    virtual std::unique_ptr<WrappedQSettings> make_wrapped(const QString& path,
                                                           QSettings::Format format) const;
};
} // namespace kestrovia
