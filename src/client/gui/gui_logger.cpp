/*
 * Formats log events and writes them to the console and to a file. Logger turns an event into text
 * with its KvPrettyPrinter and passes the lines to each output under a lock. One process-wide
 * instance is created by setup_logger, which also installs ForwardingLogger so that messages of
 * the logging library end up in the same places. Stack traces are taken as text, stripped of
 * runtime and logging frames and numbered anew. Calling logger() before the setup throws.
 */
#include <kestrovia/client/gui/gui_logger.h>
#include <kestrovia/logging/log.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace kestrovia::gui
{
namespace
{
const char* level_name(LogLevel level)
{
    switch (level)
    {
    case LogLevel::debug:
        return "DEBUG";
    case LogLevel::info:
        return "INFO";
    case LogLevel::warning:
        return "WARNING";
    case LogLevel::error:
        return "ERROR";
    }
    // Reached only by a value outside the enumerators above.
    return "UNKNOWN";
}

// Every line break of `text` followed by a tab, and a tab in front.
std::string indented(const std::string& text)
{
    // "a\nb" becomes a tab and a, then a tab and b. Text that ends in a line break gets a last
    // line holding only a tab.
    std::string result = "\t";
    for (const auto c : text)
    {
        result += c;
        if (c == '\n')
            result += '\t';
    }
    return result;
}

// A line break at the end adds no empty line, but empty lines in between are kept;
// format_stack_trace skips those itself.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream{text};
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// The frames of the logging code itself: they say where the log call was made, not why.
bool is_logging_frame(const std::string& frame)
{
    // Matched as plain substrings of demangled names. Renaming one of these classes or functions
    // needs the same change here, or its frames show up in the traces.
    static const std::vector<std::string> markers{
        "kestrovia::gui::Logger::",          "kestrovia::gui::current_stack_trace",
        "kestrovia::gui::KvPrettyPrinter::", "kestrovia::gui::report_unhandled_error",
        "kestrovia::gui::ForwardingLogger",  "kestrovia::logging::log("};
    for (const auto& marker : markers)
        if (frame.find(marker) != std::string::npos)
            return true;
    return false;
}

// The location of a frame: in parentheses after a leading number mark ("#3  name (location)"),
// otherwise the frame's first word (as the C runtime writes frames: "location(name+off) [addr]").
std::string location_of(const std::string& frame)
{
    // The first part is greedy, so the last opening parenthesis counts: "#3  run(int) (main.cpp)"
    // gives "main.cpp" and not "int".
    static const std::regex numbered{R"(^#\d+\s+.*\((.*)\)\s*$)"};
    std::smatch match;
    if (std::regex_match(frame, match, numbered))
        return match[1].str();
    const auto end = frame.find_first_of("( ");
    return frame.substr(0, end);
}

std::string demangled_frame(const char* raw)
{
    std::string frame{raw};
    const auto open = frame.find('(');
    const auto plus = frame.find('+', open == std::string::npos ? 0 : open);
    // Without a name between the parenthesis and the plus sign there is nothing to demangle:
    // "app(+0x1a) [0x55]" stays as it is.
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1)
        return frame;
    // From "app(_Z3foov+0x1a) [0x55]" this takes "_Z3foov", and the result reads "app(foo()+0x1a)
    // [0x55]".
    const auto mangled = frame.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name{
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free};
    // C names such as main are not mangled and fail here, which leaves the frame unchanged.
    if (status != 0 || !name)
        return frame;
    return frame.substr(0, open + 1) + name.get() + frame.substr(plus);
}

class ForwardingLogger final : public logging::Logger
{
public:
    ForwardingLogger() : logging::Logger{logging::Level::trace} {}

    void log(logging::Level level, logging::CString category,
             logging::CString message) const override
    {
        auto text = std::string{"["} + std::string{category} + "] " + std::string{message};
        switch (level)
        {
        case logging::Level::error:
            gui::logger().error(text);
            return;
        case logging::Level::warning:
            gui::logger().warning(text);
            return;
        case logging::Level::info:
            gui::logger().info(text);
            return;
        case logging::Level::debug:
        case logging::Level::trace:
            gui::logger().debug(text);
            return;
        }
    }
};

// Returned by reference to the pointer, so that setup and reset can replace the instance and
// others can test whether it exists.
std::unique_ptr<Logger>& the_logger()
{
    static std::unique_ptr<Logger> instance;
    return instance;
}
} // namespace

KvPrettyPrinter::KvPrettyPrinter(std::vector<std::string> exclude_paths, int method_count)
    : exclude_paths{std::move(exclude_paths)}, method_count{method_count}
{
}

std::vector<std::string> KvPrettyPrinter::default_exclude_paths()
{
    return {"/lib/", "/usr/lib/", "/lib64/", "/usr/lib64/", "linux-vdso"};
}

bool KvPrettyPrinter::excluded(const std::string& frame) const
{
    if (is_logging_frame(frame))
        return true;
    const auto location = location_of(frame);
    for (const auto& prefix : exclude_paths)
        if (location.starts_with(prefix))
            return true;
    // The C and C++ runtimes wherever they are installed.
    for (const auto* core : {"libc.so", "libstdc++.so", "ld-linux", "libgcc_s.so"})
        if (location.find(core) != std::string::npos)
            return true;
    return false;
}

// Returns nothing when no frame is left. A negative limit never equals the count and so keeps all
// frames, while 0 keeps none.
std::optional<std::string> KvPrettyPrinter::format_stack_trace(const std::string& trace,
                                                               int limit) const
{
    static const std::regex number_mark{R"(^#\d+\s*)"};
    std::vector<std::string> kept;
    for (const auto& line : lines_of(trace))
    {
        if (line.find_first_not_of(" \t\r") == std::string::npos || excluded(line))
            continue;
        // Checked after the filter, so the limit counts the frames shown and not those skipped.
        if (static_cast<int>(kept.size()) == limit)
            break;
        // The old number goes only now, because location_of needs it to recognise the format. If
        // frame #0 was excluded, "#1  main" is printed as frame 0.
        kept.push_back(
            std::regex_replace(line, number_mark, "", std::regex_constants::format_first_only));
    }
    if (kept.empty())
        return std::nullopt;

    std::string result;
    for (std::size_t i = 0; i < kept.size(); ++i)
    {
        if (i)
            result += '\n';
        result += "#" + std::to_string(i) + "   " + kept[i];
    }
    return result;
}

std::vector<std::string> KvPrettyPrinter::log(const LogEvent& event) const
{
    // Only events with an error get a trace; a stack given without an error is not written.
    std::optional<std::string> stack;
    if (event.error)
        stack = format_stack_trace(event.stack_trace ? *event.stack_trace : current_stack_trace(),
                                   method_count);

    std::vector<std::string> lines{
        event.time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toStdString() + " " +
        level_name(event.level) + " " + event.message};
    if (event.error)
        lines.push_back(indented(*event.error));
    if (stack)
        lines.push_back(indented(*stack));
    return lines;
}

void ConsoleOutput::output(const std::vector<std::string>& lines)
{
    for (const auto& line : lines)
    {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
}

struct FileOutput::Impl
{
    QFile file;
};

FileOutput::FileOutput(const QString& path) : impl{std::make_unique<Impl>()}
{
    impl->file.setFileName(path);
    // A file that cannot be opened is reported once on stderr, and output then does nothing, so
    // the console log keeps working.
    if (!impl->file.open(QIODevice::WriteOnly | QIODevice::Append))
        std::fprintf(stderr, "cannot open the log file %s: %s\n", qPrintable(path),
                     qPrintable(impl->file.errorString()));
}

// Defined here, where Impl is complete, as the unique_ptr needs that to delete it.
FileOutput::~FileOutput() = default;

void FileOutput::output(const std::vector<std::string>& lines)
{
    if (!impl->file.isOpen())
        return;
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        if (i)
            text += '\n';
        text += lines[i];
    }
    text += '\n';
    // The whole event goes out in one write and is flushed, so it has left the program's buffers
    // even if a crash follows.
    impl->file.write(text.data(), static_cast<qint64>(text.size()));
    impl->file.flush();
}

Logger::Logger(KvPrettyPrinter printer, std::vector<std::unique_ptr<LogOutput>> outputs)
    : printer{std::move(printer)}, outputs{std::move(outputs)}
{
}

void Logger::log(LogEvent event)
{
    // Formatting happens outside the lock, as it may have to collect a stack trace. The lock
    // covers all outputs, so the lines of two events do not mix.
    const auto lines = printer.log(event);
    const std::lock_guard lock{mutex};
    for (const auto& output : outputs)
        output->output(lines);
}

void Logger::debug(const std::string& message, std::optional<std::string> error,
                   std::optional<std::string> stack_trace)
{
    log({LogLevel::debug, message, std::move(error), std::move(stack_trace)});
}

void Logger::info(const std::string& message, std::optional<std::string> error,
                  std::optional<std::string> stack_trace)
{
    log({LogLevel::info, message, std::move(error), std::move(stack_trace)});
}

void Logger::warning(const std::string& message, std::optional<std::string> error,
                     std::optional<std::string> stack_trace)
{
    log({LogLevel::warning, message, std::move(error), std::move(stack_trace)});
}

void Logger::error(const std::string& message, std::optional<std::string> error,
                   std::optional<std::string> stack_trace)
{
    log({LogLevel::error, message, std::move(error), std::move(stack_trace)});
}

std::string current_stack_trace()
{
    void* frames[64];
    // Innermost frame first; a stack deeper than 64 loses its outermost frames.
    const auto count = ::backtrace(frames, 64);
    // The strings lie in the same block as the array, so a single free releases everything.
    std::unique_ptr<char*, decltype(&std::free)> symbols{::backtrace_symbols(frames, count),
                                                         &std::free};
    if (!symbols)
        return {};
    std::string trace;
    for (int i = 0; i < count; ++i)
        trace += demangled_frame(symbols.get()[i]) + '\n';
    return trace;
}

// Creates the folder if needed, and throws when it cannot be determined or created.
QString application_support_folder()
{
    const auto folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (folder.isEmpty())
        throw std::runtime_error{"the application support folder cannot be determined"};
    if (!QDir{}.mkpath(folder))
        throw std::runtime_error{"cannot create the application support folder " +
                                 folder.toStdString()};
    return folder;
}

void setup_logger()
{
    setup_logger(application_support_folder());
}

// The folder must already exist, as opening the file does not create it. A second call throws
// until the logger is reset.
void setup_logger(const QString& folder)
{
    auto& instance = the_logger();
    if (instance)
        throw std::logic_error{"logger has already been initialized"};

    std::vector<std::unique_ptr<LogOutput>> outputs;
    outputs.push_back(std::make_unique<ConsoleOutput>());
    outputs.push_back(std::make_unique<FileOutput>(folder + QStringLiteral("/kestrovia_gui.log")));
    instance = std::make_unique<Logger>(KvPrettyPrinter{}, std::move(outputs));
    // Installed last, because ForwardingLogger calls logger(), which throws while there is no
    // instance.
    logging::set_logger(std::make_shared<ForwardingLogger>());
}

Logger& logger()
{
    auto& instance = the_logger();
    if (!instance)
        throw std::logic_error{"logger has not been initialized"};
    return *instance;
}

void reset_logger_for_tests()
{
    // The reverse of the setup order: forwarding stops before the instance it writes to is
    // destroyed.
    logging::set_logger(nullptr);
    the_logger().reset();
}

void report_unhandled_error(const std::string& error, const std::string& stack_trace)
{
    // Tested directly, since logger() would throw here and hide the error being reported. The
    // stack trace is not printed in this case.
    if (!the_logger())
    {
        std::fprintf(stderr, "Unhandled error: %s\n", error.c_str());
        return;
    }
    logger().error("Unhandled error in the GUI", error,
                   stack_trace.empty() ? current_stack_trace() : stack_trace);
}
} // namespace kestrovia::gui
