// The daemon as a systemd service: the unit that "/install" writes and enables, and the reports
// to the service manager while the daemon runs under it ("/svc").
#pragma once

#include <QString>

#include <filesystem>
#include <string>

namespace kestrovia::daemon
{
inline constexpr auto service_unit_name = "kestrovia.service";

// Where "/install" puts the unit: KESTROVIA_SYSTEMD_UNIT_DIR when set (a test's folder), else
// /etc/systemd/system.
std::filesystem::path systemd_unit_directory();

// The unit that runs `program` (an absolute path) with "/svc" as a notifying service, restarted
// when it ends with the settings-changed code, leaving the instances' processes alive when it
// stops. A storage root that is not empty is passed on in the service's environment. Throws
// std::invalid_argument for a path or root that a unit cannot hold (a line break; in the
// program's path also a quote, a backslash or "$").
std::string systemd_unit_text(const std::string& program, const QString& storage_root);

// Writes the unit into `unit_directory` (replacing an older one) and enables it for the
// multi-user target, as `systemctl enable` would; a running service manager reloads its units
// when the directory is the system's. Throws std::runtime_error when a file cannot be written.
void install_systemd_unit(const std::filesystem::path& unit_directory, const std::string& program,
                          const QString& storage_root);

// Whether the program was started by the service manager as a notifying service.
bool started_by_service_manager();
// Tells the service manager about the service's state ("READY=1", "STOPPING=1"); nothing when
// the program does not run under it.
void notify_service_manager(const char* state);
} // namespace kestrovia::daemon
