// A child program as the rest of the system drives it: started, waited for, read and written,
// with a uniform outcome record. Processes come from the ProcessFactory, never from `new`.
#pragma once

#include <QMetaType>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace kestrovia
{
struct ProcessState
{
    struct Error
    {
        QProcess::ProcessError state;
        QString message;
    };

    // Present only after a normal exit.
    std::optional<int> exit_code;
    std::optional<Error> error;

    bool completed_successfully() const;
    // The error's message, else "Process returned exit code: N" for a non-zero code, else empty.
    QString failure_message() const;
};

class Process : public QObject
{
    Q_OBJECT
public:
    using UPtr = std::unique_ptr<Process>;

    virtual QString program() const = 0;
    virtual QStringList arguments() const = 0;
    virtual QString working_directory() const = 0;
    virtual QProcessEnvironment process_environment() const = 0;
    // The identifier of the last child started, 0 before the first start.
    virtual qint64 process_id() const = 0;

    virtual void start() = 0;
    // Asks the child to end; does nothing when no child is running.
    virtual void terminate() = 0;
    // Ends the child at once; does nothing when no child is running.
    virtual void kill() = 0;

    virtual bool wait_for_started(int msecs) = 0;
    virtual bool wait_for_finished(int msecs) = 0;
    virtual bool wait_for_ready_read(int msecs) = 0;

    virtual bool running() const = 0;
    virtual ProcessState process_state() const = 0;
    // "program: <program>; error: <the platform's error text>"
    virtual QString error_string() const = 0;

    virtual QByteArray read_all_standard_output() = 0;
    virtual QByteArray read_all_standard_error() = 0;

    virtual qint64 write(const QByteArray& data) = 0;
    virtual void close_write_channel() = 0;
    virtual void set_process_channel_mode(QProcess::ProcessChannelMode mode) = 0;

    // Starts the child and waits up to `timeout` for the start, then up to `timeout` for the end.
    // A child still running afterwards is left running.
    virtual ProcessState execute(int timeout = 30000) = 0;

    // Runs in the forked child just before it executes the program (async-signal-safe code only).
    virtual void setup_child_process() = 0;

signals:
    void started();
    void finished(const kestrovia::ProcessState& process_state);
    void state_changed(QProcess::ProcessState state);
    void error_occurred(QProcess::ProcessError error, const QString& error_string);
    void ready_read_standard_output();
    void ready_read_standard_error();
};
} // namespace kestrovia

Q_DECLARE_METATYPE(kestrovia::ProcessState)
