/*
 * Starts the emulator and the disk servers as detached processes, finds them again through their
 * pid files, and watches for their end. Launching runs the program until it leaves the foreground,
 * then turns the pid file into a HostProcess, checked against a marker. A ProcessWatch keeps that
 * process and an eventfd in a shared block, which its thread polls: the process ending leads to
 * the exit handler, the eventfd to a silent stop.
 */
#include "qemu_process.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/linux/compute/host_tool.h>
#include <kestrovia/platform/linux/compute/service_codes.h>
#include <kestrovia/platform/linux/compute/service_failure.h>
#include <kestrovia/platform/linux/compute/table_boundary.h>
#include <kestrovia/utils/thread_reaper.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

namespace kestrovia::hyperv::hcs
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto category = "computecore";
// The emulator's own start-up, before it leaves the foreground.
constexpr auto launch_timeout = std::chrono::milliseconds{2min};

QString q(const fs::path& path)
{
    return QString::fromStdString(path.string());
}
} // namespace

ProcessWatch::ProcessWatch(HostProcess process) : shared{std::make_shared<Shared>()}
{
    shared->process.emplace(std::move(process));
    shared->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

ProcessWatch::~ProcessWatch()
{
    // Any non-zero count makes the eventfd readable, which ends the watcher's endless poll.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(shared->wake.get(), &one, sizeof one);
    // The exit handler may drop the last owner of this object on the watcher's own thread, which
    // then ends right after it.
    utils::join_or_hand_over(watcher);
}

void ProcessWatch::let_go()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(shared->wake.get(), &one, sizeof one);
    // Without a watch there is no thread to hand over. Moving it out leaves the member empty, so
    // the destructor has no handler to wait for.
    if (watcher.joinable())
        utils::hand_over_thread(std::move(watcher));
}

std::unique_ptr<QemuProcess> QemuProcess::launch(const QString& program, const QStringList& args,
                                                 const SystemFiles& files,
                                                 const std::string& marker)
{
    std::error_code error;
    // A pid file left by an earlier run could otherwise be taken for the new emulator's. The error
    // is ignored because the file is usually absent.
    fs::remove(files.qemu_pid(), error);
    const auto result = run_host_tool(
        std::make_unique<HostToolSpec>(program, args, q(files.directory)), launch_timeout);
    if (!result.succeeded())
    {
        // Told to log, the emulator writes its complaints to its log (which it empties first)
        // rather than to us, but for those it makes before it can.
        std::ofstream{files.qemu_log(), std::ios::app} << result.errors;
        // The stream above is a temporary, closed at the end of its statement, so the text it
        // added is already in the file when the log is read here.
        const auto said = last_words(files);
        throw ServiceFailure{HCS_E_TERMINATED_DURING_START, "the emulator did not start: {}",
                             said.empty() ? result.failure() : said};
    }
    auto process = HostProcess::from_pid_file(files.qemu_pid(), marker);
    if (!process)
        throw ServiceFailure{HCS_E_TERMINATED_DURING_START,
                             "the emulator ended right after it started; see {}",
                             files.qemu_log().string()};
    // The constructor is private, out of reach of std::make_unique.
    return std::unique_ptr<QemuProcess>{new QemuProcess{std::move(*process)}};
}

// Keeps a sliding window of six lines. From a log of nine non-blank lines, the fourth to the ninth
// remain; if each were 2000 bytes long, the joined text would have 12005 bytes, of which the last
// 2000 are returned. A log that cannot be opened gives an empty string.
std::string QemuProcess::last_words(const SystemFiles& files)
{
    constexpr std::size_t most_lines = 6;
    constexpr std::size_t most_bytes = 2000;
    std::ifstream in{files.qemu_log(), std::ios::binary};
    std::deque<std::string> lines;
    for (std::string line; std::getline(in, line);)
    {
        // Blank lines would use up places among the six.
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        lines.push_back(line.substr(0, most_bytes));
        if (lines.size() > most_lines)
            lines.pop_front();
    }
    std::string text;
    for (const auto& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text.size() > most_bytes ? text.substr(text.size() - most_bytes) : text;
}

std::unique_ptr<QemuProcess> QemuProcess::adopt(const SystemFiles& files, const std::string& marker)
{
    auto process = HostProcess::from_pid_file(files.qemu_pid(), marker);
    if (!process)
        return nullptr;
    return std::unique_ptr<QemuProcess>{new QemuProcess{std::move(*process)}};
}

// Call this once at most: assigning to a std::thread that is still joinable ends the whole
// program.
void ProcessWatch::watch(std::function<void()> on_exit)
{
    // The thread holds its own reference to the shared block and never touches the ProcessWatch,
    // so both descriptors stay open for it even after the object is gone.
    watcher = std::thread{[shared = shared, on_exit = std::move(on_exit)]
                          {
                              pollfd entries[] = {{shared->process->fd(), POLLIN, 0},
                                                  {shared->wake.get(), POLLIN, 0}};
                              for (;;)
                              {
                                  if (::poll(entries, 2, -1) < 0 && errno == EINTR)
                                      continue;
                                  // Looked at before the process: when both are ready, the stop
                                  // wins and the handler is not called.
                                  if (entries[1].revents)
                                      return;
                                  if (entries[0].revents)
                                      break;
                              }
                              shared->process->wait_for_exit(0ms); // reaps it when it is our child
                              guarded_call(category, on_exit);
                          }};
}

HostProcess NbdExport::start(const fs::path& image, std::string_view format, bool read_only,
                             const fs::path& socket, const fs::path& pid_file)
{
    std::error_code error;
    // As in launch, an old pid file must not pass for the new server's.
    fs::remove(pid_file, error);
    fs::remove(socket, error);
    QStringList args{"--fork",
                     "--pid-file=" + q(pid_file),
                     "--socket=" + q(socket),
                     "--format=" +
                         QString::fromUtf8(format.data(), static_cast<qsizetype>(format.size())),
                     "--cache=writeback",
                     "--discard=unmap"};
    if (read_only)
        args << "--read-only";
    // An absolute image path: a name with a colon could otherwise be read as a protocol.
    args << q(fs::absolute(image));
    const auto result =
        run_host_tool(std::make_unique<HostToolSpec>("qemu-nbd", args), launch_timeout);
    if (!result.succeeded())
        throw ServiceFailure{HCS_E_TERMINATED_DURING_START, "the disk {} cannot be served: {}",
                             image.string(), result.failure()};
    // The socket's path is part of the server's command line and serves as its marker.
    auto process = HostProcess::from_pid_file(pid_file, socket.string());
    if (!process)
        throw ServiceFailure{HCS_E_TERMINATED_DURING_START,
                             "the server of the disk {} ended right after it started",
                             image.string()};
    return std::move(*process);
}
} // namespace kestrovia::hyperv::hcs
