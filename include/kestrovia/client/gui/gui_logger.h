// The GUI's one log: every event, at every level, to standard output and to
// "kestrovia_gui.log" in the per-user application folder, in one line format. Errors carry a
// short stack of the program's own frames.
#pragma once

#include <QDateTime>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrovia::gui
{
enum class LogLevel
{
    debug,
    info,
    warning,
    error
};

struct LogEvent
{
    LogLevel level;
    std::string message;
    std::optional<std::string> error;
    std::optional<std::string> stack_trace;
    QDateTime time = QDateTime::currentDateTime();
};

class KvPrettyPrinter
{
public:
    explicit KvPrettyPrinter(std::vector<std::string> exclude_paths = default_exclude_paths(),
                             int method_count = 8);

    // The first line, then the error's text and the stack, each continued with a tab.
    std::vector<std::string> log(const LogEvent& event) const;
    // The program's own frames of `trace`, at most `limit`, numbered from #0; none when no frame
    // remains.
    std::optional<std::string> format_stack_trace(const std::string& trace, int limit) const;

    // Frames of the system's libraries (the C and C++ runtimes, the toolkit).
    static std::vector<std::string> default_exclude_paths();

private:
    bool excluded(const std::string& frame) const;

    std::vector<std::string> exclude_paths;
    int method_count;
};

// Where the lines of an event go.
class LogOutput
{
public:
    virtual ~LogOutput() = default;
    virtual void output(const std::vector<std::string>& lines) = 0;
};

class ConsoleOutput final : public LogOutput
{
public:
    void output(const std::vector<std::string>& lines) override;
};

// Appends to the file (UTF-8), never truncating it; a failed write is not retried.
class FileOutput final : public LogOutput
{
public:
    explicit FileOutput(const QString& path);
    ~FileOutput() override;
    void output(const std::vector<std::string>& lines) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

class Logger
{
public:
    Logger(KvPrettyPrinter printer, std::vector<std::unique_ptr<LogOutput>> outputs);

    void debug(const std::string& message, std::optional<std::string> error = std::nullopt,
               std::optional<std::string> stack_trace = std::nullopt);
    void info(const std::string& message, std::optional<std::string> error = std::nullopt,
              std::optional<std::string> stack_trace = std::nullopt);
    void warning(const std::string& message, std::optional<std::string> error = std::nullopt,
                 std::optional<std::string> stack_trace = std::nullopt);
    void error(const std::string& message, std::optional<std::string> error = std::nullopt,
               std::optional<std::string> stack_trace = std::nullopt);
    void log(LogEvent event);

private:
    KvPrettyPrinter printer;
    std::vector<std::unique_ptr<LogOutput>> outputs;
    std::mutex mutex;
};

// The stack of the calling thread, one frame a line, as the runtime describes it.
std::string current_stack_trace();

// The application folder of the user, or a std::runtime_error when there is none.
QString application_support_folder();

// Creates the process's logger over the console and "<folder>/kestrovia_gui.log", routes the
// foundation's log (and with it the toolkit's messages) into it, and installs the hooks that log
// errors nothing else caught. Throws when the folder cannot be found, or when called twice.
void setup_logger();
// The same over a folder of the caller's choosing (tests).
void setup_logger(const QString& folder);

// The process's logger; throws std::logic_error before setup_logger.
Logger& logger();

// Drops the process's logger (tests only).
void reset_logger_for_tests();

// Logs an error that no code handled, at error level, and carries on.
void report_unhandled_error(const std::string& error, const std::string& stack_trace = {});
} // namespace kestrovia::gui
