#include <kestrovia/logging/log.h>
#include <kestrovia/platform/powershell_session.h>
#include <kestrovia/process/process_factory.h>
#include <kestrovia/process/process_spec.h>

#include <QMetaEnum>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <stdexcept>

namespace mpl = kestrovia::logging;

namespace kestrovia
{
const QString PowerShellSession::program = QStringLiteral("/bin/sh");
const QStringList PowerShellSession::persistent_arguments = {QStringLiteral("-s")};
const QString PowerShellSession::status_marker = QStringLiteral("cmdlet status is");

namespace
{
constexpr int wait_slice_ms = 30000;
constexpr int start_wait_ms = 30000;
constexpr int exit_wait_ms = 30000;

// The interpreter's standard error carries what its commands print there, which may hold
// secrets: the session logs it, masked, instead of the process layer.
class ShellSpec : public ProcessSpec
{
public:
    QString program() const override { return PowerShellSession::program; }
    QStringList arguments() const override { return PowerShellSession::persistent_arguments; }
    bool logs_standard_error() const override { return false; }
    QString apparmor_profile() const override { return {}; }
};

QString masked(QString text, const QStringList& secrets)
{
    for (const auto& secret : secrets)
        if (!secret.isEmpty())
            text.replace(secret, QStringLiteral("<hidden>"));
    return text;
}

template <typename... Args>
void log(mpl::Level level, const std::string& category, fmt::format_string<Args...> format,
         Args&&... args)
{
    mpl::log(level, category, format, std::forward<Args>(args)...);
}

std::string text(const QString& value)
{
    return value.toStdString();
}

template <typename Enum>
const char* enum_name(Enum value)
{
    const auto* name = QMetaEnum::fromType<Enum>().valueToKey(value);
    return name ? name : "Unknown";
}

// A marker that output cannot reproduce: it is made up after the command line has been written
// and is unpredictable (128 bits from the system's random source).
QString run_marker()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    QString marker = PowerShellSession::status_marker + ' ';
    for (auto word : words)
        marker += QStringLiteral("%1").arg(word, 8, 16, QLatin1Char('0'));
    return marker;
}

// The command runs with its standard input on /dev/null: it cannot read, and so cannot echo, the
// status line that follows it on the interpreter's input, nor hang waiting for input.
constexpr std::chrono::seconds error_grace{1};

QByteArray command_block(const QString& line)
{
    const auto body = line.trimmed().isEmpty() ? QStringLiteral(":") : line;
    return QStringLiteral("{ %1\n} </dev/null\n").arg(body).toUtf8();
}

// The marker ends the command's output on both pipes: its error output may arrive after the status
// line, since the two pipes are read apart.
QByteArray status_line(const QString& marker)
{
    return QStringLiteral(
               "if [ $? -eq 0 ]; then echo '%1 True'; else echo '%1 False'; fi; echo '%1' >&2\n")
        .arg(marker)
        .toUtf8();
}

void prepare_process(Process& process, const std::string& name)
{
    log(mpl::Level::trace, name, "Shell arguments: {}", text(process.arguments().join(", ")));
    log(mpl::Level::trace, name, "Shell working dir '{}'", text(process.working_directory()));
    log(mpl::Level::trace, name, "Shell program '{}'", text(process.program()));

    process.set_process_channel_mode(QProcess::SeparateChannels);

    auto* p = &process;
    QObject::connect(
        p, &Process::state_changed, p,
        [p, name](QProcess::ProcessState state)
        {
            log(mpl::Level::trace, name, "[{}] Shell state changed to {}", p->process_id(),
                enum_name(state));
        },
        Qt::DirectConnection);
    QObject::connect(
        p, &Process::error_occurred, p,
        [p, name](QProcess::ProcessError error, const QString&)
        {
            log(mpl::Level::debug, name, "[{}] Shell error occurred {}", p->process_id(),
                enum_name(error));
        },
        Qt::DirectConnection);
    QObject::connect(
        p, &Process::finished, p,
        [p, name](const ProcessState& state)
        {
            if (state.completed_successfully())
                log(mpl::Level::debug, name, "[{}] Shell finished successfully", p->process_id());
            else
                log(mpl::Level::warning, name, "[{}] Shell finished abnormally: {}",
                    p->process_id(), text(state.failure_message()));
        },
        Qt::DirectConnection);
}

std::unique_ptr<Process> make_shell()
{
    return ProcessFactory::instance().create_process(std::make_unique<ShellSpec>());
}
} // namespace

PowerShellSession::PowerShellSession(const std::string& name,
                                     std::chrono::milliseconds run_deadline)
    : name{name}, process{make_shell()}, run_deadline{run_deadline}
{
    prepare_process(*process, name);
    process->start();
    process->wait_for_started(start_wait_ms);
}

PowerShellSession::~PowerShellSession()
{
    if (!process->running() || !write("exit\n", {}) || !process->wait_for_finished(exit_wait_ms))
    {
        if (process->running())
        {
            auto message =
                fmt::format("[{}] Failed to exit the shell gracefully", process->process_id());
            if (const auto error = process->error_string(); !error.isEmpty())
                message = fmt::format("{}: {}", message, text(error));
            log(mpl::Level::warning, name, "{}", message);
            process->kill();
            process->wait_for_finished(exit_wait_ms);
        }
    }
    // The handlers log under the name (a copy each) until the process object is gone.
    process.reset();
}

bool PowerShellSession::run(const QStringList& arguments, QString* output, QString* error_output,
                            bool whisper, const QStringList& secrets)
{
    const bool foreign_thread = process->thread() != QThread::currentThread();
    if (foreign_thread || !process->running())
    {
        log(mpl::Level::trace, name, "Dispatching through exec (reason: {})",
            foreign_thread ? "foreign thread" : "persistent process not running");
        return exec(arguments, name, output, error_output, secrets);
    }

    discard_stale_output();
    previous_secrets = secrets;

    const auto pid = process->process_id();
    const auto chatty = whisper ? mpl::Level::trace : mpl::Level::debug;
    const auto line = arguments.join(' ');
    log(chatty, name, "[{}] Command: '{}'", pid, text(masked(line, secrets)));

    bool result = false;
    QString recognised;
    QByteArray gathered_stdout, gathered_stderr;
    bool status_seen = false, error_ended = false;
    auto status_seen_at = std::chrono::steady_clock::time_point::max() - error_grace;
    const auto marker = run_marker();
    const auto marker_bytes = marker.toUtf8();

    if (write(command_block(line), secrets) && write(status_line(marker), secrets))
    {
        const auto deadline = std::chrono::steady_clock::now() + run_deadline;
        while (process->running())
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
            {
                log(mpl::Level::warning, name,
                    "[{}] Command did not finish within {} ms; ending the shell", pid,
                    run_deadline.count());
                end_interpreter();
                break;
            }
            // The wait wakes for standard output only: once the status is in, the error output's
            // end marker is looked for in short slices.
            const bool ready = process->wait_for_ready_read(static_cast<int>(
                std::min<long long>(left.count(), status_seen ? 10 : wait_slice_ms)));
            const auto out = process->read_all_standard_output();
            const auto err = process->read_all_standard_error();
            // A command that closed the interpreter's output makes every wait return at once.
            if (!ready && out.isEmpty() && err.isEmpty())
                QThread::msleep(10);
            gathered_stdout += out;
            if (!error_ended)
            {
                gathered_stderr += err;
                if (const auto end = gathered_stderr.indexOf(marker_bytes + '\n'); end >= 0)
                {
                    gathered_stderr.truncate(end);
                    error_ended = true;
                }
                if (error_output)
                    *error_output = QString::fromUtf8(gathered_stderr);
            }

            if (!status_seen)
            {
                const auto at = gathered_stdout.indexOf(marker_bytes);
                if (at < 0)
                    continue;
                const auto status = gathered_stdout.mid(at + marker_bytes.size());
                if (!status.contains('\n'))
                    continue; // the status line has not fully arrived yet
                status_seen = true;
                status_seen_at = std::chrono::steady_clock::now();
                result = status.startsWith(" True");
                recognised = QString::fromUtf8(gathered_stdout.left(at)).trimmed();
                if (output)
                    *output = recognised;
                log(mpl::Level::trace, name, "{}", text(masked(recognised, secrets)));
            }
            // A command that closed the interpreter's error output leaves no end marker there.
            if (error_ended || std::chrono::steady_clock::now() > status_seen_at + error_grace)
                break;
        }
    }

    if (!gathered_stderr.isEmpty())
        log(mpl::Level::warning, name, "[{}] stderr: {}", pid,
            text(masked(QString::fromUtf8(gathered_stderr), secrets)));
    log(mpl::Level::trace, name, "[{}] Output: {}", pid,
        text(masked(output ? *output : recognised, secrets)));
    log(chatty, name, "[{}] Command exit status is '{}'", pid, result);
    return result;
}

bool PowerShellSession::run_or_throw(const QStringList& arguments, const std::string& message,
                                     const QStringList& secrets)
{
    if (!run(arguments, nullptr, nullptr, false, secrets))
        throw std::runtime_error(message);
    return true;
}

bool PowerShellSession::exec(const QStringList& arguments, const std::string& name, QString* output,
                             QString* error_output, const QStringList& secrets,
                             std::chrono::milliseconds deadline)
{
    QString own_output, own_error;
    if (!output)
        output = &own_output;
    if (!error_output)
        error_output = &own_error;
    // What this run gathers replaces what the places held: appended to a caller's earlier text,
    // it would read as this command's output.
    output->clear();
    error_output->clear();

    auto process = make_shell();
    prepare_process(*process, name);
    auto* p = process.get();
    QObject::connect(
        p, &Process::ready_read_standard_output, p,
        [p, output] { *output += QString::fromUtf8(p->read_all_standard_output()); },
        Qt::DirectConnection);
    QObject::connect(
        p, &Process::ready_read_standard_error, p,
        [p, error_output] { *error_output += QString::fromUtf8(p->read_all_standard_error()); },
        Qt::DirectConnection);

    // The command travels on standard input, so that it shows neither in the process layer's
    // start line nor in the host's process list.
    const auto timeout = static_cast<int>(deadline.count());
    process->start();
    bool finished = false;
    if (process->wait_for_started(timeout))
    {
        process->write((arguments.join(' ') + '\n').toUtf8());
        process->close_write_channel();
        finished = process->wait_for_finished(timeout);
    }

    if (!finished)
    {
        if (process->process_id() != 0)
            log(mpl::Level::warning, name, "[{}] Process failed; {}", process->process_id(),
                text(process->error_string()));
        else
            log(mpl::Level::warning, name, "Could not start the shell");
    }

    *output = output->trimmed();
    if (!error_output->isEmpty())
        log(mpl::Level::warning, name, "[{}] stderr: {}", process->process_id(),
            text(masked(*error_output, secrets)));
    log(mpl::Level::trace, name, "[{}] Output:\n{}", process->process_id(),
        text(masked(*output, secrets)));

    return finished && process->process_state().completed_successfully();
}

bool PowerShellSession::write(const QByteArray& data, const QStringList& secrets)
{
    const auto written = process->write(data);
    if (written >= data.size())
        return true;

    auto message = fmt::format("[{}] Failed to send input data '{}'.", process->process_id(),
                               text(masked(QString::fromUtf8(data), secrets)));
    if (written > 0)
        message = fmt::format("{}. Only the first {} bytes were written", message, written);
    log(mpl::Level::warning, name, "{}", message);
    return false;
}

void PowerShellSession::discard_stale_output()
{
    // Pull in whatever already sits in the pipes, not only what has been read into the buffers.
    process->wait_for_ready_read(0);
    if (const auto stale = process->read_all_standard_output(); !stale.isEmpty())
        log(mpl::Level::trace, name, "[{}] Discarded stale stdout: {}", process->process_id(),
            text(masked(QString::fromUtf8(stale), previous_secrets)));
    if (const auto stale = process->read_all_standard_error(); !stale.isEmpty())
        log(mpl::Level::trace, name, "[{}] Discarded stale stderr: {}", process->process_id(),
            text(masked(QString::fromUtf8(stale), previous_secrets)));
}

// A command that outlives its deadline cannot be interrupted without losing the interpreter's
// state, so both go: the process group is killed and later runs take the one-shot path.
void PowerShellSession::end_interpreter()
{
    process->kill();
    process->wait_for_finished(exit_wait_ms);
}
} // namespace kestrovia
