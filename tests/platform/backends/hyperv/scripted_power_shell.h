// A host that answers the Hyper-V backend's PowerShell commands from a script. It stands in for
// the process factory: every interpreter that a PowerShellSession starts (the persistent one and
// the one-off ones) is a scripted process that speaks the session's status-line protocol, so the
// real session code runs and the test sees each command line exactly as the host would. Any
// other program (the image tool) starts for real.
#pragma once

#include <kestrovia/platform/powershell_session.h>
#include <kestrovia/process/process.h>
#include <kestrovia/process/process_factory.h>
#include <kestrovia/process/process_spec.h>

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kestrovia::test
{
struct ShellReply
{
    bool success = true;
    QString output;
    QString error_output;
};

inline ShellReply succeeds(const QString& output = {})
{
    return {true, output, {}};
}

inline ShellReply fails(const QString& error_output = {}, const QString& output = {})
{
    return {false, output, error_output};
}

// A command as the backend writes it: its words joined by single blanks.
inline QString command(const QStringList& words)
{
    return words.join(u' ');
}

class ScriptedHost
{
public:
    struct Call
    {
        QString line;
        bool in_session; // false for a one-off interpreter
    };

    // The reply to exactly this line; later answers to the same line replace earlier ones.
    void answer(const QString& line, ShellReply reply)
    {
        std::lock_guard lock{mutex};
        answers[line] = std::move(reply);
    }
    void answer(const QStringList& words, ShellReply reply) { answer(command(words), reply); }
    // Asked for lines without an answer of their own; without it they succeed with no output.
    void otherwise(std::function<ShellReply(const QString&)> handler)
    {
        std::lock_guard lock{mutex};
        fallback = std::move(handler);
    }

    ShellReply reply_to(const QString& line, bool in_session)
    {
        std::function<ShellReply(const QString&)> handler;
        {
            std::lock_guard lock{mutex};
            log.push_back({line, in_session});
            if (const auto found = answers.find(line); found != answers.end())
                return found->second;
            handler = fallback;
        }
        return handler ? handler(line) : succeeds();
    }

    std::vector<Call> calls() const
    {
        std::lock_guard lock{mutex};
        return log;
    }
    QStringList lines() const
    {
        QStringList result;
        for (const auto& call : calls())
            result << call.line;
        return result;
    }
    void forget_calls()
    {
        std::lock_guard lock{mutex};
        log.clear();
    }

private:
    mutable std::mutex mutex;
    std::map<QString, ShellReply> answers;
    std::function<ShellReply(const QString&)> fallback;
    std::vector<Call> log;
};

// One interpreter. The session writes each command as "{ <line>\n} </dev/null\n" followed by a
// status line that echoes a marker on both outputs, as a real interpreter runs it (without the
// marker on the error output, the session waits its grace for that output's end after every
// command); a one-off interpreter gets "<line>\n" and end of input.
class ScriptedShellProcess : public Process
{
public:
    explicit ScriptedShellProcess(ScriptedHost& host) : host{host} {}

    QString program() const override { return PowerShellSession::program; }
    QStringList arguments() const override { return PowerShellSession::persistent_arguments; }
    QString working_directory() const override { return {}; }
    QProcessEnvironment process_environment() const override { return {}; }
    qint64 process_id() const override { return started_ ? 4242 : 0; }

    void start() override
    {
        started_ = true;
        emit started();
    }
    void terminate() override { finish(143); }
    void kill() override { finish(137); }
    bool wait_for_started(int) override { return started_; }
    bool wait_for_finished(int) override { return finished_; }
    bool wait_for_ready_read(int) override { return !out.isEmpty() || !err.isEmpty(); }
    bool running() const override { return started_ && !finished_; }
    ProcessState process_state() const override
    {
        ProcessState state;
        if (finished_)
            state.exit_code = exit_code;
        return state;
    }
    QString error_string() const override { return {}; }

    QByteArray read_all_standard_output() override { return std::exchange(out, {}); }
    QByteArray read_all_standard_error() override { return std::exchange(err, {}); }

    qint64 write(const QByteArray& data) override
    {
        if (!running())
            return -1;
        input += data;
        serve_session_input();
        return data.size();
    }

    void close_write_channel() override
    {
        // A one-off interpreter: its whole input is one command line.
        auto line = QString::fromUtf8(std::exchange(input, {}));
        if (line.endsWith(u'\n'))
            line.chop(1);
        const auto reply = host.reply_to(line, false);
        out += reply.output.toUtf8();
        err += reply.error_output.toUtf8();
        if (!out.isEmpty())
            emit ready_read_standard_output();
        if (!err.isEmpty())
            emit ready_read_standard_error();
        finish(reply.success ? 0 : 1);
    }

    void set_process_channel_mode(QProcess::ProcessChannelMode) override {}
    ProcessState execute(int) override { return process_state(); }
    void setup_child_process() override {}

private:
    void serve_session_input()
    {
        static const QByteArray block_start = "{ ";
        static const QByteArray block_end = "\n} </dev/null\n";
        static const QByteArray status_start = "if [ $? -eq 0 ]; then echo '";
        static const QByteArray marker_end = " True'";

        if (input == "exit\n")
        {
            input.clear();
            finish(0);
            return;
        }
        if (input.startsWith(block_start))
        {
            const auto end = input.indexOf(block_end);
            if (end < 0)
                return;
            pending = host.reply_to(
                QString::fromUtf8(input.mid(block_start.size(), end - block_start.size())), true);
            input.remove(0, end + block_end.size());
        }
        if (input.startsWith(status_start) && input.endsWith('\n') && pending)
        {
            const auto from = status_start.size();
            const auto marker = input.mid(from, input.indexOf(marker_end) - from);
            input.clear();
            const auto reply = *std::exchange(pending, std::nullopt);
            out += reply.output.toUtf8() + '\n' + marker + (reply.success ? " True\n" : " False\n");
            err += reply.error_output.toUtf8() + marker + '\n';
        }
    }

    void finish(int code)
    {
        if (!started_ || finished_)
            return;
        finished_ = true;
        exit_code = code;
        emit finished(process_state());
    }

    ScriptedHost& host;
    bool started_ = false;
    bool finished_ = false;
    int exit_code = 0;
    QByteArray input, out, err;
    std::optional<ShellReply> pending;
};

class ScriptedShellFactory : public ProcessFactory
{
public:
    ScriptedShellFactory(const Singleton<ProcessFactory>::Pass& pass, ScriptedHost& host)
        : ProcessFactory{pass}, host{host}
    {
    }

    std::unique_ptr<Process> create_process(std::unique_ptr<ProcessSpec>&& spec) const override
    {
        if (spec->program() == PowerShellSession::program &&
            spec->arguments() == PowerShellSession::persistent_arguments)
            return std::make_unique<ScriptedShellProcess>(host);
        return ProcessFactory::create_process(std::move(spec));
    }

private:
    ScriptedHost& host;
};

// The scripted host installed in place of the process factory for the life of the object.
class ScopedScriptedHost : public ScriptedHost
{
public:
    ScopedScriptedHost() { Singleton<ProcessFactory>::replace<ScriptedShellFactory>(*this); }
    ~ScopedScriptedHost() { Singleton<ProcessFactory>::reset(); }
    ScopedScriptedHost(const ScopedScriptedHost&) = delete;
    ScopedScriptedHost& operator=(const ScopedScriptedHost&) = delete;
};
} // namespace kestrovia::test
