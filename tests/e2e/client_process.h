// The kestrovia program run as a user runs it, for end-to-end tests: a user's environment of its
// own (configuration, data and the daemon's root certificate), a fake daemon whose methods the
// test answers, runs of the program with their exit codes and output, and a tmux server for runs
// on a pseudo-terminal with the check of an interactive shell there.
#pragma once

#include "mocks/fake_rpc_service.h"
#include "support/client_environment.h"
#include "support/eventually.h"
#include "support/file_text.h"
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
#include <regex>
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

// Runs `program shell <instance>` as the user does, in a tmux pane of its own in `dir`, and
// checks the session: a prompt on a terminal in raw mode, a typed command's output from the
// remote shell with the pseudo-terminal's type, and after `exit` the remote status and the
// terminal's own modes back.
inline void expect_a_shell_on_a_terminal(const std::filesystem::path& dir,
                                         const std::string& env_prefix, const char* program,
                                         const std::string& instance)
{
    Tmux tmux{dir / "tmux.socket"};
    const auto status_file = (dir / "status").string();
    const auto script = dir / "session.sh";
    std::ofstream{script} << env_prefix << " " << program << " shell " << instance << "\n"
                          << "echo \"exit=$?\" > " << status_file << ".tmp\n"
                          << "stty -a >> " << status_file << ".tmp\n"
                          << "mv " << status_file << ".tmp " << status_file << "\nexec sleep 600\n";
    ASSERT_TRUE(tmux.tmux({"new-session", "-d", "-s", "console", "-x", "120", "-y", "40",
                           QString::fromStdString("sh " + script.string())})
                    .first);
    const auto tty = tmux.query("#{pane_tty}");
    ASSERT_EQ(tty.rfind("/dev/", 0), 0u) << tty;

    // A prompt: a line that ends in the shell's "$" or "#".
    static const std::regex prompt{"[$#]\\s*$"};
    std::string screen;
    ASSERT_TRUE(eventually(
        [&]
        {
            screen = tmux.screen();
            std::istringstream lines{screen};
            for (std::string line; std::getline(lines, line);)
                if (std::regex_search(line, prompt))
                    return true;
            return false;
        }))
        << screen;
    const auto raw = terminal_mode(tty);
    EXPECT_TRUE(has_word(raw, "-icanon")) << raw;
    EXPECT_TRUE(has_word(raw, "-echo")) << raw;

    // What is typed runs remotely; its output (not the echo of the line) shows.
    ASSERT_TRUE(tmux.send_keys({"echo typed-$((6*7)) $TERM", "Enter"}));
    ASSERT_TRUE(eventually(
        [&]
        {
            screen = tmux.screen();
            return screen.find("typed-42 xterm-256color") != std::string::npos;
        }))
        << screen;

    ASSERT_TRUE(tmux.send_keys({"exit", "Enter"}));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(status_file); })) << tmux.screen();
    const auto after = read_text(status_file);
    EXPECT_EQ(after.rfind("exit=0\n", 0), 0u) << after;
    EXPECT_TRUE(has_word(after, "icanon")) << after;
    EXPECT_TRUE(has_word(after, "echo")) << after;
    EXPECT_TRUE(has_word(after, "isig")) << after;
}
} // namespace kestrovia::test
