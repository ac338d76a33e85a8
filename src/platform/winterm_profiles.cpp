/*
 * Keeps one profile in Windows Terminal's settings in step with a client setting, and defines that
 * setting. The steps are separate calls: locate the file, read it, let update_winterm_profiles
 * return a changed copy, then write that. Trouble with reading or understanding the settings
 * raises ModerateWintermSyncException, trouble with writing them GreaterWintermSyncException. The
 * last two functions check the setting's value and register it with the client.
 */
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/winterm_profiles.h>
#include <kestrovia/settings/specs/custom_setting_spec.h>
#include <kestrovia/settings/specs/settings_exception.h>
#include <kestrovia/utils/standard_paths.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryFile>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kestrovia::platform
{
namespace
{
constexpr auto colour = "#FDFDFD";

// Returns a reference into the document, so changes made through it change the document itself.
Json::Value& find_profiles_list(const std::string& path, Json::Value& document)
{
    if (!document.isObject() || !document.isMember("profiles"))
        throw ModerateWintermSyncException{"Could not find profiles in Windows Terminal's settings",
                                           path, "No \"profiles\" node under JSON root"};

    auto& profiles = document["profiles"];
    // The profiles may stand directly in an array under "profiles" or in its "list" member. Any
    // other shape is returned as it is, for update_winterm_profiles to judge. The type is tested
    // before isMember, which jsoncpp rejects on values other than objects and null.
    if (profiles.isArray() || !profiles.isObject() || !profiles.isMember("list"))
        return profiles;
    return profiles["list"];
}

Json::Value make_primary_profile()
{
    const auto icon = QDir{QCoreApplication::applicationDirPath()}
                          .filePath(QStringLiteral("kestrovia_wt.ico"))
                          .toStdString();

    Json::Value profile{Json::objectValue};
    // Later runs recognise the profile by this guid. With a different one they would miss the
    // existing entry and append a second.
    profile["guid"] = winterm_profile_guid;
    profile["name"] = "Kestrovia";
    profile["commandline"] = "kestrovia shell";
    profile["background"] = "#350425";
    profile["cursorShape"] = "filledBox";
    profile["fontFace"] = "Orlena Mono";
    profile["historySize"] = 50000;
    profile["icon"] = icon;
    return profile;
}

void apply_profile_colours(Json::Value& profile)
{
    // A profile whose cursor colour the user chose keeps all its colours. (Looked up through a
    // const view, which adds no member.)
    const auto& view = profile;
    if (!view["cursorColor"].isNull())
        return;

    profile["cursorColor"] = colour;
    // Set after the value, because assigning to a Json::Value replaces its comments too. jsoncpp
    // requires the text to begin with a slash.
    profile["cursorColor"].setComment(std::string{"// work around white showing as pale-green"},
                                      Json::commentAfterOnSameLine);
    // A foreground the user chose is kept; only a missing or null one is matched to the cursor.
    if (view["foreground"].isNull())
    {
        profile["foreground"] = colour;
        profile["foreground"].setComment(std::string{"// match cursor"},
                                         Json::commentAfterOnSameLine);
    }
}

std::string create_winterm_temp_file(const std::string& path)
{
    // Placed beside the target, so the later rename stays within one file system.
    const auto pattern = QString::fromStdString(path) + QStringLiteral(".XXXXXX");
    QTemporaryFile file{pattern};
    // The file may be made without a name at first: asking for its name gives it one.
    if (!file.open() || !QFile::exists(file.fileName()))
        throw GreaterWintermSyncException{
            "Could not create temporary configuration file for Windows Terminal",
            pattern.toStdString()};

    // The file has to outlive this object. From here on the caller is responsible for removing it.
    file.setAutoRemove(false);
    const auto name = file.fileName().toStdString();
    file.close();
    return name;
}

void write_json_file(const std::string& name, const Json::Value& document)
{
    std::ofstream stream{name, std::ios::binary | std::ios::trunc};
    Json::StreamWriterBuilder builder;
    const std::unique_ptr<Json::StreamWriter> writer{builder.newStreamWriter()};
    if (stream)
        writer->write(document, &stream);
    // Flushed before the test, so that errors held back by buffering are seen. The stream closes
    // on return, ahead of the rename in write_winterm_settings.
    stream.flush();
    if (!stream)
        throw GreaterWintermSyncException{"Could not write Windows Terminal's configuration", name};
}

// Removes the temporary file unless the step it guards completes.
class TemporaryFileGuard
{
public:
    explicit TemporaryFileGuard(std::string name) : name{std::move(name)} {}
    // Uses the error_code overload because the destructor may run while another exception unwinds,
    // when a second one would end the program.
    ~TemporaryFileGuard()
    {
        if (armed)
        {
            std::error_code ignored;
            std::filesystem::remove(name, ignored);
        }
    }
    // A copy would delete the file while the other guard still counted on it.
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;

    void disarm() { armed = false; }

private:
    std::string name;
    bool armed{true};
};
} // namespace

QString locate_winterm_settings()
{
    return StandardPaths::instance().locate(QStandardPaths::GenericConfigLocation,
                                            QString::fromLatin1(winterm_settings_file));
}

Json::Value read_winterm_settings(const std::string& path)
{
    std::ifstream stream{path, std::ios::binary};
    if (!stream)
        throw ModerateWintermSyncException{"Could not read Windows Terminal's configuration", path};

    // The defaults accept comments and collect them, so those in the user's file can be written
    // out again.
    Json::CharReaderBuilder builder;
    Json::Value document;
    std::string errors;
    if (!Json::parseFromStream(builder, stream, &document, &errors))
        throw ModerateWintermSyncException{"Could not parse Windows Terminal's configuration", path,
                                           errors};
    return document;
}

Json::Value update_winterm_profiles(const std::string& path, const Json::Value& current,
                                    const std::string& setting)
{
    // Works on a copy; the caller's document stays as it was, even if this throws.
    auto document = current;
    auto& list = find_profiles_list(path, document);
    const bool none = setting == winterm_profiles_none;

    Json::Value* profile = nullptr;
    if (list.isArray() || list.isObject())
        for (auto& element : list)
            // Read through a const view: looking a member up must not add it.
            if (const auto& view = element;
                view.isObject() && view["guid"] == Json::Value{winterm_profile_guid})
            {
                profile = &element;
                break;
            }

    // A missing profile is added unless the setting is none, as there is nothing to hide then. An
    // existing one gets "hidden" set to true for none; otherwise "hidden" is set to false only if
    // the member is already there.
    if (!profile)
    {
        if (none)
            return document;
        // A null list is let through, since append turns it into an array.
        if (!list.isArray() && !list.isNull())
            throw ModerateWintermSyncException{
                "Could not find profiles in Windows Terminal's settings", path,
                "No list of profiles under \"profiles\""};
        profile = &list.append(make_primary_profile());
    }
    else if (profile->isMember("hidden") || none)
    {
        (*profile)["hidden"] = none;
    }

    apply_profile_colours(*profile);
    return document;
}

void write_winterm_settings(const std::string& path, const Json::Value& document)
{
    const auto temp = create_winterm_temp_file(path);
    // In place before the write, so a failed write or rename takes the temporary file with it.
    TemporaryFileGuard guard{temp};
    write_json_file(temp, document);

    std::error_code error;
    // Replaces the settings in one step once the new content is complete, so a failure up to here
    // leaves the old file in place.
    std::filesystem::rename(temp, path, error);
    if (error)
        throw GreaterWintermSyncException{"Could not update Windows Terminal's configuration", path,
                                          error.message()};
    guard.disarm();
}

QString interpret_setting(const QString& key, const QString& value)
{
    if (key != QString::fromLatin1(winterm_profiles_key))
        throw InvalidSettingException{key.toStdString(), value.toStdString(),
                                      "Setting unavailable on Windows"};

    static const QStringList accepted{QString::fromLatin1(winterm_profiles_none),
                                      QString::fromLatin1(winterm_profiles_primary)};
    // Case is ignored in the input but not in the comparison, so the accepted names must be lower
    // case themselves. The lowered form is what gets returned.
    const auto lowered = value.toLower();
    if (accepted.contains(lowered))
        return lowered;

    static const auto reason = QStringLiteral("Unknown value. Try one of these: %1.")
                                   .arg(accepted.join(QStringLiteral(", ")));
    throw InvalidSettingException{key.toStdString(), value.toStdString(), reason.toStdString()};
}

SettingSpec::Set Platform::extra_client_settings() const
{
    SettingSpec::Set specs;
    specs.insert(std::make_unique<CustomSettingSpec>(
        QString::fromLatin1(winterm_profiles_key), QString::fromLatin1(winterm_profiles_primary),
        [](const QString& value)
        { return interpret_setting(QString::fromLatin1(winterm_profiles_key), value); }));
    return specs;
}
} // namespace kestrovia::platform
