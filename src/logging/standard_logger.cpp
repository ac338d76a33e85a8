/*
 * Writes timestamped lines to a stream, std::cerr by default, dropping messages above the logger's
 * level.
 */
#include <kestrovia/logging/standard_logger.h>

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace kestrovia::logging
{
namespace
{
std::string local_timestamp()
{
    using namespace std::chrono;
    // Read once, so that the seconds and the milliseconds belong to the same moment.
    const auto now = system_clock::now();
    // The part within the second: 1700000000042 ms leaves 42, printed as ".042".
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::time_t seconds = system_clock::to_time_t(now);
    std::tm local{};
    // Fills the caller's struct, whereas localtime shares one between threads.
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return fmt::format("{}.{:03}", text, millis);
}
} // namespace

StandardLogger::StandardLogger(Level level) : StandardLogger{level, std::cerr}
{
}

// The stream is kept by reference and must outlive the logger.
StandardLogger::StandardLogger(Level level, std::ostream& target) : Logger{level}, target{target}
{
}

void StandardLogger::log(Level level, CString category, CString message) const
{
    // Tested first, so a dropped message costs no formatting.
    if (level > logging_level)
        return;

    // One write per line, so that lines from several threads never interleave.
    const auto line =
        fmt::format("[{}] [{}] [{}] {}\n", local_timestamp(), as_string(level), category, message);
    target.write(line.data(), static_cast<std::streamsize>(line.size()));
    target.flush();
}
} // namespace kestrovia::logging
