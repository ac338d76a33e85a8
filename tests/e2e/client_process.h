// The kestrovia program run as a user runs it, for end-to-end tests: a user's environment of its
// own (configuration, data and the daemon's root certificate), a fake daemon whose methods the
// test answers, runs of the program with their exit codes and output, and a tmux server for runs
// on a pseudo-terminal.
#pragma once

#include "mocks/fake_rpc_service.h"
#include "support/client_environment.h"
#include "support/rpc_test_server.h"
#include "support/temp_dir.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace kestrovia::test
{
struct ProgramRun
{
    int exit_code;
    std::string out;
    std::string err;
};

// A user's environment of their own and a fake daemon, for runs of the program.
class ClientProcessTest : public testing::Test
{
protected:
    // Runs the program to its end with `input` on its standard input.
    ProgramRun run(const char* program, const QStringList& arguments, const std::string& input = {},
                   const std::string& working_directory = {})
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        if (!working_directory.empty())
            process.setWorkingDirectory(QString::fromStdString(working_directory));
        process.start(QString::fromUtf8(program), arguments);
        EXPECT_TRUE(process.waitForStarted(60000));
        process.write(input.data(), static_cast<qint64>(input.size()));
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(300000));
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                process.readAllStandardOutput().toStdString(),
                process.readAllStandardError().toStdString()};
    }

    std::string env_prefix() const { return client.env_prefix(); }

    TempDir dir;
    FakeRpcService service;
    // The daemon's TLS mode: every client certificate is asked for, none is checked by TLS.
    RpcTestServer server{
        service,
        {.client_certificate_request = GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY}};
    ClientEnvironment client{dir.path(), server};
    QProcessEnvironment& environment = client.variables;
};

// A tool's standard output (found on the PATH), and whether it succeeded.
inline std::pair<bool, std::string> tool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    const bool finished = process.waitForFinished(60000);
    auto out = process.readAllStandardOutput().toStdString();
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return {finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
            out};
}

// A tmux server of the test's own, on its own socket.
class Tmux
{
public:
    explicit Tmux(const std::filesystem::path& socket)
        : socket{QString::fromStdString(socket.string())}
    {
    }
    ~Tmux() { tmux({"kill-server"}); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    std::pair<bool, std::string> tmux(QStringList arguments) const
    {
        arguments.prepend(socket);
        arguments.prepend("-S");
        return tool("tmux", arguments);
    }
    std::string query(const QString& format) const
    {
        return tmux({"display-message", "-p", "-t", "console", format}).second;
    }
    // The visible text of the pane of session "console".
    std::string screen() const { return tmux({"capture-pane", "-p", "-t", "console"}).second; }
    bool send_keys(const QStringList& keys) const
    {
        return tmux(QStringList{"send-keys", "-t", "console"} + keys).first;
    }

private:
    QString socket;
};

// The terminal driver's settings of a pty, as stty prints them.
inline std::string terminal_mode(const std::string& tty)
{
    return tool("stty", {"-a", "-F", QString::fromStdString(tty)}).second;
}

inline bool has_word(const std::string& text, const std::string& word)
{
    std::istringstream words{text};
    for (std::string w; words >> w;)
        if (w == word || w == word + ";")
            return true;
    return false;
}

// Whether the condition holds within a generous time.
template <typename Condition>
bool eventually(Condition&& condition,
                std::chrono::steady_clock::duration within = std::chrono::seconds{60})
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
    }
    return true;
}
} // namespace kestrovia::test
