// The processor time a host process has used, for benchmarks that count the work of a guest's
// emulator rather than time it: under TCG that is the guest's own work, which the machine's load
// changes far less than it changes the seconds a step takes.
#pragma once

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestrovia::benchmark
{
// The CPU seconds (user and system, all its threads) that the process has used so far, or
// nothing when it cannot be read.
inline std::optional<double> process_cpu_seconds(long long pid)
{
    if (pid <= 0)
        return std::nullopt;
    std::ifstream in{"/proc/" + std::to_string(pid) + "/stat"};
    std::string line;
    std::getline(in, line);
    // The fields after the command name, which may hold spaces, start with the state.
    const auto end = line.rfind(')');
    if (end == std::string::npos || end + 2 > line.size())
        return std::nullopt;
    std::istringstream fields{line.substr(end + 2)};
    std::vector<std::string> values{std::istream_iterator<std::string>{fields},
                                    std::istream_iterator<std::string>{}};
    // utime and stime: fields 14 and 15 of the line, 12 and 13 after the name.
    if (values.size() < 13)
        return std::nullopt;
    return static_cast<double>(std::stoull(values[11]) + std::stoull(values[12])) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}
} // namespace kestrovia::benchmark
