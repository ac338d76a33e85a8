/*
 * Runs programs of the host to their end and looks them up on PATH. HostToolSpec describes a run
 * to the process factory; run_host_tool() starts it, blocks until it ends or its time is up, and
 * gathers flags, exit code and output in a HostToolResult. Its failure() picks the text that best
 * explains what went wrong.
 */
#include <kestrovia/platform/linux/compute/host_tool.h>
#include <kestrovia/process/process_factory.h>
#include <kestrovia/utils/fault_point.h>

#include <QFileInfo>
#include <fmt/format.h>

#include <cstdlib>
#include <unistd.h>

namespace kestrovia::hyperv
{
HostToolSpec::HostToolSpec(QString program, QStringList arguments, QString working_directory)
    : tool{std::move(program)}, args{std::move(arguments)}, directory{std::move(working_directory)}
{
}

QString HostToolSpec::program() const
{
    return tool;
}

QStringList HostToolSpec::arguments() const
{
    return args;
}

QString HostToolSpec::working_directory() const
{
    return directory;
}

logging::Level HostToolSpec::error_log_level() const
{
    return logging::Level::debug;
}

QString HostToolSpec::apparmor_profile() const
{
    return {};
}

std::string HostToolResult::failure() const
{
    if (!started)
        return errors.empty() ? std::string{"the program could not be started"} : errors;
    // Tested before the exit code, because a program killed for its time-out would otherwise be
    // reported as an abnormal end.
    if (timed_out)
        return "the program did not finish in time";
    std::string text = errors;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    // Errors of only newlines and spaces count as none: "\n" with exit code 2 gives "the program
    // ended with exit code 2".
    if (!text.empty())
        return text;
    return exit_code ? fmt::format("the program ended with exit code {}", *exit_code)
                     : std::string{"the program ended abnormally"};
}

HostToolResult run_host_tool(std::unique_ptr<ProcessSpec> spec, std::chrono::milliseconds timeout)
{
    // Built before the spec is moved away. Running "/usr/bin/qemu-img create" gives
    // "qemu-img-create"; without arguments, value(0) is empty and the name ends in the dash.
    const auto fault = fmt::format("{}-{}", QFileInfo{spec->program()}.fileName().toStdString(),
                                   spec->arguments().value(0).toStdString());
    auto process = ProcessFactory::instance().create_process(std::move(spec));
    const auto ms = static_cast<int>(timeout.count());
    HostToolResult result;
    process->start();
    if (!process->wait_for_started(ms))
    {
        result.errors = process->error_string().toStdString();
        return result;
    }
    result.started = true;
    utils::fault_point(fault + ".running");
    if (utils::fault_point_armed(fault + ".killed"))
        process->kill();
    // The limit counts anew for this wait, so a call can take twice the timeout, plus the five
    // seconds that a killed program gets to end.
    if (!process->wait_for_finished(ms))
    {
        result.timed_out = true;
        process->kill();
        process->wait_for_finished(5000);
    }
    if (const auto state = process->process_state(); state.exit_code)
        result.exit_code = state.exit_code;
    result.output = process->read_all_standard_output().toStdString();
    result.errors = process->read_all_standard_error().toStdString();
    return result;
}

std::filesystem::path find_program(std::string_view name)
{
    // A name with a slash is a path already and is not searched for, as in a shell.
    if (name.find('/') != std::string_view::npos)
        return ::access(std::string{name}.c_str(), X_OK) == 0 ? std::filesystem::path{name}
                                                              : std::filesystem::path{};
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (!dirs.empty())
    {
        const auto colon = dirs.find(':');
        const auto dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        // A shell takes an empty entry for the current directory; here it is skipped, so
        // "/bin::/usr/bin" searches two directories.
        if (dir.empty())
            continue;
        const auto candidate = std::filesystem::path{dir} / name;
        std::error_code error;
        // Directories usually have the execute bit too, so access() alone would accept one.
        if (std::filesystem::is_regular_file(candidate, error) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}
} // namespace kestrovia::hyperv
