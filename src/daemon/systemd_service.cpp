#include "systemd_service.h"

#include <kestrovia/daemon/daemon_settings.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>

#include <QSaveFile>
#include <QtGlobal>
#include <fmt/format.h>

#include <stdexcept>
#include <system_error>
#include <systemd/sd-daemon.h>

namespace fs = std::filesystem;

namespace kestrovia::daemon
{
namespace
{
constexpr auto category = "service";
constexpr auto system_unit_directory = "/etc/systemd/system";
constexpr auto wanted_by = "multi-user.target";
constexpr int reload_timeout_ms = 30000;

void refuse_line_breaks(const std::string& text)
{
    if (text.find_first_of("\n\r") != std::string::npos)
        throw std::invalid_argument{fmt::format("A service unit cannot hold '{}'", text)};
}

// A value in a unit: quoted, with what quoting does not protect ("%" specifiers, backslashes and
// quotes) escaped. No "$" reaches a command line, where it would name a variable (see
// unit_program); in an assignment it is a plain character.
std::string unit_quoted(const std::string& text)
{
    refuse_line_breaks(text);
    std::string quoted{"\""};
    for (const char c : text)
    {
        switch (c)
        {
        case '%':
            quoted += "%%";
            break;
        case '\\':
        case '"':
            quoted += '\\';
            quoted += c;
            break;
        default:
            quoted += c;
        }
    }
    return quoted + '"';
}

// The program a unit runs: the service manager takes no escapes in its name, and refuses quotes,
// backslashes and "$" there.
std::string unit_program(const std::string& program)
{
    refuse_line_breaks(program);
    if (program.find_first_of("\"'\\$") != std::string::npos)
        throw std::invalid_argument{fmt::format("A service unit cannot run '{}'", program)};
    return unit_quoted(program);
}

void write_file(const fs::path& path, const std::string& content)
{
    QSaveFile file{QString::fromStdString(path.string())};
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(content.data(), static_cast<qint64>(content.size())) !=
            static_cast<qint64>(content.size()) ||
        !file.commit())
        throw std::runtime_error{
            fmt::format("Cannot write '{}': {}", path.string(), file.errorString().toStdString())};
    // Read by the service manager and by anyone who inspects the service; it holds no secret.
    platform::Platform::instance().set_permissions(
        path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
}

void enable_unit(const fs::path& unit_directory, const fs::path& unit)
{
    const auto wants = unit_directory / (std::string{wanted_by} + ".wants");
    std::error_code error;
    fs::create_directories(wants, error);
    if (error)
        throw std::runtime_error{
            fmt::format("Cannot create '{}': {}", wants.string(), error.message())};

    const auto link = wants / service_unit_name;
    fs::remove(link, error);
    fs::create_symlink(unit, link, error);
    if (error)
        throw std::runtime_error{
            fmt::format("Cannot enable '{}': {}", unit.string(), error.message())};
}
} // namespace

fs::path systemd_unit_directory()
{
    const auto overridden = qEnvironmentVariable("KESTROVIA_SYSTEMD_UNIT_DIR");
    return overridden.isEmpty() ? fs::path{system_unit_directory}
                                : fs::path{overridden.toStdString()};
}

std::string systemd_unit_text(const std::string& program, const QString& storage_root)
{
    const auto environment =
        storage_root.isEmpty()
            ? std::string{}
            : fmt::format("Environment={}\n",
                          unit_quoted("KESTROVIA_STORAGE=" + storage_root.toStdString()));

    return fmt::format(R"([Unit]
Description=kestrovia service daemon
Wants=network-online.target
After=network-online.target

[Service]
Type=notify
NotifyAccess=main
ExecStart={} /svc
{}Restart=on-failure
RestartForceExitStatus={}
# The instances run in processes of their own that outlive the daemon, as they outlive a restart.
KillMode=process

[Install]
WantedBy={}
)",
                       unit_program(program), environment, settings_changed_exit_code, wanted_by);
}

void install_systemd_unit(const fs::path& unit_directory, const std::string& program,
                          const QString& storage_root)
{
    const auto unit = unit_directory / service_unit_name;
    write_file(unit, systemd_unit_text(program, storage_root));
    enable_unit(unit_directory, unit);
    logging::log_info(category, "Installed and enabled {}", unit.string());

    // A service manager that runs now reads the new unit at once; one in a test's folder, or
    // none at all, has nothing to reload.
    if (unit_directory == fs::path{system_unit_directory} && ::sd_booted() > 0 &&
        !Utils::instance().run_cmd_for_status(QStringLiteral("systemctl"),
                                              {QStringLiteral("daemon-reload")}, reload_timeout_ms))
        logging::log_warning(category, "Could not reload the service manager's units");
}

bool started_by_service_manager()
{
    return !qEnvironmentVariableIsEmpty("NOTIFY_SOCKET");
}

void notify_service_manager(const char* state)
{
    if (const int result = ::sd_notify(0, state); result < 0)
        logging::log_warning(category, "Could not tell the service manager '{}': {}", state,
                             std::system_category().message(-result));
}
} // namespace kestrovia::daemon
