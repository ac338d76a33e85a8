// The one implementation of Process: a thin layer over QProcess that logs the start, echoes the
// child's standard error into the log and reports the outcome as a ProcessState.
#pragma once

#include <kestrovia/process/process.h>
#include <kestrovia/process/process_spec.h>

#include <memory>

namespace kestrovia
{
// Drives one child program through a QProcess member, taking what to run from the shared spec and
// turning Process's calls and signals into Qt's.
class BasicProcess : public Process
{
    Q_OBJECT
public:
    explicit BasicProcess(std::shared_ptr<ProcessSpec> spec);
    ~BasicProcess() override;

    QString program() const override;
    QStringList arguments() const override;
    QString working_directory() const override;
    QProcessEnvironment process_environment() const override;
    qint64 process_id() const override;

    void start() override;
    void terminate() override;
    void kill() override;

    bool wait_for_started(int msecs) override;
    bool wait_for_finished(int msecs) override;
    bool wait_for_ready_read(int msecs) override;

    bool running() const override;
    ProcessState process_state() const override;
    QString error_string() const override;

    QByteArray read_all_standard_output() override;
    QByteArray read_all_standard_error() override;

    qint64 write(const QByteArray& data) override;
    void close_write_channel() override;
    // With merged channels QProcess delivers standard error through standard output, leaving none
    // to echo separately.
    void set_process_channel_mode(QProcess::ProcessChannelMode mode) override;

    // The timeout applies to the start and again to the end, so 30000 can block for about 60
    // seconds. Default arguments follow the static type, so this value must match the one in
    // Process.
    ProcessState execute(int timeout = 30000) override;

    void setup_child_process() override;

protected:
    class CustomQProcess : public QProcess
    {
    public:
        explicit CustomQProcess(QObject* parent) : QProcess{parent} {}
    };

    // Declared before the process, so it is destroyed after it.
    const std::shared_ptr<ProcessSpec> process_spec;
    CustomQProcess process;

private:
    void handle_started();
    void echo_standard_error();

    // Held here because QProcess reports 0 once the child has ended, while process_id() still
    // names the last one started.
    qint64 pid{0};
};
} // namespace kestrovia
