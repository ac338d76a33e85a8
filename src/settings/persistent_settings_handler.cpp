#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/settings/persistent_settings_handler.h>
#include <kestrovia/settings/specs/settings_exception.h>
#include <kestrovia/settings/wrapped_qsettings.h>
#include <kestrovia/utils/file_ops.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <utility>

namespace kestrovia
{
namespace
{
constexpr auto category = "settings";

std::unique_ptr<WrappedQSettings> open_settings(const QString& path)
{
    return WrappedQSettingsFactory::instance().make_wrapped(path, QSettings::IniFormat);
}

// The settings facility reads an unreadable file as an empty one without a word: look at the
// file itself too. A missing file is no error.
bool readable_or_missing(const QString& file_name)
{
    std::fstream stream;
    errno = 0;
    FileOps::instance().open(stream, platform::Platform::instance().qstring_to_path(file_name),
                             std::ios_base::in);
    return stream.is_open() || errno == 0 || errno == ENOENT;
}

// The settings facility writes through a link where the file should be; such a file is
// refused, and the refusal logged, before anything is written.
void refuse_link(const QString& file_name, const std::string& operation)
{
    std::error_code error;
    const auto status = FileOps::instance().symlink_status(
        platform::Platform::instance().qstring_to_path(file_name), error);
    if (error || !std::filesystem::is_symlink(status))
        return;
    logging::log_error(category, "Refusing to write {}: it is a symbolic link",
                       file_name.toStdString());
    throw PersistentSettingsException{operation, "the settings file is a symbolic link"};
}

void check_file(const WrappedQSettings& settings, const std::string& operation)
{
    const auto status = settings.status();
    if (status == QSettings::NoError && readable_or_missing(settings.fileName()))
        return;
    throw PersistentSettingsException{
        operation, status == QSettings::FormatError
                       ? "format error"
                       : "access error (consider running with an administrative role)"};
}
} // namespace

PersistentSettingsHandler::PersistentSettingsHandler(QString file_path, SettingSpec::Set spec_set)
    : file_path{std::move(file_path)}
{
    while (!spec_set.empty())
    {
        auto spec = std::move(spec_set.extract(spec_set.begin()).value());
        auto key = spec->key();
        specs.try_emplace(std::move(key), std::move(spec));
    }
}

std::set<QString> PersistentSettingsHandler::keys() const
{
    std::set<QString> result;
    for (const auto& entry : specs)
        result.insert(entry.first);
    return result;
}

const SettingSpec& PersistentSettingsHandler::spec_for(const QString& key) const
{
    const auto found = specs.find(key);
    if (found == specs.end())
        throw UnrecognizedSettingException{key.toStdString()};
    return *found->second;
}

QString PersistentSettingsHandler::get(const QString& key) const
{
    const auto& spec = spec_for(key);
    auto settings = open_settings(file_path);

    std::lock_guard lock{mutex};
    auto result = settings->value(key, spec.default_value()).toString();
    check_file(*settings, "read");
    try
    {
        // Only a validity test: the stored text is returned as stored.
        spec.accept(result);
    }
    catch (const InvalidSettingException& e)
    {
        logging::log_warning(category, "{}. Resetting '{}'.", e.what(), key.toStdString());
        refuse_link(file_path, "reset");
        settings->remove(key);
        settings->sync();
        check_file(*settings, "reset");
        result = spec.default_value();
    }
    return result;
}

void PersistentSettingsHandler::set(const QString& key, const QString& value)
{
    const auto& spec = spec_for(key);
    const auto to_store = spec.accept(value);
    auto settings = open_settings(file_path);

    std::lock_guard lock{mutex};
    refuse_link(file_path, "read/write");
    settings->setValue(key, to_store);
    settings->sync();
    check_file(*settings, "read/write");
}
} // namespace kestrovia
