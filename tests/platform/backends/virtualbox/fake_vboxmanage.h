// A process factory that plays VBoxManage: every run of the tool is recorded with its arguments
// and answered from the test's rules, or from a small model of one VM's state for
// "showvminfo --machinereadable". Runs of other programs (qemu-img) are recorded and started for
// real unless a rule answers them. While it lives, a folder of its own with an executable
// "VBoxManage" (which fails if it is ever run) comes first in the PATH, so that the backend finds
// a tool to run. Install it with ReplacedSingleton<ProcessFactory, FakeVBoxManage, AsIs>.
#pragma once

#include "mocks/fake_virtdisk_api.h" // AsIs
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <kestrovia/process/process_factory.h>

#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrovia::test
{
// Each argument list as one line, its words joined by blanks: readable in a failing test.
inline std::vector<std::string> joined(const std::vector<QStringList>& calls)
{
    std::vector<std::string> lines;
    for (const auto& call : calls)
        lines.push_back(call.join(QLatin1Char(' ')).toStdString());
    return lines;
}

struct FakeAnswer
{
    int exit_code = 0;
    std::string output;
    std::string errors;
    // A run that did not end normally (it crashed, timed out or never started).
    std::optional<QProcess::ProcessError> error;

    static FakeAnswer failure(std::string errors, int exit_code = 1)
    {
        return {exit_code, {}, std::move(errors), std::nullopt};
    }
    static FakeAnswer broken(QProcess::ProcessError error = QProcess::Timedout)
    {
        return {0, {}, {}, error};
    }
};

class FakeToolProcess : public Process
{
public:
    FakeToolProcess(QString program, QStringList arguments, FakeAnswer answer)
        : tool{std::move(program)}, args{std::move(arguments)}, answer{std::move(answer)}
    {
    }

    QString program() const override { return tool; }
    QStringList arguments() const override { return args; }
    QString working_directory() const override { return {}; }
    QProcessEnvironment process_environment() const override { return {}; }
    qint64 process_id() const override { return 4242; }
    void start() override {}
    void terminate() override {}
    void kill() override {}
    bool wait_for_started(int) override { return true; }
    bool wait_for_finished(int) override { return true; }
    bool wait_for_ready_read(int) override { return true; }
    bool running() const override { return false; }
    ProcessState process_state() const override
    {
        ProcessState state;
        if (answer.error)
            state.error = ProcessState::Error{*answer.error, error_string()};
        else
            state.exit_code = answer.exit_code;
        return state;
    }
    QString error_string() const override
    {
        return QStringLiteral("program: %1; error: %2")
            .arg(tool, answer.error ? QStringLiteral("Process operation timed out")
                                    : QStringLiteral("Unknown error"));
    }
    QByteArray read_all_standard_output() override
    {
        auto output = QByteArray::fromStdString(answer.output);
        if (merged)
            output += QByteArray::fromStdString(answer.errors);
        return output;
    }
    QByteArray read_all_standard_error() override
    {
        return merged ? QByteArray{} : QByteArray::fromStdString(answer.errors);
    }
    qint64 write(const QByteArray& data) override { return data.size(); }
    void close_write_channel() override {}
    void set_process_channel_mode(QProcess::ProcessChannelMode mode) override
    {
        merged = mode == QProcess::MergedChannels;
    }
    ProcessState execute(int) override { return process_state(); }
    void setup_child_process() override {}

private:
    const QString tool;
    const QStringList args;
    const FakeAnswer answer;
    bool merged = false;
};

class FakeVBoxManage : public ProcessFactory
{
public:
    using Responder = std::function<FakeAnswer(const QStringList& arguments)>;

    using ProcessFactory::ProcessFactory;

    std::unique_ptr<Process> create_process(std::unique_ptr<ProcessSpec>&& spec) const override
    {
        const auto program = QFileInfo{spec->program()}.fileName();
        const auto arguments = spec->arguments();
        std::optional<FakeAnswer> answer;
        {
            std::lock_guard lock{mutex};
            runs.push_back({program, arguments});
            answer = find_answer(program, arguments);
        }
        if (answer)
            return std::make_unique<FakeToolProcess>(spec->program(), arguments, *answer);
        if (program == "VBoxManage")
            return std::make_unique<FakeToolProcess>(spec->program(), arguments, FakeAnswer{});
        return ProcessFactory::create_process(std::move(spec));
    }

    // Answers the runs of `program` whose arguments begin with `prefix`; a later rule wins.
    void on(const QStringList& prefix, Responder responder, const QString& program = "VBoxManage")
    {
        std::lock_guard lock{mutex};
        rules.push_back({program, prefix, std::move(responder)});
    }
    void on(const QStringList& prefix, FakeAnswer answer, const QString& program = "VBoxManage")
    {
        on(
            prefix, [answer](const QStringList&) { return answer; }, program);
    }

    // What "showvminfo <vm> --machinereadable" reports; none for a VM VirtualBox does not know.
    void set_vmstate(std::optional<std::string> value)
    {
        std::lock_guard lock{mutex};
        vmstate = std::move(value);
    }

    // The argument lists of the runs of VBoxManage, in order.
    std::vector<QStringList> calls() const
    {
        std::lock_guard lock{mutex};
        std::vector<QStringList> tool_calls;
        for (const auto& [program, arguments] : runs)
            if (program == "VBoxManage")
                tool_calls.push_back(arguments);
        return tool_calls;
    }
    std::vector<QStringList> calls_of(const QString& program) const
    {
        std::lock_guard lock{mutex};
        std::vector<QStringList> found;
        for (const auto& [name, arguments] : runs)
            if (name == program)
                found.push_back(arguments);
        return found;
    }
    // The calls after the first `skip` ones.
    std::vector<QStringList> calls_since(std::size_t skip) const
    {
        const auto all = calls();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end()};
    }
    // The calls without the state queries, which many operations make on the side.
    std::vector<QStringList> commands() const
    {
        std::vector<QStringList> found;
        for (const auto& call : calls())
            if (!(call.size() == 3 && call[0] == "showvminfo" && call[2] == "--machinereadable"))
                found.push_back(call);
        return found;
    }
    bool was_called(const QStringList& arguments) const
    {
        const auto all = calls();
        return std::find(all.begin(), all.end(), arguments) != all.end();
    }
    // Polls for a call, up to a generous deadline.
    bool wait_for_call(const QStringList& arguments) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (was_called(arguments))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds{5});
        }
        return false;
    }
    void clear_calls()
    {
        std::lock_guard lock{mutex};
        runs.clear();
    }

private:
    struct Rule
    {
        QString program;
        QStringList prefix;
        Responder responder;
    };

    std::optional<FakeAnswer> find_answer(const QString& program,
                                          const QStringList& arguments) const
    {
        for (auto rule = rules.rbegin(); rule != rules.rend(); ++rule)
            if (rule->program == program && arguments.mid(0, rule->prefix.size()) == rule->prefix)
                return rule->responder(arguments);
        if (program == "VBoxManage" && arguments.size() == 3 && arguments[0] == "showvminfo" &&
            arguments[2] == "--machinereadable")
        {
            if (!vmstate)
                return FakeAnswer::failure(
                    "VBoxManage: error: Could not find a registered machine named '" +
                    arguments[1].toStdString() + "'");
            return FakeAnswer{0,
                              "name=\"" + arguments[1].toStdString() + "\"\nVMState=\"" + *vmstate +
                                  "\"\nVMStateChangeTime=\"2026-12-31T08:00:00.000000000\"\n",
                              {},
                              std::nullopt};
        }
        return std::nullopt;
    }

    // The PATH with a folder holding the stand-in tool in front.
    static QByteArray path_with_tool(const TempDir& folder)
    {
        const auto tool = folder / "VBoxManage";
        std::ofstream{tool} << "#!/bin/sh\nexit 97\n";
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
        const auto path = qgetenv("PATH");
        return QByteArray::fromStdString(folder.path().string()) +
               (path.isEmpty() ? QByteArray{} : ":" + path);
    }

    mutable std::recursive_mutex mutex;
    mutable std::vector<std::pair<QString, QStringList>> runs;
    std::vector<Rule> rules;
    std::optional<std::string> vmstate;
    TempDir tool_folder;
    ScopedEnv path{"PATH", path_with_tool(tool_folder)};
};
} // namespace kestrovia::test
