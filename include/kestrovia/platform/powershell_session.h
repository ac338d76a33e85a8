// A persistent command interpreter fed one command line at a time, with success read back from
// a status line that it prints after each command. On this platform the interpreter is the POSIX
// shell; callers send shell command lines, quoting their values with utils::shell_escape.
#pragma once

#include <kestrovia/process/process.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <string>

namespace kestrovia
{
class PowerShellSession : public DisabledCopyMove
{
public:
    // The program and the arguments that make it read commands from its standard input.
    static const QString program;
    static const QStringList persistent_arguments;
    // The fixed start of every status line; each run adds a random part that no output can guess.
    static const QString status_marker;

    static constexpr std::chrono::milliseconds default_run_deadline{std::chrono::hours{1}};
    static constexpr std::chrono::milliseconds default_exec_deadline{std::chrono::seconds{60}};

    // Starts the interpreter. Never fails: an interpreter that did not start makes later runs
    // take the one-shot path. `name` is the log category of everything the session logs.
    explicit PowerShellSession(const std::string& name,
                               std::chrono::milliseconds run_deadline = default_run_deadline);
    ~PowerShellSession();

    // Runs `arguments` joined by single spaces as one command line and answers whether it
    // succeeded. Its standard output (trimmed) and standard error go to the places given. A
    // command that has not finished by the session's deadline is ended together with the
    // interpreter, and the run fails. Each text of `secrets` is hidden in every log line.
    // Called from a thread other than the session's, or once the interpreter has stopped, the
    // command runs in a one-shot interpreter instead.
    bool run(const QStringList& arguments, QString* output = nullptr,
             QString* error_output = nullptr, bool whisper = false,
             const QStringList& secrets = {});

    // run() without output places; throws std::runtime_error with `message` on failure.
    bool run_or_throw(const QStringList& arguments, const std::string& message,
                      const QStringList& secrets = {});

    // Runs one command line in an interpreter of its own, to completion or to the deadline.
    static bool exec(const QStringList& arguments, const std::string& name,
                     QString* output = nullptr, QString* error_output = nullptr,
                     const QStringList& secrets = {},
                     std::chrono::milliseconds deadline = default_exec_deadline);

private:
    bool write(const QByteArray& data, const QStringList& secrets);
    void discard_stale_output();
    void end_interpreter();

    std::string name;
    std::unique_ptr<Process> process;
    std::chrono::milliseconds run_deadline;
    QStringList previous_secrets; // what the last run's leftovers may still show
};
} // namespace kestrovia
