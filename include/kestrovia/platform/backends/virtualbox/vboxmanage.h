// How the VirtualBox backend reaches VirtualBox: its command-line tool "VBoxManage", looked up in
// the daemon's PATH and run as a child process with an argument list (never through a shell), by
// way of the ProcessFactory.
#pragma once

#include <kestrovia/logging/level.h>
#include <kestrovia/process/process.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovia::virtualbox
{
inline constexpr auto vboxmanage_name = "VBoxManage";
// Where VirtualBox installs its tools unless told otherwise; the backend selection adds it at the
// end of the daemon's PATH.
inline constexpr auto default_installation_folder = "/usr/lib/virtualbox";
// Every run of the tool may take this long, unless a caller says otherwise.
inline constexpr int default_timeout_ms = 30000;

// The absolute path of the tool in the daemon's PATH, searching only its absolute entries (a
// relative one would make the tool depend on the working folder); none when it is not there. Each
// path newly found is logged once.
std::optional<QString> find_vboxmanage();
// Why a run cannot start on a host without the tool: "VBoxManage is not in the daemon's PATH
// (<PATH>)".
std::string missing_tool_reason();

// A path as the tool is given it: with forward slashes, which a path of this host has already; a
// backslash is part of a file name here, so the text is passed as it is.
QString path_argument(const std::filesystem::path& path);

struct ToolRun
{
    ProcessState state;
    QByteArray output;
    // The detail of a run that did not end well: the process error, else the exit code.
    QString error_text;
};

// One run, waited for up to the time-out; a run still going then is killed with its process
// group. With `merge_errors` the tool's standard error is part of `output`. Without the tool in
// the PATH nothing starts: the run fails to start, with missing_tool_reason() as its error text.
ToolRun run_vboxmanage(const QStringList& arguments, int timeout_ms = default_timeout_ms,
                       bool merge_errors = false);

// Throws std::runtime_error with `error_format` filled with the tool's output (standard error
// included), or with the process error text when there was none, unless the tool finished in
// time with exit code 0.
void run_or_throw(const QStringList& arguments, std::string_view error_format,
                  const std::string& category, int timeout_ms = default_timeout_ms);
// The same run; a failure is logged at `level` under `category` and answers false.
bool run_for_status(const QStringList& arguments, std::string_view error_format,
                    const std::string& category, logging::Level level,
                    int timeout_ms = default_timeout_ms);
// The tool's standard output without surrounding white space, whatever the outcome.
std::string run_for_output(const QStringList& arguments, int timeout_ms = default_timeout_ms);
} // namespace kestrovia::virtualbox
