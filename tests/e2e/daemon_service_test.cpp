// The real kestroviad on a unix socket in a temporary folder: who may call it, what a verbose
// caller hears, how it ends, how it refuses bad options, and what it leaves for the service
// manager.
#include "support/daemon_fixture.h"
#include "support/eventually.h"
#include "support/rpc_test_certificates.h"
#include "support/temp_dir.h"

#include <kestrovia/version.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace kestrovia
{
namespace
{
using namespace std::chrono_literals;
using test::connect_to_socket;
using test::count_of;
using test::DaemonFixture;
using test::eventually;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;

constexpr auto unauthenticated_message =
    "The user is not authenticated with the Kestrovia service.\n\nPlease authenticate before "
    "proceeding (e.g. via 'kestrovia authenticate'). Note that you first need an authenticated "
    "user to set and provide you with a trusted passphrase (e.g. via 'kestrovia set "
    "local.passphrase').";

std::chrono::system_clock::time_point deadline()
{
    return std::chrono::system_clock::now() + 60s;
}

std::string read(const fs::path& path)
{
    std::ifstream file{path};
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

struct VersionCall
{
    grpc::Status status;
    std::vector<VersionReply> replies;
};

VersionCall call_version(Rpc::Stub& stub, int verbosity = 0)
{
    grpc::ClientContext context;
    context.set_deadline(deadline());
    auto stream = stub.version(&context);
    VersionRequest request;
    request.set_verbosity_level(verbosity);
    stream->Write(request);
    stream->WritesDone();

    VersionCall result;
    VersionReply reply;
    while (stream->Read(&reply))
        result.replies.push_back(reply);
    result.status = stream->Finish();
    return result;
}

grpc::Status ping(Rpc::Stub& stub)
{
    grpc::ClientContext context;
    context.set_deadline(deadline());
    PingReply reply;
    return stub.ping(&context, PingRequest{}, &reply);
}

// Whether the call passed the certificate gate and reached the daemon's handler: one that is
// not built yet says so, one that is sends the daemon's own version.
::testing::AssertionResult served(const VersionCall& call)
{
    if (call.status.error_code() == grpc::StatusCode::UNIMPLEMENTED)
        return ::testing::AssertionSuccess();
    if (!call.status.ok())
        return ::testing::AssertionFailure()
               << "status " << call.status.error_code() << ": " << call.status.error_message();
    for (const auto& reply : call.replies)
        if (reply.version() == version_string)
            return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no reply carries the version " << version_string;
}

void expect_refused(Rpc::Stub& stub)
{
    const auto refused = call_version(stub);
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(refused.status.error_message(), unauthenticated_message);
    EXPECT_TRUE(refused.replies.empty());
    EXPECT_EQ(ping(stub).error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

TEST(DaemonService, installedClientIsServedAndOthersAreRefused)
{
    DaemonFixture daemon{{.start = false}};
    const auto installed = daemon.install_client();
    ASSERT_EQ(installed.exit_code, 0) << installed.error;
    daemon.start();

    const auto client = daemon.stub(daemon.client_identity());
    EXPECT_TRUE(ping(*client).ok());
    EXPECT_TRUE(served(call_version(*client))) << daemon.log();

    // Installed users make the store non-empty: nobody else gets in by calling first.
    expect_refused(*daemon.stub(test::TestCertificateAuthority::self_signed("stranger")));
}

TEST(DaemonService, firstCallerOfAFreshDaemonIsTrustedAndOnlyIt)
{
    DaemonFixture daemon;
    const auto first = daemon.stub(test::TestCertificateAuthority::self_signed("first"));
    EXPECT_FALSE(ping(*first).ok());

    ASSERT_TRUE(served(call_version(*first))) << daemon.log();
    EXPECT_TRUE(ping(*first).ok());

    expect_refused(*daemon.stub(test::TestCertificateAuthority::self_signed("second")));
}

TEST(DaemonService, verboseCallerReceivesTheDaemonsLogLines)
{
    DaemonFixture daemon{{.verbosity = "error"}};
    const auto client = daemon.stub(test::TestCertificateAuthority::self_signed("client"));

    const auto call = call_version(*client, 4);
    ASSERT_TRUE(served(call)) << daemon.log();
    const std::regex line_format{
        R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\] \[(error|warning|info|debug|trace)\] \[[^\]]+\] [^\n]*\n)"};
    std::vector<std::string> lines;
    for (const auto& reply : call.replies)
        if (!reply.log_line().empty())
            lines.push_back(reply.log_line());
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines)
        EXPECT_TRUE(std::regex_match(line, line_format)) << line;
    // The daemon's own verbosity does not filter what a caller asks for.
    EXPECT_THAT(lines, testing::Contains(EndsWith("] [trace] [rpc] Serving VersionRequest\n")));

    const auto quiet = call_version(*client, 0);
    for (const auto& reply : quiet.replies)
        EXPECT_THAT(reply.log_line(), testing::AnyOf("", HasSubstr("] [error] [")));
}

TEST(DaemonService, stopSignalsEndItWithGoodbye)
{
    for (const int signal_number : {SIGTERM, SIGINT})
    {
        SCOPED_TRACE(strsignal(signal_number));
        DaemonFixture daemon;
        EXPECT_EQ(daemon.stop(signal_number), 0) << daemon.log();
        const auto log = daemon.log();
        EXPECT_THAT(
            log,
            HasSubstr("] [info] [daemon] Daemon arguments: " + test::daemon_program().string() +
                      " --logger stderr --verbosity debug --address " + daemon.address() + "\n"));
        EXPECT_THAT(log, HasSubstr("] [info] [daemon] Goodbye!\n"));
    }
}

// An operator reads the daemon's log through a pipe and lets the reader go (a pager quit, `head`
// done): the daemon goes on serving its clients, and ends when asked as it always does.
TEST(DaemonService, aLogReaderThatGoesLeavesItServing)
{
    DaemonFixture daemon{{.verbosity = "trace", .start = false}};
    int log_pipe[2];
    ASSERT_EQ(::pipe2(log_pipe, O_CLOEXEC), 0);
    daemon.start(log_pipe[1]);
    ::close(log_pipe[1]);
    std::array<char, 256> start_of_log{};
    EXPECT_GT(::read(log_pipe[0], start_of_log.data(), start_of_log.size()), 0);
    ::close(log_pipe[0]);

    // Each call is logged, into the pipe that nobody reads any more.
    for (int call = 0; call < 3; ++call)
    {
        const auto version = daemon.run_client({"version"});
        EXPECT_EQ(version.exit_code, 0) << version.error;
        EXPECT_THAT(version.output, HasSubstr("kestroviad"));
    }
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(DaemonService, badOptionValuesEndItWithTheirMessage)
{
    DaemonFixture daemon{{.start = false}};
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--verbosity", "Info"},
         "error: invalid logging verbosity: Info. Valid levels are: "
         "error|warning|info|debug|trace.\n"},
        {{"--logger", "Platform"}, "error: invalid logger option 'Platform'\n"},
        {{"--verbosity", "info", "--logger", "syslog"}, "error: invalid logger option 'syslog'\n"}};
    for (const auto& [arguments, message] : cases)
    {
        SCOPED_TRACE(message);
        std::vector<std::string> argv{test::daemon_program().string(), "--address",
                                      daemon.address()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto result = test::run_process(argv, daemon.environment());
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_THAT(result.error, EndsWith(message));
        EXPECT_FALSE(fs::exists(daemon.socket_path()));
    }
}

TEST(DaemonService, secondDaemonCannotTakeTheSocket)
{
    DaemonFixture daemon;
    const auto client = daemon.stub(test::TestCertificateAuthority::self_signed("client"));
    ASSERT_TRUE(served(call_version(*client)));

    // A daemon of another storage on the same socket.
    const test::TempDir other;
    auto environment = daemon.environment();
    environment.emplace_back("KESTROVIA_STORAGE", (other / "storage").string());
    const auto second = test::run_process(
        {test::daemon_program().string(), "--logger", "stderr", "--address", daemon.address()},
        environment);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_THAT(second.error, HasSubstr("error: Failed to start kestrovia gRPC service at " +
                                        daemon.address() + ".\n"));
    EXPECT_TRUE(ping(*client).ok());

    // One of the same storage is refused before it looks at the socket.
    const auto same = test::run_process(
        {test::daemon_program().string(), "--logger", "stderr", "--address", daemon.address()},
        daemon.environment());
    EXPECT_EQ(same.exit_code, 1);
    EXPECT_THAT(same.error,
                HasSubstr("error: Another kestroviad is using " + daemon.storage().string()));
    EXPECT_TRUE(ping(*client).ok());
}

TEST(DaemonService, aHeldTcpAddressIsRefusedBeforeTheStorageIsTouched)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const auto held = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    DaemonFixture daemon{{.start = false}};
    const auto result = test::run_process(
        {test::daemon_program().string(), "--logger", "stderr", "--address", held},
        daemon.environment());
    ::close(listener);

    EXPECT_EQ(result.exit_code, 1);
    EXPECT_THAT(result.error,
                EndsWith("error: Failed to start kestrovia gRPC service at " + held + ".\n"));
    // Nothing but the claim on the storage, which comes before everything else.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator{daemon.storage()})
        entries.push_back(entry.path().filename().string());
    EXPECT_THAT(entries, ElementsAre("kestroviad.lock"));
}

TEST(DaemonService, installWritesAUnitThatVerifiesAndTrustsOnlyTheFirstUser)
{
    DaemonFixture daemon{{.start = false}};
    ASSERT_EQ(daemon.install_client().exit_code, 0);

    const auto unit = daemon.unit_folder() / "kestrovia.service";
    const auto checked =
        test::run_process({"/usr/bin/systemd-analyze", "verify", unit.string()}, {});
    EXPECT_EQ(checked.exit_code, 0);
    EXPECT_EQ(checked.output + checked.error, "");
    const auto text = read(unit);
    EXPECT_THAT(text, HasSubstr("ExecStart=\"" + test::daemon_program().string() + "\" /svc\n"));
    EXPECT_THAT(text,
                HasSubstr("Environment=\"KESTROVIA_STORAGE=" + daemon.storage().string() + "\"\n"));
    EXPECT_TRUE(
        fs::is_symlink(daemon.unit_folder() / "multi-user.target.wants" / "kestrovia.service"));

    // A second install, by the same or another user, adds nobody.
    const auto store =
        daemon.storage() / "data" / "authenticated-certs" / "kestrovia_client_certs.pem";
    const auto trusted = read(store);
    ASSERT_FALSE(trusted.empty());
    fs::remove_all(daemon.client_home());
    EXPECT_EQ(daemon.install_client().exit_code, 0);
    EXPECT_EQ(read(store), trusted);
}

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket
{
public:
    explicit NotifySocket(fs::path path) : socket_path{std::move(path)}
    {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error{"cannot bind the notification socket"};
    }
    ~NotifySocket() { ::close(fd); }

    // The states of the next message, or nothing after a generous wait.
    std::optional<std::string> next()
    {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 120000) != 1)
            return std::nullopt;
        char buffer[4096];
        const auto size = ::recv(fd, buffer, sizeof buffer, 0);
        return size < 0 ? std::nullopt : std::optional{std::string(buffer, size)};
    }

    const fs::path socket_path;

private:
    int fd{-1};
};

TEST(DaemonService, underTheServiceManagerItReportsReadyAndStopping)
{
    const test::TempDir notify_dir;
    NotifySocket notify{notify_dir / "notify"};
    DaemonFixture daemon{
        {.mode = "/svc", .environment = {{"NOTIFY_SOCKET", notify.socket_path.string()}}}};

    EXPECT_EQ(notify.next(), std::optional<std::string>{"READY=1"});
    const auto client = daemon.stub(test::TestCertificateAuthority::self_signed("client"));
    EXPECT_TRUE(served(call_version(*client)));

    ::kill(daemon.process_id(), SIGTERM);
    EXPECT_EQ(notify.next(), std::optional<std::string>{"STOPPING=1"});
    EXPECT_EQ(daemon.wait_for_exit(), std::optional{0}) << daemon.log();
    EXPECT_THAT(daemon.log(), HasSubstr("] [info] [daemon] Goodbye!\n"));
}

// Run as the README runs it, nothing restarts the daemon but itself: a change of its settings
// restarts it in place (the same process, the same arguments), and the client that made the
// change returns once the restarted daemon answers.
TEST(DaemonService, aSettingsChangeRestartsItInPlace)
{
    DaemonFixture daemon;
    ASSERT_EQ(daemon.run_client({"version"}).exit_code, 0) << daemon.log();
    const auto settings_file = daemon.storage() / "kestroviad.conf";

    const auto set = daemon.run_client({"set", "local.privileged-mounts=true"});
    ASSERT_EQ(set.exit_code, 0) << set.error << daemon.log();
    const auto get = daemon.run_client({"get", "local.privileged-mounts"});
    EXPECT_EQ(get.exit_code, 0) << get.error << daemon.log();
    EXPECT_EQ(get.output, "true\n");
    EXPECT_EQ(::kill(daemon.process_id(), 0), 0) << "the same process serves";

    auto log = daemon.log();
    EXPECT_THAT(log, HasSubstr("] [info] [daemon] Setting local.privileged-mounts changed in " +
                               settings_file.string() + ": restarting the daemon to apply it\n"));
    EXPECT_EQ(
        count_of(log, "] [info] [daemon] Daemon arguments: " + test::daemon_program().string() +
                          " --logger stderr --verbosity debug --address " + daemon.address() +
                          "\n"),
        2u)
        << log;

    // The restarted daemon holds its storage again: a second daemon of the same storage, at an
    // address of its own, is refused.
    const test::TempDir elsewhere;
    const auto second = test::run_process({test::daemon_program().string(), "--logger", "stderr",
                                           "--address", "unix:" + (elsewhere / "s").string()},
                                          daemon.environment());
    EXPECT_EQ(second.exit_code, 1) << second.error;
    EXPECT_THAT(second.error,
                HasSubstr("error: Another kestroviad is using " + daemon.storage().string()));

    // Neither the same value again nor a change of the file's mode is a change of the settings;
    // an edit by another program is.
    ASSERT_EQ(daemon.run_client({"set", "local.privileged-mounts=on"}).exit_code, 0);
    fs::permissions(settings_file,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_EQ(daemon.run_client({"version"}).exit_code, 0);
    EXPECT_EQ(count_of(daemon.log(), "restarting the daemon"), 1u) << daemon.log();

    std::ofstream{settings_file, std::ios::app} << "local.bridged-network=eth7\n";
    ASSERT_TRUE(daemon.wait_for_log("Setting local.bridged-network changed in ")) << daemon.log();
    // Nobody waits for this restart: the daemon answers again after a while.
    EXPECT_TRUE(test::eventually(
        [&daemon]
        {
            const auto bridged = daemon.run_client({"get", "local.bridged-network"});
            return bridged.exit_code == 0 && bridged.output == "eth7\n";
        }))
        << daemon.log();
    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

// A peer that opens a call and never sends its request holds neither a restart nor a stop: its
// call is cancelled after a short grace. The restart comes right after the instances' save, with
// the daemon's logger still writing.
// The sockets that the process holds open.
std::size_t sockets_held_by(pid_t process)
{
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator{fs::path{"/proc"} / std::to_string(process) / "fd", error})
        if (fs::read_symlink(entry.path(), error).string().starts_with("socket:"))
            ++count;
    return count;
}

// Opens `count` connections to the daemon that say nothing, waits until the daemon holds them all
// or has failed to accept one, and closes them. Whether it held them all.
bool burst_of_connections(const DaemonFixture& daemon, std::size_t count)
{
    std::vector<int> connections;
    for (std::size_t i = 0; i < count; ++i)
    {
        const int connection = connect_to_socket(daemon.socket_path());
        EXPECT_GE(connection, 0) << std::strerror(errno);
        if (connection >= 0)
            connections.push_back(connection);
    }
    const bool held = eventually(
        [&]
        {
            return sockets_held_by(daemon.process_id()) > count ||
                   daemon.log().find("Failed accept4") != std::string::npos;
        });
    for (const auto connection : connections)
        ::close(connection);
    return held;
}

// The RPC server stops accepting for good at the first accept that finds the descriptor table
// full. A daemon started under a soft limit of open files far below its hard limit (as a shell or
// a service manager leaves it) takes the room its hard limit allows: a burst of connections
// beyond the soft limit leaves it reachable.
TEST(DaemonService, aBurstOfConnectionsBeyondItsSoftLimitLeavesItServing)
{
    constexpr rlim_t soft_limit = 48;
    constexpr std::size_t burst = 64;
    rlimit inherited{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &inherited), 0);
    if (inherited.rlim_max < 4 * burst)
        GTEST_SKIP() << "the hard limit of open files leaves no room for the burst";

    DaemonFixture daemon{{.start = false}};
    {
        // Only the daemon starts under the low limit; this process takes its own back at once.
        auto lowered = inherited;
        lowered.rlim_cur = soft_limit;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const std::unique_ptr<rlimit, void (*)(rlimit*)> restore{
            &inherited, [](rlimit* limit) { ::setrlimit(RLIMIT_NOFILE, limit); }};
        daemon.start();
    }
    const auto first = daemon.run_client({"version"}, {}, 60s);
    ASSERT_EQ(first.exit_code, 0) << first.error << daemon.log_tail();

    const bool held = burst_of_connections(daemon, burst);
    EXPECT_TRUE(held) << "the daemon neither took the connections nor refused one";
    EXPECT_EQ(daemon.log().find("Failed accept4"), std::string::npos) << daemon.log_tail();

    const auto after = daemon.run_client({"list"}, {}, 60s);
    EXPECT_EQ(after.exit_code, 0) << after.error << daemon.log_tail();
    EXPECT_EQ(daemon.stop(), 0);
}

// Where its hard limit leaves the daemon no room for a burst, the accept that fails ends the RPC
// server's listener: the daemon restarts in place, its instances' state saved, and listens anew.
TEST(DaemonService, aDaemonThatRanOutOfDescriptorsRestartsAndIsReachableAgain)
{
    DaemonFixture daemon;
    const auto first = daemon.run_client({"version"}, {}, 60s);
    ASSERT_EQ(first.exit_code, 0) << first.error << daemon.log_tail();
    const rlimit low{48, 48};
    ASSERT_EQ(::prlimit(daemon.process_id(), RLIMIT_NOFILE, &low, nullptr), 0)
        << std::strerror(errno);

    burst_of_connections(daemon, 64);
    EXPECT_TRUE(
        eventually([&] { return daemon.run_client({"list"}, {}, 20s).exit_code == 0; }, 120s))
        << daemon.log_tail();
    const auto log = daemon.log();
    EXPECT_THAT(log, HasSubstr("] [error] [grpc] Failed accept4: Too many open files"));
    EXPECT_THAT(log, HasSubstr("] [info] [daemon] Restarting in place\n"));
    EXPECT_EQ(::kill(daemon.process_id(), 0), 0) << "the same process serves";
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(DaemonService, aCallThatNeverSendsItsRequestHoldsUpNeitherARestartNorAStop)
{
    DaemonFixture daemon;
    ASSERT_EQ(daemon.run_client({"version"}).exit_code, 0) << daemon.log();
    const auto stub = daemon.stub(daemon.client_identity());
    const auto hold_a_silent_call = [&stub](grpc::ClientContext& context)
    {
        context.set_deadline(std::chrono::system_clock::now() + 600s);
        auto stream = stub->version(&context);
        // The call is under way at the server once a call made after it has been answered.
        EXPECT_TRUE(served(call_version(*stub)));
        return stream;
    };

    {
        grpc::ClientContext silent;
        const auto held = hold_a_silent_call(silent);
        const auto set = daemon.run_client({"set", "local.privileged-mounts=true"}, {}, 150s);
        ASSERT_EQ(set.exit_code, 0) << set.error << daemon.log_tail();
        EXPECT_EQ(::kill(daemon.process_id(), 0), 0) << "the same process serves";
        const auto log = daemon.log();
        const auto goodbye = log.find("] [info] [daemon] Goodbye!\n");
        const auto restarting = log.find("] [info] [daemon] Restarting in place\n");
        ASSERT_NE(restarting, std::string::npos) << log;
        EXPECT_LT(goodbye, restarting) << log;
        EXPECT_EQ(count_of(log, "] [info] [daemon] Daemon arguments: "), 2u) << log;
    }

    grpc::ClientContext silent;
    const auto held = hold_a_silent_call(silent);
    ::kill(daemon.process_id(), SIGTERM);
    EXPECT_EQ(daemon.wait_for_exit(100s), std::optional{0}) << daemon.log_tail();
}

// Under the service manager the daemon ends with the restart code for the manager to restart
// it, as its unit says.
TEST(DaemonService, aSettingsChangeEndsTheServiceWithTheRestartCode)
{
    const test::TempDir notify_dir;
    NotifySocket notify{notify_dir / "notify"};
    DaemonFixture daemon{
        {.mode = "/svc", .environment = {{"NOTIFY_SOCKET", notify.socket_path.string()}}}};
    EXPECT_EQ(notify.next(), std::optional<std::string>{"READY=1"});

    std::ofstream{daemon.storage() / "kestroviad.conf", std::ios::app}
        << "[General]\nlocal.bridged-network=eth7\n";
    EXPECT_EQ(daemon.wait_for_exit(), std::optional{42}) << daemon.log();
    EXPECT_THAT(daemon.log(), HasSubstr("] [info] [daemon] Setting local.bridged-network changed"));
    EXPECT_THAT(daemon.log(), HasSubstr("] [info] [daemon] Goodbye!\n"));
}

TEST(DaemonService, modesAreChosenByTheirExactNameOnly)
{
    for (const auto* mode : {"/Install", "/SVC"})
    {
        SCOPED_TRACE(mode);
        DaemonFixture daemon{{.mode = mode}};
        EXPECT_EQ(daemon.stop(), 0) << daemon.log();
        EXPECT_THAT(daemon.log(), HasSubstr("] [info] [daemon] Daemon arguments: " +
                                            test::daemon_program().string() + " " + mode + " "));
        EXPECT_FALSE(fs::exists(daemon.unit_folder() / "kestrovia.service"));
    }
}

TEST(DaemonService, serviceModeOutsideTheServiceManagerFails)
{
    DaemonFixture daemon{{.start = false}};
    const auto result =
        test::run_process({test::daemon_program().string(), "/svc", "--address", daemon.address()},
                          daemon.environment());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_THAT(result.error,
                HasSubstr("error: \"/svc\" runs the daemon under the service manager only"));
    EXPECT_FALSE(fs::exists(daemon.socket_path()));
}

TEST(DaemonService, clientProgramRunsInTheFixturesHome)
{
    DaemonFixture daemon;
    const auto help = daemon.run_client({"--help"});
    EXPECT_EQ(help.exit_code, 0) << help.error;
    EXPECT_THAT(help.output, HasSubstr("Usage:"));
}
} // namespace
} // namespace kestrovia
