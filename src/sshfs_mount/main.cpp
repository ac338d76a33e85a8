// sftp_mountd: serves one host folder into an instance. The daemon starts it with eight
// arguments (host, port, user, source, target, user map, group map, log level) and the private
// key in "KEY", and reads "Connected" on its standard output once the folder is served.
//
// Exit codes: 0 stopped by SIGINT or SIGTERM, 1 any failure (or the server ending by itself),
// 2 wrong arguments or no key, 9 no sshfs in the instance.
#include <kestrovia/logging/log.h>
#include <kestrovia/logging/multiplexing_logger.h>
#include <kestrovia/logging/standard_logger.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/ssh/libssh_initializer.h>
#include <kestrovia/ssh/plain_ssh_session.h>
#include <kestrovia/ssh/ssh_client_key_provider.h>
#include <kestrovia/sshfs_mount/parse_id_mappings.h>
#include <kestrovia/sshfs_mount/sftp_server.h>
#include <kestrovia/sshfs_mount/sshfs_missing_error.h>
#include <kestrovia/sshfs_mount/sshfs_mount.h>
#include <kestrovia/version.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace mpl = kestrovia::logging;
using namespace std::chrono_literals;

namespace
{
// The key leaves the environment before anything else happens: nothing started later inherits it,
// and its bytes are wiped where the process's initial environment is kept (/proc/<pid>/environ).
std::optional<std::string> take_key()
{
    char* value = std::getenv("KEY");
    if (!value)
        return std::nullopt;
    std::string key{value};
    // The whole "KEY=..." entry: getenv points just past its "=".
    constexpr std::size_t name_length = sizeof "KEY=" - 1;
    explicit_bzero(value - name_length, name_length + std::strlen(value));
    ::unsetenv("KEY");
    return key;
}

void install_logger(int level)
{
    const auto logging_level = static_cast<mpl::Level>(level);
    auto logger = kestrovia::platform::make_platform_logger(logging_level);
    if (!logger)
        logger = std::make_unique<mpl::StandardLogger>(logging_level);
    mpl::set_logger(std::make_shared<mpl::MultiplexingLogger>(std::move(logger)));
}
} // namespace

int main(int argc, char* argv[])
{
    const auto key = take_key();
    // Before any thread starts, so that every one of them writes without it.
    if (!kestrovia::give_up_keeping_set_id_bits())
    {
        std::cerr << "Cannot give up the capability to keep set-id bits on written files"
                  << std::endl;
        return 1;
    }
    kestrovia::LibsshInitializer libssh;
    // A daemon that goes away must not take the mount down by a write to a closed pipe.
    std::signal(SIGPIPE, SIG_IGN);
    // The daemon's own files are owner-only from creation, but what the instance makes in the
    // user's folder gets the modes it asks for, less the usual group and others write bits.
    ::umask(S_IWGRP | S_IWOTH);

    // The one word besides the eight arguments, for the build's own checks.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
    {
        std::cout << "sftp_mountd " << kestrovia::version_string << std::endl;
        return 0;
    }
    if (argc != 9)
    {
        std::cerr << "Incorrect arguments" << std::endl;
        return 2;
    }
    if (!key || key->empty())
    {
        std::cerr << "KEY not set" << std::endl;
        return 2;
    }

    const std::string host{argv[1]};
    const int port = std::atoi(argv[2]);
    const std::string username{argv[3]};
    const std::string source{argv[4]};
    const std::string target{argv[5]};
    const auto uid_mappings = kestrovia::parse_id_mappings(argv[6], std::cerr);
    const auto gid_mappings = kestrovia::parse_id_mappings(argv[7], std::cerr);
    install_logger(std::atoi(argv[8]));

    try
    {
        const auto watchdog = kestrovia::platform::make_quit_watchdog(500ms);
        const kestrovia::SSHClientKeyProvider key_provider{*key};
        auto session =
            std::make_unique<kestrovia::PlainSSHSession>(host, port, username, key_provider);
        kestrovia::SshfsMount mount{std::move(session), source, target, gid_mappings, uid_mappings};

        const auto signal =
            watchdog([&mount] { return mount.state() != kestrovia::SshfsMount::State::finished; });
        if (signal)
            std::cout << "Received signal " << *signal << ". Stopping" << std::endl;
        else
            std::cerr << "SFTP server thread stopped unexpectedly." << std::endl;

        mount.stop();
        // Done: nothing that main made needs to be taken apart first.
        kestrovia::Utils::instance().exit_process(signal ? 0 : 1);
    }
    catch (const kestrovia::SSHFSMissingError&)
    {
        std::cerr << "SSHFS was not found on the host: " << host << std::endl;
        return 9;
    }
    catch (const std::exception& e)
    {
        std::cerr << e.what();
        return 1;
    }
}
