#include "mocks/mock_libssh.h"
#include "support/capturing_logger.h"
#include "support/replaced_singleton.h"
#include "support/scoped_env.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"

#include <kestrovia/ssh/known_host_key.h>
#include <kestrovia/ssh/openssh_key_provider.h>
#include <kestrovia/ssh/plain_ssh_session.h>
#include <kestrovia/ssh/ssh_banner_probe.h>
#include <kestrovia/ssh/ssh_client_key_provider.h>
#include <kestrovia/utils/standard_paths.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using namespace testing;
using namespace std::chrono_literals;
using kestrovia::logging::Level;

namespace kestrovia::test
{
namespace
{
class SSHSessionTest : public Test
{
protected:
    PlainSSHSession connect()
    {
        return PlainSSHSession{sshd.host(), sshd.port(), sshd.user(), keys};
    }

    SshdServer sshd;
    SSHClientKeyProvider keys{sshd.client_private_key()};
};

struct Run
{
    int status;
    std::string out;
    std::string err;
};

Run run(SSHSession& session, const std::string& command)
{
    auto process = session.exec(command);
    const int status = process->exit_status(10s);
    return {status, process->read_stdout(), process->read_stderr()};
}

TEST_F(SSHSessionTest, runs_commands_and_returns_their_output_and_exit_code)
{
    auto session = connect();
    EXPECT_TRUE(session.is_connected());

    struct Case
    {
        std::string command;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases{
        {"echo hi; echo err >&2; exit 3", 3, "hi\n", "err\n"},
        {"true", 0, "", ""},
        // more than one 256-byte read of each stream
        {"head -c 5000 /dev/zero | tr '\\0' a; head -c 3000 /dev/zero | tr '\\0' b >&2", 0,
         std::string(5000, 'a'), std::string(3000, 'b')},
        {"printf 'no newline'; exit 255", 255, "no newline", ""},
    };
    for (const auto& c : cases)
    {
        const auto result = run(session, c.command);
        EXPECT_EQ(result.status, c.status) << c.command;
        EXPECT_EQ(result.out, c.out) << c.command;
        EXPECT_EQ(result.err, c.err) << c.command;
    }
}

// How many connections the server has taken so far.
std::size_t connections_served(const SshdServer& sshd)
{
    const auto log = sshd.log();
    std::size_t count = 0;
    for (auto at = log.find("Connection from"); at != std::string::npos;
         at = log.find("Connection from", at + 1))
        ++count;
    return count;
}

TEST_F(SSHSessionTest, runs_on_the_connection_on_which_the_probe_saw_the_server)
{
    const auto before = connections_served(sshd);
    SSHBannerProbe probe{sshd.host(), sshd.port()};
    ASSERT_TRUE(probe.banner_seen(10s));
    auto connection = probe.take_connection();
    ASSERT_TRUE(connection);
    const auto fd = connection.get();
    {
        PlainSSHSession session{sshd.host(), sshd.port(), sshd.user(),
                                keys,        {},          std::move(connection)};
        EXPECT_EQ(Libssh::instance().ssh_get_fd(session.native_handle()), fd);
        EXPECT_EQ(run(session, "echo probed").out, "probed\n");
    }
    // The session's end closed the connection, the only one the server saw.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(connections_served(sshd) - before, 1u) << sshd.log();

    // A connection whose server has gone fails as a connect would, and is not leaked.
    SSHBannerProbe again{sshd.host(), sshd.port()};
    ASSERT_TRUE(again.banner_seen(10s));
    auto stale = again.take_connection();
    const auto stale_fd = stale.get();
    ::shutdown(stale_fd, SHUT_RDWR);
    EXPECT_THROW(
        (PlainSSHSession{sshd.host(), sshd.port(), sshd.user(), keys, {}, std::move(stale)}),
        SSHException);
    EXPECT_EQ(::fcntl(stale_fd, F_GETFD), -1);
}

TEST_F(SSHSessionTest, keeps_an_exit_status_that_arrives_while_the_output_is_read)
{
    auto session = connect();
    auto process = session.exec("echo early; exit 7");
    EXPECT_EQ(process->read_stdout(), "early\n");
    EXPECT_EQ(process->exit_status(5s), 7);
    // Once everything was read and the channel closed, further reads give nothing at once.
    EXPECT_EQ(process->read_stdout(), "");
    EXPECT_EQ(process->read_stderr(), "");
}

TEST_F(SSHSessionTest, a_command_that_outlives_its_limit_raises_the_timeout_for_good)
{
    auto session = connect();
    auto process = session.exec("sleep 1");

    const auto expected = "failed to obtain exit status for remote process 'sleep 1': timed out "
                          "after 100 ms";
    EXPECT_THAT([&] { process->exit_status(100ms); },
                ThrowsMessage<SSHProcessTimeoutException>(StrEq(expected)));
    std::this_thread::sleep_for(1500ms);
    EXPECT_THAT([&] { process->exit_status(5s); },
                ThrowsMessage<SSHProcessTimeoutException>(StrEq(expected)));
    EXPECT_THROW(process->exit_status_known(5s), SSHProcessTimeoutException);

    // The time-out released the session.
    EXPECT_EQ(run(session, "echo next").out, "next\n");
}

TEST_F(SSHSessionTest, asking_whether_the_status_is_known_remembers_no_timeout)
{
    auto session = connect();
    auto process = session.exec("sleep 0.5; exit 4");
    EXPECT_FALSE(process->exit_status_known(50ms));
    EXPECT_FALSE(process->exit_status_known(0ms));
    EXPECT_TRUE(process->exit_status_known(10s));
    EXPECT_EQ(process->exit_status(0ms), 4);
    EXPECT_EQ(process->exit_status(0ms), 4);
}

TEST_F(SSHSessionTest, a_second_command_waits_until_the_first_one_gave_its_status)
{
    auto session = connect();
    auto first = session.exec("echo one");

    std::atomic<bool> second_started{false};
    auto second = std::async(std::launch::async,
                             [&]
                             {
                                 auto process = session.exec("echo two");
                                 second_started = true;
                                 return process->exit_status(10s);
                             });
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
    EXPECT_FALSE(second_started);

    EXPECT_EQ(first->exit_status(10s), 0);
    EXPECT_EQ(second.get(), 0);
    EXPECT_TRUE(second_started);
}

TEST_F(SSHSessionTest, a_moved_from_session_is_empty_and_refuses_commands_without_locking)
{
    auto session = connect();
    PlainSSHSession moved{std::move(session)};
    EXPECT_TRUE(session.is_empty());
    EXPECT_FALSE(session.is_connected());
    EXPECT_EQ(session.native_handle(), nullptr);
    EXPECT_NO_THROW(session.shutdown_socket());
    for (int i = 0; i < 2; ++i) // the failed exec left the lock free
        EXPECT_THAT([&] { session.exec("ls"); },
                    ThrowsMessage<SSHException>(StrEq(
                        "unable to create a channel for remote process: 'ls', the SSH session is "
                        "not connected")));

    EXPECT_FALSE(moved.is_empty());
    EXPECT_EQ(run(moved, "echo moved").out, "moved\n");

    auto other = connect();
    other = std::move(moved);
    EXPECT_TRUE(moved.is_empty());
    EXPECT_EQ(run(other, "echo assigned").out, "assigned\n");
}

TEST_F(SSHSessionTest, logs_commands_at_the_level_asked_and_the_disconnect)
{
    ScopedCapturingLogger logger;
    {
        auto session = connect();
        session.exec("echo loud")->exit_status(10s);
        session.exec("echo quiet", /*whisper=*/true)->exit_status(10s);
    }
    EXPECT_TRUE(logger->contains(Level::debug, "ssh session", "Executing 'echo loud'"));
    EXPECT_TRUE(logger->contains(Level::trace, "ssh session", "Executing 'echo quiet'"));
    EXPECT_TRUE(logger->contains(Level::trace, "ssh session", "disconnecting SSH session"));
}

// A port of 127.0.0.1 on which connections are refused for as long as the object lives: it is
// bound, so nothing else takes it, and never listened on.
class RefusingPort
{
public:
    RefusingPort() : fd{::socket(AF_INET, SOCK_STREAM, 0)}
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::system_error(errno, std::generic_category(), "bind");
        number = ntohs(addr.sin_port);
    }
    ~RefusingPort() { ::close(fd); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int port() const noexcept { return number; }

private:
    int fd;
    int number{0};
};

// This program's folder for SSH, made under `user`'s configuration folder for as long as the
// object lives: where the library would look for a configuration or known_hosts file of its own.
class ProgramSshFolder
{
public:
    explicit ProgramSshFolder(const TempDir& user)
        : config{"XDG_CONFIG_HOME", QByteArray::fromStdString((user / "config").string())},
          folder{StandardPaths::instance()
                     .writable_location(StandardPaths::LocationType::AppConfigLocation)
                     .toStdString() +
                 "/ssh"}
    {
        std::filesystem::create_directories(folder);
    }

    const std::filesystem::path& path() const noexcept { return folder; }

private:
    const ScopedEnv config;
    const std::filesystem::path folder;
};

TEST_F(SSHSessionTest, takes_nothing_from_the_ssh_configuration_files_of_the_user)
{
    // A user of their own, with a "config" both where OpenSSH's client looks and in this
    // program's folder for SSH, where the library would look for one.
    TempDir user;
    const ScopedEnv home{"HOME", QByteArray::fromStdString((user / "home").string())};
    const ProgramSshFolder program_folder{user};
    const auto& ssh_folder = program_folder.path();
    const auto openssh_folder = user / "home" / ".ssh";
    std::filesystem::create_directories(openssh_folder);

    const RefusingPort closed;
    const auto marker = user / "proxy-ran";
    const auto closed_port = std::to_string(closed.port());
    // Each would send the session elsewhere, through another program, as someone else, or with
    // algorithms this server lacks (its keys are ed25519; it offers no CBC cipher, no SHA-1 key
    // exchange), or make the library speak on the standard error.
    const std::vector<std::string> settings{
        "ProxyCommand /bin/sh -c 'touch " + marker.string() + "'",
        "ProxyJump nobody@127.0.0.1:" + closed_port,
        "Port " + closed_port,
        "Hostname 127.0.0.2",
        "User nobody",
        "Ciphers aes256-cbc",
        "KexAlgorithms diffie-hellman-group14-sha1",
        "HostKeyAlgorithms rsa-sha2-512",
        "PubkeyAcceptedKeyTypes rsa-sha2-512",
        "PubkeyAcceptedAlgorithms rsa-sha2-512",
        "LogLevel DEBUG3",
    };
    // What a command prints on a session made by `make`, or why there was none.
    const auto output_of = [](auto make) -> std::string
    {
        try
        {
            auto session = make();
            return run(session, "echo reached").out;
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
    };
    for (const auto& setting : settings)
    {
        SCOPED_TRACE(setting);
        for (const auto& folder : {ssh_folder, openssh_folder})
            std::ofstream{folder / "config", std::ios::trunc} << "Host *\n    " << setting << "\n";

        const ScopedCapturingLogger logger; // ours would go to the standard error
        testing::internal::CaptureStderr();
        EXPECT_EQ(output_of([&] { return connect(); }), "reached\n");
        // The daemon's sessions run on the connection its probe made.
        SSHBannerProbe probe{sshd.host(), sshd.port()};
        ASSERT_TRUE(probe.banner_seen(10s));
        EXPECT_EQ(output_of(
                      [&]
                      {
                          return PlainSSHSession{sshd.host(), sshd.port(), sshd.user(),
                                                 keys,        {},          probe.take_connection()};
                      }),
                  "reached\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(std::filesystem::exists(marker));
        std::filesystem::remove(marker);
    }
}

TEST_F(SSHSessionTest, fails_to_authenticate_with_a_key_the_server_does_not_know)
{
    TempDir data;
    OpenSSHKeyProvider unknown{data.path().string()};
    EXPECT_THAT([&] { PlainSSHSession(sshd.host(), sshd.port(), sshd.user(), unknown); },
                ThrowsMessage<SSHException>(StartsWith("ssh failed to authenticate: '")));

    // The daemon's key works once the server knows it.
    sshd.authorize_key(unknown.public_key_as_base64());
    PlainSSHSession session{sshd.host(), sshd.port(), sshd.user(), unknown};
    EXPECT_EQ(run(session, "echo in").out, "in\n");
}

TEST_F(SSHSessionTest, fails_to_connect_where_nothing_listens_and_logs_no_disconnect)
{
    ScopedCapturingLogger logger;
    const int port = sshd.port();
    sshd.stop();
    EXPECT_THAT([&] { PlainSSHSession("127.0.0.1", port, "nobody", keys); },
                ThrowsMessage<SSHException>(StartsWith("ssh connection failed: '")));
    EXPECT_FALSE(logger->contains("disconnecting SSH session"));
}

TEST(SSHSession, gives_up_on_a_server_that_never_answers_after_its_connect_limit)
{
    // A listener that accepts connections in the kernel but never speaks.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    SSHClientKeyProvider keys{""};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT([&] { PlainSSHSession("127.0.0.1", ntohs(addr.sin_port), "nobody", keys); },
                ThrowsMessage<SSHException>(StartsWith("ssh connection failed: '")));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
    ::close(fd);
}

TEST_F(SSHSessionTest, pins_the_host_key_of_the_first_connection_and_refuses_another_later)
{
    TempDir instance;
    const auto pin = instance / KnownHostKey::file_name;
    {
        PlainSSHSession first{sshd.host(), sshd.port(), sshd.user(), keys, pin};
        EXPECT_EQ(run(first, "echo first").out, "first\n");
    }
    ASSERT_TRUE(std::filesystem::exists(pin));
    const auto recorded = KnownHostKey{pin}.recorded();
    ASSERT_TRUE(recorded);
    // The same key, as OpenSSH writes it in its public key file.
    EXPECT_THAT(sshd.host_public_key(), StartsWith(recorded->type + " " + recorded->base64));

    sshd.restart();
    PlainSSHSession same{sshd.host(), sshd.port(), sshd.user(), keys, pin};
    EXPECT_EQ(run(same, "echo same").out, "same\n");

    sshd.restart(/*new_host_key=*/true);
    EXPECT_THAT([&] { PlainSSHSession(sshd.host(), sshd.port(), sshd.user(), keys, pin); },
                ThrowsMessage<SSHHostKeyMismatch>(
                    AllOf(HasSubstr("the SSH host key of 127.0.0.1:" + std::to_string(sshd.port()) +
                                    " has changed"),
                          HasSubstr("SHA256:"), HasSubstr("remove '" + pin.string() + "'"))));
    EXPECT_EQ(KnownHostKey{pin}.recorded(), recorded);
    // The refused server never saw a login attempt.
    const auto log = sshd.log();
    EXPECT_THAT(log.substr(log.rfind("Server listening")), Not(HasSubstr("publickey")));

    // Without a pin (the client's sessions), the new key is accepted.
    PlainSSHSession unpinned{sshd.host(), sshd.port(), sshd.user(), keys};
    EXPECT_EQ(run(unpinned, "echo unpinned").out, "unpinned\n");
}

// What `make` returns when run on a thread of its own in a mount namespace of its own, in which
// `folder` stands in place of /etc/ssh.
template <typename Make>
auto with_host_ssh_folder(const std::filesystem::path& folder, Make make)
{
    return std::async(std::launch::async,
                      [&]
                      {
                          if (::unshare(CLONE_NEWNS) != 0 ||
                              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                              ::mount(folder.c_str(), "/etc/ssh", nullptr, MS_BIND, nullptr) != 0)
                              throw std::system_error(errno, std::generic_category(),
                                                      "mount namespace");
                          return make();
                      })
        .get();
}

// A server with two host keys: ed25519, the type the library asks for first, and ecdsa. Where a
// known_hosts file the library reads holds an ecdsa entry for the server's address (say, from an
// OpenSSH client that once logged in there), the library would ask for that type first: the
// server would then show its other key, and a pin of its ed25519 key would refuse it as changed.
TEST_F(SSHSessionTest, the_host_key_the_server_shows_takes_nothing_from_known_hosts_files)
{
    TempDir server_dir;
    const auto ecdsa_key = server_dir / "host_ecdsa";
    ASSERT_EQ(run_program(
                  {"/usr/bin/ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", ecdsa_key.string()}),
              0);
    SshdServer server{{.extra_config = {"HostKey " + ecdsa_key.string()}}};
    SSHClientKeyProvider server_keys{server.client_private_key()};

    TempDir user;
    const ProgramSshFolder program_folder{user};
    const auto& ssh_folder = program_folder.path();
    const auto host_ssh_folder = user / "etc-ssh";
    std::filesystem::create_directories(host_ssh_folder);

    TempDir instance;
    const auto pin = instance / KnownHostKey::file_name;
    {
        PlainSSHSession first{server.host(), server.port(), server.user(), server_keys, pin};
    }
    const auto pinned = KnownHostKey{pin}.recorded();
    ASSERT_TRUE(pinned);
    ASSERT_EQ(pinned->type, "ssh-ed25519");

    std::string ecdsa_public_key;
    {
        std::ifstream in{ecdsa_key.string() + ".pub"};
        std::getline(in, ecdsa_public_key);
    }
    const auto entry =
        "[" + server.host() + "]:" + std::to_string(server.port()) + " " + ecdsa_public_key + "\n";

    // What a command prints on a session with the pin given, or why there was none; and the key
    // a pin that was empty recorded on it.
    struct Outcome
    {
        std::string output;
        std::optional<KnownHostKey::Key> recorded_anew;
    };
    const auto connect_twice = [&]
    {
        Outcome outcome;
        try
        {
            PlainSSHSession session{server.host(), server.port(), server.user(), server_keys, pin};
            outcome.output = run(session, "echo reached").out;
        }
        catch (const std::exception& e)
        {
            outcome.output = e.what();
        }
        TempDir other_instance;
        const auto fresh_pin = other_instance / KnownHostKey::file_name;
        try
        {
            PlainSSHSession session{server.host(), server.port(), server.user(), server_keys,
                                    fresh_pin};
        }
        catch (const std::exception&)
        {
        }
        outcome.recorded_anew = KnownHostKey{fresh_pin}.recorded();
        return outcome;
    };

    struct Case
    {
        std::string where;
        std::filesystem::path file;
        bool host_file;
    };
    const std::vector<Case> cases{
        {"the session's own ssh folder", ssh_folder / "known_hosts", false},
        {"the host's", host_ssh_folder / "ssh_known_hosts", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.where);
        std::ofstream{c.file, std::ios::trunc} << entry;
        const auto outcome =
            c.host_file ? with_host_ssh_folder(host_ssh_folder, connect_twice) : connect_twice();
        EXPECT_EQ(outcome.output, "reached\n");
        const auto recorded = outcome.recorded_anew.value_or(KnownHostKey::Key{"none", ""});
        EXPECT_EQ(recorded.type, pinned->type);
        EXPECT_EQ(recorded.base64, pinned->base64);
        std::filesystem::remove(c.file);
    }
}

TEST_F(SSHSessionTest, an_unreadable_pin_refuses_the_connection_instead_of_trusting_anew)
{
    TempDir instance;
    const auto pin = instance / KnownHostKey::file_name;
    std::ofstream{pin} << "\n";
    EXPECT_THAT([&] { PlainSSHSession(sshd.host(), sshd.port(), sshd.user(), keys, pin); },
                ThrowsMessage<SSHException>(HasSubstr("cannot be read")));
}

TEST_F(SSHSessionTest, a_rejected_option_names_it_with_its_value)
{
    ReplacedSingleton<Libssh, MockLibssh> lib;
    EXPECT_CALL(*lib, ssh_options_set(_, SSH_OPTIONS_PORT, _)).WillOnce(Return(SSH_ERROR));
    EXPECT_THAT([&] { connect(); },
                ThrowsMessage<SSHException>(StartsWith("libssh failed to set port option to '" +
                                                       std::to_string(sshd.port()) + "': '")));
}

TEST_F(SSHSessionTest, exit_status_failures_of_the_library_are_reported_and_kept)
{
    auto session = connect();
    ReplacedSingleton<Libssh, MockLibssh> lib;
    {
        // A command still running when its status is asked for: one that has ended may have
        // sent its status already, and then no event is needed.
        EXPECT_CALL(*lib, ssh_event_new()).WillOnce(Return(nullptr)).RetiresOnSaturation();
        auto process = session.exec("sleep 1");
        EXPECT_THAT([&] { process->exit_status(5s); },
                    ThrowsMessage<SSHProcessExitError>(
                        StrEq("failed to obtain exit status for remote process 'sleep 1': SSH "
                              "error: could not allocate event")));
        EXPECT_THROW(process->exit_status(5s), SSHProcessExitError);
    }
    {
        EXPECT_CALL(*lib, ssh_event_dopoll(_, _))
            .WillOnce(Invoke(
                [](auto, auto)
                {
                    errno = EBADF;
                    return SSH_ERROR;
                }))
            .RetiresOnSaturation();
        auto process = session.exec("sleep 1");
        EXPECT_THAT([&] { process->exit_status(5s); },
                    ThrowsMessage<SSHProcessExitError>(
                        HasSubstr("ssh_event_dopoll failed: Bad file descriptor")));
    }
    {
        EXPECT_CALL(*lib, ssh_add_channel_callbacks(_, _))
            .WillOnce(Return(SSH_ERROR))
            .RetiresOnSaturation();
        auto process = session.exec("sleep 1");
        EXPECT_THAT([&] { process->exit_status(5s); },
                    ThrowsMessage<SSHProcessExitError>(HasSubstr("could not register callback")));
    }
    {
        EXPECT_CALL(*lib, ssh_channel_read_timeout(_, _, _, _, _))
            .WillOnce(Return(SSH_ERROR))
            .RetiresOnSaturation();
        auto process = session.exec("sleep 1");
        EXPECT_THAT([&] { process->read_stdout(); },
                    ThrowsMessage<SSHException>(
                        StrEq("error while reading ssh channel for remote process 'sleep 1' - "
                              "error: -1")));
    }
    {
        EXPECT_CALL(*lib, ssh_is_connected(_)).WillOnce(Return(0)).RetiresOnSaturation();
        EXPECT_THAT([&] { session.exec("ls"); },
                    ThrowsMessage<SSHException>(HasSubstr("the SSH session is not connected")));
    }
}
} // namespace
} // namespace kestrovia::test
