#include <kestrovia/logging/log.h>
#include <kestrovia/process/basic_process.h>
#include <kestrovia/process/process_factory.h>
#include <kestrovia/utils/process_group.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace mpl = kestrovia::logging;

namespace kestrovia
{
namespace
{
constexpr auto category = "process";

// A child that leads its own process group and dies with the thread that started it: the POSIX
// counterpart of a job object that kills its members when the daemon goes away.
class LinuxProcess : public BasicProcess
{
public:
    explicit LinuxProcess(std::unique_ptr<ProcessSpec>&& spec) : BasicProcess{std::move(spec)} {}

    ~LinuxProcess() override
    {
        // The base kills the child itself; whatever the child started in its group goes too.
        if (running())
            utils::signal_process_group(process_id(), SIGKILL);
    }

    void terminate() override
    {
        // No child, no signal: a group identifier of a finished child could belong to anybody.
        if (!running() || process_id() <= 0)
            return;

        if (const auto error = utils::signal_process_group(process_id(), SIGTERM))
        {
            mpl::log_warning(category,
                             "Failed to Ctrl+Break, falling back to kill(). Error was: {}",
                             std::strerror(error));
            kill();
        }
    }

    void kill() override
    {
        if (running() && process_id() > 0)
            utils::signal_process_group(process_id(), SIGKILL);
        BasicProcess::kill();
    }

    void setup_child_process() override { utils::lead_own_process_group(parent); }

private:
    const pid_t parent{::getpid()};
};
} // namespace

ProcessFactory::ProcessFactory(const Singleton<ProcessFactory>::Pass& pass)
    : Singleton<ProcessFactory>{pass}
{
}

std::unique_ptr<Process> ProcessFactory::create_process(std::unique_ptr<ProcessSpec>&& spec) const
{
    return std::make_unique<LinuxProcess>(std::move(spec));
}

std::unique_ptr<Process> ProcessFactory::create_process(const QString& command,
                                                        const QStringList& arguments) const
{
    return create_process(simple_process_spec(command, arguments));
}

QString last_error_message()
{
    const auto error = errno;
    if (error == 0)
        return {};
    return QString::fromLocal8Bit(std::strerror(error));
}

std::optional<WindowsVersion> get_windows_version()
{
    // Read once per run. KESTROVIA_WINDOWS_BUILD stands in for another host build (a number), or
    // for a host whose version cannot be read (anything else).
    static const auto version = []() -> std::optional<WindowsVersion>
    {
        constexpr std::uint32_t newest_schema_build = 26100;
        if (!qEnvironmentVariableIsSet("KESTROVIA_WINDOWS_BUILD"))
            return WindowsVersion{10, 0, newest_schema_build};
        bool ok = false;
        const auto build = qEnvironmentVariable("KESTROVIA_WINDOWS_BUILD").toUInt(&ok);
        return ok ? std::optional{WindowsVersion{10, 0, build}} : std::nullopt;
    }();
    return version;
}
} // namespace kestrovia
