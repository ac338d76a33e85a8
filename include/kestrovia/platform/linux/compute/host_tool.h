// A run of one of the host programs that the compute service drives (qemu-img, qemu-nbd, the
// emulator's start-up, ip, dnsmasq): an argument vector, never a shell, waited for with a
// time-out, with what it printed kept for the caller.
#pragma once

#include <kestrovia/process/process_spec.h>

#include <QString>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovia::hyperv
{
class HostToolSpec : public ProcessSpec
{
public:
    // `working_directory` may be null: the daemon's own.
    HostToolSpec(QString program, QStringList arguments, QString working_directory = {});

    QString program() const override;
    QStringList arguments() const override;
    QString working_directory() const override;
    // The caller reports the error output when the run fails; a run that succeeds may still
    // print warnings, which go to the debug log.
    logging::Level error_log_level() const override;
    QString apparmor_profile() const override;

private:
    const QString tool;
    const QStringList args;
    const QString directory;
};

struct HostToolResult
{
    bool started{false};
    bool timed_out{false};
    std::optional<int> exit_code{};
    std::string output{};
    std::string errors{};

    bool succeeded() const noexcept { return started && !timed_out && exit_code == 0; }
    // What went wrong, for logs and error records: the error output, else the outcome.
    std::string failure() const;
};

// Starts the program from the spec and waits for its end; a run that outlasts `timeout` is
// killed. The spec's program is looked up on PATH when it has no "/".
HostToolResult run_host_tool(std::unique_ptr<ProcessSpec> spec, std::chrono::milliseconds timeout);

// The full path of a program on PATH, or an empty path.
std::filesystem::path find_program(std::string_view name);
} // namespace kestrovia::hyperv
