/*
 * Runs a child program through a QProcess that is set up from a ProcessSpec, and passes its
 * signals on as the signals of Process. The constructor wires the reactions and copies program,
 * arguments, environment and directory from the spec, so start() needs no parameters. Once the
 * child is up, handle_started() records its identifier, which process_id() and process_state()
 * rely on afterwards. An outcome is reported as a ProcessState, holding an exit code after a
 * normal exit or an error otherwise. execute() joins start and both waits into one blocking call.
 */
#include <kestrovia/logging/log.h>
#include <kestrovia/process/basic_process.h>

#include <mutex>

namespace mpl = kestrovia::logging;

namespace kestrovia
{
namespace
{
// Qt can queue a signal argument to another thread by type name only after the type is registered
// under that name. The once flag keeps this to a single registration, however many processes are
// built and on whichever threads.
void register_process_state_type()
{
    static std::once_flag once;
    std::call_once(once, [] { qRegisterMetaType<ProcessState>("kestrovia::ProcessState"); });
}

void log_as(mpl::Level level, const QString& category, const QString& message)
{
    const auto cat = category.toStdString();
    mpl::log(level, cat, mpl::CString{message.toStdString()});
}
} // namespace

bool ProcessState::completed_successfully() const
{
    // A state with neither error nor exit code, as for a child that is still running, does not
    // count as success.
    return !error && exit_code && *exit_code == 0;
}

// The error takes precedence over the exit code. A null string comes back both for success and for
// a state without an outcome, so it is no proof that the child succeeded.
QString ProcessState::failure_message() const
{
    if (error)
        return error->message;
    if (exit_code && *exit_code != 0)
        return QStringLiteral("Process returned exit code: %1").arg(*exit_code);
    return {};
}

BasicProcess::BasicProcess(std::shared_ptr<ProcessSpec> spec)
    : process_spec{std::move(spec)}, process{this}
{
    register_process_state_type();

    // The order of these connections is the order in which the reactions run.
    connect(&process, &QProcess::started, this, &BasicProcess::handle_started);
    connect(
        &process, &QProcess::finished, this,
        [this](int exit_code, QProcess::ExitStatus exit_status)
        {
            ProcessState state;
            // The exit code of a crashed child carries no meaning, so it stays unset and the error
            // describes the end instead.
            if (exit_status == QProcess::NormalExit)
                state.exit_code = exit_code;
            else
                state.error = ProcessState::Error{process.error(), error_string()};
            emit finished(state);
        },
        Qt::DirectConnection);
    connect(
        &process, &QProcess::errorOccurred, this,
        [this](QProcess::ProcessError error) { emit error_occurred(error, error_string()); },
        Qt::DirectConnection);
    connect(&process, &QProcess::readyReadStandardOutput, this,
            &Process::ready_read_standard_output, Qt::DirectConnection);
    connect(&process, &QProcess::readyReadStandardError, this, &Process::ready_read_standard_error,
            Qt::DirectConnection);
    connect(&process, &QProcess::stateChanged, this, &Process::state_changed, Qt::DirectConnection);

    process.setProgram(process_spec->program());
    process.setArguments(process_spec->arguments());
    process.setProcessEnvironment(process_spec->environment());
    // A null directory leaves the child in the working directory of this process; an empty but
    // non-null string would still be handed to QProcess.
    if (const auto dir = process_spec->working_directory(); !dir.isNull())
        process.setWorkingDirectory(dir);

    // Last, so that listeners of ready_read_standard_error have had their turn.
    if (process_spec->logs_standard_error())
        connect(&process, &QProcess::readyReadStandardError, this,
                &BasicProcess::echo_standard_error, Qt::DirectConnection);

    // Virtual dispatch happens in the child, long after construction, so overrides apply.
    process.setChildProcessModifier([this] { setup_child_process(); });
}

BasicProcess::~BasicProcess()
{
    // QProcess kills and reaps a running child when it is destroyed; by then this object is half
    // gone, so its reactions must not run any more.
    QObject::disconnect(&process, nullptr, this, nullptr);
}

QString BasicProcess::program() const
{
    return process.program();
}

QStringList BasicProcess::arguments() const
{
    return process.arguments();
}

QString BasicProcess::working_directory() const
{
    return process.workingDirectory();
}

QProcessEnvironment BasicProcess::process_environment() const
{
    return process.processEnvironment();
}

qint64 BasicProcess::process_id() const
{
    // The recorded value outlives the child, whereas QProcess itself reports 0 as soon as nothing
    // runs.
    return pid;
}

void BasicProcess::start()
{
    process.start(QIODevice::ReadWrite);
}

void BasicProcess::terminate()
{
    process.terminate();
}

void BasicProcess::kill()
{
    process.kill();
}

bool BasicProcess::wait_for_started(int msecs)
{
    return process.waitForStarted(msecs);
}

bool BasicProcess::wait_for_finished(int msecs)
{
    return process.waitForFinished(msecs);
}

bool BasicProcess::wait_for_ready_read(int msecs)
{
    return process.waitForReadyRead(msecs);
}

bool BasicProcess::running() const
{
    // A child that is still starting does not count as running.
    return process.state() == QProcess::Running;
}

// A recorded error comes first, and that includes a wait that ran out, which QProcess records as
// Timedout. A child that is still running and has no error yields a state with both fields unset.
ProcessState BasicProcess::process_state() const
{
    ProcessState state;
    if (process.error() != QProcess::UnknownError)
    {
        state.error = ProcessState::Error{process.error(), error_string()};
        return state;
    }

    // QProcess reports a normal exit with code 0 before anything ever ran: only a child that was
    // started has an outcome.
    if (pid != 0 && process.state() == QProcess::NotRunning &&
        process.exitStatus() == QProcess::NormalExit)
        state.exit_code = process.exitCode();
    return state;
}

QString BasicProcess::error_string() const
{
    // Both values are filled in by one arg() call: with chained calls, a program name containing
    // "%2" would itself be taken for a placeholder.
    return QStringLiteral("program: %1; error: %2")
        .arg(process_spec->program(), process.errorString());
}

QByteArray BasicProcess::read_all_standard_output()
{
    return process.readAllStandardOutput();
}

QByteArray BasicProcess::read_all_standard_error()
{
    return process.readAllStandardError();
}

qint64 BasicProcess::write(const QByteArray& data)
{
    return process.write(data);
}

void BasicProcess::close_write_channel()
{
    process.closeWriteChannel();
}

void BasicProcess::set_process_channel_mode(QProcess::ProcessChannelMode mode)
{
    process.setProcessChannelMode(mode);
}

// The timeout applies to each wait separately: with 5000, the call can block for nearly ten
// seconds. A non-zero exit code is still an exit code here and not an error; a failed start, a
// crash or an expired wait gives an error. When the wait for the end expires, the child is left
// running.
ProcessState BasicProcess::execute(int timeout)
{
    ProcessState state;
    start();
    if (wait_for_started(timeout) && wait_for_finished(timeout) &&
        process.exitStatus() == QProcess::NormalExit)
    {
        state.exit_code = process.exitCode();
        return state;
    }

    log_as(mpl::Level::error, process_spec->program(), process.errorString());
    state.error = ProcessState::Error{process.error(), error_string()};
    return state;
}

// The default does nothing. An override runs in the forked child just before the program is
// executed, so it should keep to async-signal-safe calls: a lock held by another thread at the
// fork is never released in the child.
void BasicProcess::setup_child_process() {}

void BasicProcess::handle_started()
{
    // Recorded before started() is emitted, so that listeners can already ask for process_id().
    pid = process.processId();
    log_as(mpl::Level::debug, process_spec->program(),
           QStringLiteral("[%1] started: %2 %3")
               .arg(QString::number(pid), process_spec->program(),
                    process_spec->arguments().join(' ')));
    emit started();
}

void BasicProcess::echo_standard_error()
{
    // bytesAvailable() and peek() work on the current read channel, so it is switched to standard
    // error and put back for whoever reads next. Peeking leaves the bytes in the buffer, where
    // read_all_standard_error() still finds them.
    const auto channel = process.readChannel();
    process.setReadChannel(QProcess::StandardError);
    const auto data = process.peek(process.bytesAvailable());
    process.setReadChannel(channel);

    log_as(process_spec->error_log_level(), process_spec->program(), QString::fromUtf8(data));
}
} // namespace kestrovia
