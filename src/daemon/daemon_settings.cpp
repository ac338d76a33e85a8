#include "settings_file_watch.h"

#include <kestrovia/daemon/daemon_settings.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/settings/persistent_settings_handler.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/settings/specs/basic_setting_spec.h>
#include <kestrovia/settings/specs/bool_setting_spec.h>
#include <kestrovia/settings/specs/custom_setting_spec.h>
#include <kestrovia/settings/wrapped_qsettings.h>
#include <kestrovia/utils/corrupt_file.h>

#include <QCoreApplication>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/crypto.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrovia::daemon
{
QString interpret_driver(const QString& value)
{
    auto driver = value.toLower();
    if (driver == QStringLiteral("hyper-v"))
        driver = QStringLiteral("hyperv");
    else if (driver == QStringLiteral("vbox"))
        driver = QStringLiteral("virtualbox");

    if (platform::Platform::instance().is_backend_supported(driver))
        return driver;
    throw InvalidSettingException{driver_key, driver.toStdString(), "Invalid driver"};
}

QString interpret_mirror(const QString& value)
{
    if (value.isEmpty())
        return value;
    if (!value.startsWith(QStringLiteral("https://")))
        throw InvalidSettingException{mirror_key, value.toStdString(),
                                      "The hostname of mirror must contain protocol name: https"};
    return value.endsWith('/') ? value : value + '/';
}

QString interpret_passphrase(const QString& value)
{
    if (value.isEmpty())
        return value;
    return QString::fromStdString(Utils::instance().passphrase_hash(value.toUtf8().toStdString()));
}

bool passphrase_matches(const QString& stored_digest, const QString& offered)
{
    if (stored_digest.isEmpty())
        return false;
    const auto expected = stored_digest.toLatin1();
    const auto actual = interpret_passphrase(offered).toLatin1();
    return expected.size() == actual.size() &&
           CRYPTO_memcmp(expected.constData(), actual.constData(),
                         static_cast<std::size_t>(expected.size())) == 0;
}

namespace
{
// A settings file that does not read would stop every start and every request: it is kept aside,
// and the daemon goes on with the defaults until the user mends or replaces it.
void keep_unreadable_settings_file_aside(const QString& path)
{
    // Settings are never read or written through a link, nor a folder taken for the file.
    if (utils::move_aside_unless_regular_file(platform::Platform::instance().qstring_to_path(path),
                                              "daemon"))
        return;
    const auto settings =
        WrappedQSettingsFactory::instance().make_wrapped(path, QSettings::IniFormat);
    // The file is read at the first access, which sets the status.
    settings->value(QString::fromLatin1(driver_key));
    if (settings->status() != QSettings::FormatError)
        return;
    const auto kept =
        utils::move_corrupt_file_aside(platform::Platform::instance().qstring_to_path(path));
    logging::log_error("daemon",
                       "Cannot read the settings file {}; kept it as {}; the defaults apply",
                       path.toStdString(), kept.string());
}
} // namespace

void register_global_settings_handlers()
{
    keep_unreadable_settings_file_aside(daemon_settings_file_path());
    const auto& platform = platform::Platform::instance();
    // Platform keys go in first: a set keeps the first spec of a key, so they win.
    auto specs = platform.extra_daemon_settings();
    specs.insert(std::make_unique<BasicSettingSpec>(bridged_network_key, ""));
    specs.insert(std::make_unique<BoolSettingSpec>(privileged_mounts_key,
                                                   platform.default_privileged_mounts()));
    specs.insert(std::make_unique<CustomSettingSpec>(driver_key, platform.default_driver(),
                                                     interpret_driver));
    specs.insert(std::make_unique<CustomSettingSpec>(passphrase_key, "", interpret_passphrase));
    specs.insert(std::make_unique<CustomSettingSpec>(mirror_key, "", interpret_mirror));

    Settings::instance().register_handler(
        std::make_unique<PersistentSettingsHandler>(daemon_settings_file_path(), std::move(specs)));
}

QString daemon_settings_file_path()
{
    static const QString path = QStringLiteral("%1/%2").arg(
        platform::Platform::instance().daemon_config_home(), QStringLiteral("kestroviad.conf"));
    return path;
}

namespace
{
SettingsFileWatch* settings_watch = nullptr;
bool restart_requested = false;

void restart_for(const std::vector<std::string>& changed_keys)
{
    if (restart_requested)
        return;
    restart_requested = true;
    const bool one = changed_keys.size() == 1;
    logging::log_info("daemon", "{} {} changed in {}: restarting the daemon to apply {}",
                      one ? "Setting" : "Settings", fmt::join(changed_keys, ", "),
                      daemon_settings_file_path().toStdString(), one ? "it" : "them");
    QCoreApplication::exit(settings_changed_exit_code);
}
} // namespace

void watch_daemon_settings_file()
{
    const auto path = daemon_settings_file_path();
    utils::write_config_file(path);
    // The file holds the passphrase digest: readable by the daemon's account alone. The settings
    // facility keeps a file's mode when it rewrites it.
    const auto& platform = platform::Platform::instance();
    platform.set_permissions(
        platform.qstring_to_path(path),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, false);

    static std::once_flag once;
    std::call_once(
        once,
        [&path]
        {
            // Owned by the application, so that it goes with the event loop it ends.
            settings_watch = new SettingsFileWatch{path, restart_for, QCoreApplication::instance()};
            QObject::connect(settings_watch, &QObject::destroyed, [] { settings_watch = nullptr; });
        });
}

bool restart_if_settings_changed()
{
    if (restart_requested)
        return true;
    if (!settings_watch)
        return false;
    if (const auto changed = settings_watch->changed_keys(); !changed.empty())
        restart_for(changed);
    return restart_requested;
}
} // namespace kestrovia::daemon
