#include <kestrovia/client/gui/platform/kv_platform.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <stdexcept>

namespace kestrovia::gui
{
const KvPlatform& KvPlatform::instance()
{
    static const LinuxPlatform platform;
    return platform;
}

QString LinuxPlatform::ffi_library_name() const
{
    return QStringLiteral("libclientbridge.so");
}

QString LinuxPlatform::tray_icon_file_name() const
{
    return QStringLiteral("icon.ico");
}

QString LinuxPlatform::home_directory() const
{
    return qEnvironmentVariable("HOME");
}

std::unique_ptr<Autostart> LinuxPlatform::autostart() const
{
    const QDir folder{QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                      QStringLiteral("/autostart")};
    return std::make_unique<DesktopEntryAutostart>(
        folder.filePath(QStringLiteral("kestrovia_gui.desktop")),
        QCoreApplication::applicationFilePath());
}

QString LinuxPlatform::alt_key_label() const
{
    return QStringLiteral("Alt");
}

QString LinuxPlatform::meta_key_label() const
{
    return QStringLiteral("Super");
}

std::vector<std::pair<QString, QString>> LinuxPlatform::drivers() const
{
    return {{QStringLiteral("hyperv"), QStringLiteral("Hyper-V")},
            {QStringLiteral("virtualbox"), QStringLiteral("VirtualBox")},
            {QStringLiteral("hcs"), QStringLiteral("Host Compute System (HCS)")}};
}

DesktopEntryAutostart::DesktopEntryAutostart(QString entry_path, QString executable)
    : entry_path{std::move(entry_path)}, executable{std::move(executable)}
{
}

bool DesktopEntryAutostart::enabled() const
{
    return QFileInfo::exists(entry_path);
}

void DesktopEntryAutostart::set(bool enable)
{
    if (!enable)
    {
        if (QFileInfo::exists(entry_path) && !QFile::remove(entry_path))
            throw std::runtime_error{"cannot remove " + entry_path.toStdString()};
        return;
    }

    if (!QDir{}.mkpath(QFileInfo{entry_path}.absolutePath()))
        throw std::runtime_error{"cannot create the folder of " + entry_path.toStdString()};
    QSaveFile file{entry_path};
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error{"cannot write " + entry_path.toStdString() + ": " +
                                 file.errorString().toStdString()};
    // The desktop-entry format quotes arguments with double quotes and escapes \ " ` $ inside.
    QString quoted = executable;
    for (const auto& c :
         {QStringLiteral("\\"), QStringLiteral("\""), QStringLiteral("`"), QStringLiteral("$")})
        quoted.replace(c, QStringLiteral("\\") + c);
    const auto entry = QStringLiteral("[Desktop Entry]\nType=Application\nName=Kestrovia\n"
                                      "Exec=\"%1\"\nX-GNOME-Autostart-enabled=true\n")
                           .arg(quoted);
    file.write(entry.toUtf8());
    if (!file.commit())
        throw std::runtime_error{"cannot write " + entry_path.toStdString() + ": " +
                                 file.errorString().toStdString()};
}
} // namespace kestrovia::gui
