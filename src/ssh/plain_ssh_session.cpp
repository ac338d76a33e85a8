#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/ssh/known_host_key.h>
#include <kestrovia/ssh/plain_ssh_process.h>
#include <kestrovia/ssh/plain_ssh_session.h>
#include <kestrovia/ssh/throw_on_error.h>
#include <kestrovia/utils/standard_paths.h>
#include <kestrovia/utils/top_catch_all.h>

#include <fmt/format.h>

#include <exception>
#include <string>

namespace kestrovia
{
namespace
{
constexpr auto category = "ssh session";
constexpr auto ciphers = "chacha20-poly1305@openssh.com,aes256-ctr";

std::string option_name(ssh_options_e type)
{
    switch (type)
    {
    case SSH_OPTIONS_HOST:
        return "host";
    case SSH_OPTIONS_PORT:
        return "port";
    case SSH_OPTIONS_USER:
        return "username";
    case SSH_OPTIONS_TIMEOUT:
        return "timeout";
    case SSH_OPTIONS_NODELAY:
        return "NODELAY";
    case SSH_OPTIONS_CIPHERS_C_S:
        return "client to server ciphers";
    case SSH_OPTIONS_CIPHERS_S_C:
        return "server to client ciphers";
    case SSH_OPTIONS_SSH_DIR:
        return "ssh config directory";
    case SSH_OPTIONS_FD:
        return "connection";
    case SSH_OPTIONS_PROCESS_CONFIG:
        return "process config";
    case SSH_OPTIONS_KNOWNHOSTS:
        return "known hosts file";
    case SSH_OPTIONS_GLOBAL_KNOWNHOSTS:
        return "global known hosts file";
    default:
        return "unknown";
    }
}

std::string option_value(ssh_options_e type, const void* value)
{
    switch (type)
    {
    case SSH_OPTIONS_PORT:
    case SSH_OPTIONS_NODELAY:
        return std::to_string(*static_cast<const int*>(value));
    case SSH_OPTIONS_FD:
        return std::to_string(*static_cast<const socket_t*>(value));
    case SSH_OPTIONS_TIMEOUT:
        return std::to_string(*static_cast<const long*>(value));
    case SSH_OPTIONS_PROCESS_CONFIG:
        return *static_cast<const bool*>(value) ? "true" : "false";
    case SSH_OPTIONS_HOST:
    case SSH_OPTIONS_USER:
    case SSH_OPTIONS_CIPHERS_C_S:
    case SSH_OPTIONS_CIPHERS_S_C:
    case SSH_OPTIONS_SSH_DIR:
    case SSH_OPTIONS_KNOWNHOSTS:
    case SSH_OPTIONS_GLOBAL_KNOWNHOSTS:
        return static_cast<const char*>(value);
    default:
        return fmt::format("{}", value);
    }
}
} // namespace

PlainSSHSession::PlainSSHSession(const std::string& host, int port, const std::string& username,
                                 const SSHKeyProvider& key_provider,
                                 const std::optional<std::filesystem::path>& known_host_key_file,
                                 utils::UniqueFd connection)
    : session{Libssh::instance().ssh_new()}
{
    if (!session)
        throw SSHException{"could not allocate ssh session"};

    const auto ssh_dir = StandardPaths::instance()
                             .writable_location(StandardPaths::LocationType::AppConfigLocation)
                             .toStdString() +
                         "/ssh";
    const long connect_timeout = 5;
    const int nodelay = 1;
    // The library would otherwise read OpenSSH's client configuration on connect, the host's and
    // one in the folder below, whose settings win over ours: a proxy program, another port or
    // host, other algorithms (a server of ours may lack them), compression, key renewals, its
    // own connect limit, and its debug output on our standard error. A session is only what is
    // set here.
    const bool process_config = false;
    // Nor its known hosts files, the folder's and the host's, though nothing is checked against
    // them: the library looks the server's address up there to choose which type of host key to
    // ask for first. An entry of another type (from an OpenSSH client's login there, say) would
    // make a server with several host keys show another key than the one an instance's pin
    // holds, refused as changed, and a first connection pin that one. Host keys are checked
    // against the pin alone, so the library is given an empty file for each.
    const auto no_known_hosts = "/dev/null";

    set_option(SSH_OPTIONS_PROCESS_CONFIG, &process_config);
    set_option(SSH_OPTIONS_HOST, host.c_str());
    set_option(SSH_OPTIONS_PORT, &port);
    set_option(SSH_OPTIONS_USER, username.c_str());
    set_option(SSH_OPTIONS_TIMEOUT, &connect_timeout);
    set_option(SSH_OPTIONS_NODELAY, &nodelay);
    set_option(SSH_OPTIONS_CIPHERS_C_S, ciphers);
    set_option(SSH_OPTIONS_CIPHERS_S_C, ciphers);
    set_option(SSH_OPTIONS_SSH_DIR, ssh_dir.c_str());
    set_option(SSH_OPTIONS_KNOWNHOSTS, no_known_hosts);
    set_option(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, no_known_hosts);
    if (connection)
    {
        const socket_t fd = connection.get();
        set_option(SSH_OPTIONS_FD, &fd);
        given_connection = std::move(connection);
    }

    try
    {
        connect_and_authenticate(host, port, key_provider, known_host_key_file);
    }
    catch (...)
    {
        end_connection();
        throw;
    }
}

void PlainSSHSession::connect_and_authenticate(
    const std::string& host, int port, const SSHKeyProvider& key_provider,
    const std::optional<std::filesystem::path>& known_host_key_file)
{
    const long timeout = 10;
    auto* handle = session.get();
    SSH::throw_on_error(handle, "ssh connection failed", &Libssh::ssh_connect, handle);
    set_option(SSH_OPTIONS_TIMEOUT, &timeout);

    // The pin is checked before anything is sent that an impostor could act on, and recorded only
    // once the server has proven that it accepts our key.
    std::optional<KnownHostKey> pin;
    std::optional<KnownHostKey::Key> offered;
    if (known_host_key_file)
    {
        pin.emplace(*known_host_key_file);
        offered = KnownHostKey::server_key(handle);
        pin->check(*offered, host, port);
    }

    SSH::throw_on_error(handle, "ssh failed to authenticate", &Libssh::ssh_userauth_publickey,
                        handle, nullptr, key_provider.private_key());

    if (pin)
    {
        try
        {
            pin->record(*offered);
        }
        catch (const std::exception& e)
        {
            logging::log_warning(category, "{}", e.what());
        }
    }
}

PlainSSHSession::~PlainSSHSession()
{
    top_catch_all(category,
                  [this]
                  {
                      std::lock_guard lock{mutex};
                      if (!session)
                          return;
                      logging::log_trace(category, "disconnecting SSH session");
                      // Disconnecting frees the session's channels.
                      query_shell.close();
                      end_connection();
                      shutdown_socket();
                  });
}

// The library leaves a connection it was given open when it disconnects, and forgets it; it
// closes it itself only when it finds it broken (and forgets it then too), or when the session is
// freed while still holding it. So the session is disconnected first, and the connection closed
// here unless the library had closed it already. (A connect that fails before the library takes
// the connection up at all, only a configuration that does not read, leaves it open.)
void PlainSSHSession::end_connection() noexcept
{
    if (!session)
        return;
    auto& lib = Libssh::instance();
    const bool closed_by_library =
        given_connection && lib.ssh_get_fd(session.get()) != given_connection.get();
    lib.ssh_disconnect(session.get());
    if (closed_by_library)
        given_connection.release();
    given_connection.reset();
}

PlainSSHSession::PlainSSHSession(PlainSSHSession&& other)
{
    std::lock_guard lock{other.mutex};
    given_connection = std::move(other.given_connection);
    session = std::move(other.session);
    query_shell = std::move(other.query_shell);
}

PlainSSHSession& PlainSSHSession::operator=(PlainSSHSession&& other)
{
    if (this == &other)
        return *this;
    std::scoped_lock lock{mutex, other.mutex};
    query_shell.close();
    end_connection();
    session = std::move(other.session);
    given_connection = std::move(other.given_connection);
    query_shell = std::move(other.query_shell);
    return *this;
}

void PlainSSHSession::set_option(ssh_options_e type, const void* value)
{
    std::lock_guard lock{mutex};
    auto& lib = Libssh::instance();
    if (lib.ssh_options_set(session.get(), type, value) != SSH_OK)
        throw SSHException{fmt::format("libssh failed to set {} option to '{}': '{}'",
                                       option_name(type), option_value(type, value),
                                       SSH::error_text(session.get()))};
}

std::unique_ptr<SSHProcess> PlainSSHSession::exec(const std::string& cmd, bool whisper)
{
    std::unique_lock lock{mutex};
    logging::log(whisper ? logging::Level::trace : logging::Level::debug, category,
                 "Executing '{}'", cmd);
    return std::make_unique<PlainSSHProcess>(session.get(), cmd, std::move(lock));
}

std::unique_ptr<SSHProcess> PlainSSHSession::query(const std::string& cmd)
{
    std::unique_lock lock{mutex};
    logging::log_trace(category, "Querying '{}'", cmd);
    return std::make_unique<QueryShellProcess>(session.get(), query_shell, cmd, std::move(lock));
}

bool PlainSSHSession::is_connected() const
{
    std::lock_guard lock{mutex};
    return session && Libssh::instance().ssh_is_connected(session.get()) != 0;
}

bool PlainSSHSession::is_empty() const
{
    return !session;
}

ssh_session PlainSSHSession::native_handle()
{
    return session.get();
}

void PlainSSHSession::shutdown_socket()
{
    if (!session)
        return;
    const auto fd = Libssh::instance().ssh_get_fd(session.get());
    if (fd != -1)
        platform::Platform::instance().shutdown_socket(fd);
}
} // namespace kestrovia
