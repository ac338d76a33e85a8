#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/virtualbox/vboxmanage.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/process/process_factory.h>
#include <kestrovia/process/process_spec.h>

#include <QDir>
#include <QFileInfo>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace kestrovia::virtualbox
{
namespace
{
namespace lg = kestrovia::logging;

constexpr auto category = "virtualbox";

class VBoxManageProcessSpec : public ProcessSpec
{
public:
    VBoxManageProcessSpec(QString tool, const QStringList& arguments)
        : tool{std::move(tool)}, args{arguments}
    {
    }

    QString program() const override { return tool; }
    QStringList arguments() const override { return args; }
    // The tool is not ours to confine: it talks to the hypervisor's own service.
    QString apparmor_profile() const override { return {}; }
    // Its error output is part of what the caller reports.
    bool logs_standard_error() const override { return false; }

private:
    const QString tool;
    const QStringList args;
};

void log_found_once(const QString& path)
{
    static std::mutex mutex;
    static QString logged;
    std::lock_guard lock{mutex};
    if (logged == path)
        return;
    logged = path;
    lg::log_info(category, "Using {} at {}", vboxmanage_name, path.toStdString());
}

// On failure: the debug line, and the detail that the caller's message is filled with.
std::optional<std::string> failure_detail(const ToolRun& run, const std::string& log_category)
{
    if (run.state.completed_successfully())
        return std::nullopt;

    lg::log_debug(log_category, "{} failed - errorString: {}, exitStatus: {}, exitCode: {}",
                  vboxmanage_name, run.error_text.toStdString(), run.state.exit_code ? 0 : 1,
                  run.state.exit_code.value_or(-1));
    const auto output = run.output.trimmed();
    return output.isEmpty() ? run.error_text.toStdString() : output.toStdString();
}

std::optional<std::string> run_logged(const QStringList& arguments, const std::string& log_category,
                                      int timeout_ms)
{
    lg::log_debug(log_category, "Running: {}, {}", vboxmanage_name,
                  arguments.join(QStringLiteral(", ")).toStdString());
    return failure_detail(run_vboxmanage(arguments, timeout_ms, true), log_category);
}
} // namespace

std::optional<QString> find_vboxmanage()
{
    const auto path = qEnvironmentVariable("PATH");
    for (const auto& entry : path.split(QLatin1Char(':'), Qt::SkipEmptyParts))
    {
        if (!QDir::isAbsolutePath(entry))
            continue;
        const QFileInfo candidate{QDir{entry}.filePath(QString::fromLatin1(vboxmanage_name))};
        if (!candidate.isFile() || !candidate.isExecutable())
            continue;
        const auto found = QDir::cleanPath(candidate.absoluteFilePath());
        log_found_once(found);
        return found;
    }
    return std::nullopt;
}

QString path_argument(const std::filesystem::path& path)
{
    return platform::Platform::instance().path_to_qstring(path);
}

std::string missing_tool_reason()
{
    return fmt::format("{} is not in the daemon's PATH ({})", vboxmanage_name,
                       qEnvironmentVariable("PATH").toStdString());
}

ToolRun run_vboxmanage(const QStringList& arguments, int timeout_ms, bool merge_errors)
{
    // A tool that is not there fails as a run that could not start, saying where it was looked
    // for.
    const auto tool = find_vboxmanage();
    if (!tool)
    {
        ToolRun run;
        run.error_text = QString::fromStdString(missing_tool_reason());
        run.state.error = ProcessState::Error{QProcess::FailedToStart, run.error_text};
        lg::log_debug(category, "{}", run.error_text.toStdString());
        return run;
    }

    auto process = ProcessFactory::instance().create_process(
        std::make_unique<VBoxManageProcessSpec>(*tool, arguments));
    if (merge_errors)
        process->set_process_channel_mode(QProcess::MergedChannels);

    ToolRun run;
    run.state = process->execute(timeout_ms);
    run.output = process->read_all_standard_output();
    run.error_text = run.state.error ? run.state.error->message : run.state.failure_message();
    // A tool that did not finish in time must not live on past the run.
    if (process->running())
        process->kill();
    return run;
}

void run_or_throw(const QStringList& arguments, std::string_view error_format,
                  const std::string& category, int timeout_ms)
{
    if (const auto detail = run_logged(arguments, category, timeout_ms))
        throw std::runtime_error{fmt::format(fmt::runtime(error_format), *detail)};
}

bool run_for_status(const QStringList& arguments, std::string_view error_format,
                    const std::string& category, logging::Level level, int timeout_ms)
{
    const auto detail = run_logged(arguments, category, timeout_ms);
    if (!detail)
        return true;
    lg::log(level, category, lg::CString{fmt::format(fmt::runtime(error_format), *detail)});
    return false;
}

std::string run_for_output(const QStringList& arguments, int timeout_ms)
{
    return run_vboxmanage(arguments, timeout_ms).output.trimmed().toStdString();
}
} // namespace kestrovia::virtualbox
