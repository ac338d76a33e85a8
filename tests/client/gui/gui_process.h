// The kestrovia_gui program of this build as a child process, with a home folder of its own (its
// preferences, log and client certificate live there), its output in "out.txt" beside them, on
// the offscreen platform unless the environment given says otherwise.
#pragma once

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestrovia::test
{
inline std::string file_text_of(const std::filesystem::path& path)
{
    std::ifstream file{path};
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class GuiProcess
{
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    GuiProcess(std::filesystem::path home, const Environment& environment) : home{std::move(home)}
    {
        const auto program = std::string{KESTROVIA_BINARY_DIR} + "/bin/kestrovia_gui";
        child = ::fork();
        if (child != 0)
            return;
        ::setenv("HOME", this->home.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // No daemon anywhere near unless the environment names one.
        ::setenv("KESTROVIA_SERVER_ADDRESS",
                 ("unix:" + (this->home / "none.sock").string()).c_str(), 1);
        for (const auto& [name, value] : environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        const auto out = ::open((this->home / "out.txt").c_str(), O_WRONLY | O_CREAT, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execl(program.c_str(), program.c_str(), nullptr);
        ::_exit(127);
    }
    ~GuiProcess()
    {
        if (running())
        {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    GuiProcess(const GuiProcess&) = delete;
    GuiProcess& operator=(const GuiProcess&) = delete;

    pid_t pid() const noexcept { return child; }
    bool started() const noexcept { return child > 0; }
    void signal(int number) const { ::kill(child, number); }

    std::filesystem::path log_path() const
    {
        return home / ".local/share/kestrovia/kestrovia_gui/kestrovia_gui.log";
    }
    std::string log() const { return file_text_of(log_path()); }
    std::string output() const { return file_text_of(home / "out.txt"); }

    // Whether `text` shows in the log within `limit`.
    bool wait_for_log(const std::string& text, std::chrono::seconds limit) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (log().find(text) == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline || !running())
                return log().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds{50});
        }
        return true;
    }

    // The wait status once the program has ended, or none when it still runs after `limit`.
    std::optional<int> wait_exit(std::chrono::seconds limit) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status)
        {
            int raw = 0;
            if (::waitpid(child, &raw, WNOHANG) == child)
                status = raw;
            else if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds{50});
        }
        return status;
    }

    bool running() const { return started() && !wait_exit(std::chrono::seconds{0}); }

private:
    std::filesystem::path home;
    pid_t child = -1;
    // Reaped once; the exit is read again from here.
    mutable std::optional<int> status;
};
} // namespace kestrovia::test
