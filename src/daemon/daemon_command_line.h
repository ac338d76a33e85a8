// The daemon's command line: the options "logger", "verbosity" and "address" turned into the
// configuration builder that the run starts from.
#pragma once

#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/logging/level.h>

#include <QCoreApplication>
#include <QString>
#include <QStringList>

namespace kestrovia
{
// The builder filled from the application's command line; help, version and parse errors end
// the process as Qt's parser does. Throws std::runtime_error for a logger or level it does not
// know.
DaemonConfigBuilder parse_daemon_arguments(const QCoreApplication& app);
// The same over the arguments given (the program's path first).
DaemonConfigBuilder parse_daemon_arguments(const QStringList& arguments);

// "error", "warning", "info", "debug" or "trace", exactly; throws std::runtime_error otherwise.
logging::Level parse_verbosity_level(const QString& value);
} // namespace kestrovia
