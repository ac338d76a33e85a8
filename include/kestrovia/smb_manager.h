// The host's shares of folders for native mounts. Here they are served by a share server of the
// daemon's own (smbd with a configuration, state and sockets below the daemon's data, listening
// on the loopback address and on the host's side of the networks whose instances mount shares,
// never on every interface); no system-wide server is used or touched. It has a port of its own,
// so that it never meets the host's own share server. The server runs detached, so that shares
// outlive a restart of the daemon as the host's shares would, and it is started with the first
// share and ended with the last. Its files are under "<storage>/data/smb", its port in
// "<storage>/data/smb/port"; the first password given for an account becomes the account's SMB
// password, which the server then checks. The server never sees a shared folder's path: each
// share's folder is mounted from its descriptor onto a place of the manager's own
// (held_folders_place) and served from there, so a folder of any name is shared as it is, and
// nothing done to its path afterwards (the folder swapped for a link, say) changes what the share
// serves. A share whose folder is no longer held (after the host restarted) is no share and is made
// again when asked for. A folder removed and made again at its path, a checkout made afresh say,
// is served in its place at once: the folder above it is watched, the new folder is held in place
// of the removed one (never a link put there, nor a folder the account cannot fully control), and
// the server's workers that serve the share's connections end, so that the instances' cifs
// clients connect again and find the new folder. A folder moved away is served until it is
// removed: the files that an instance holds open there could not be opened again in the new one.
// The server's end is watched (a descriptor of its process that becomes readable when it ends):
// a server that ends while shares exist is started again at once, on its port, so that the
// instances' cifs clients reconnect by themselves.
#pragma once

#include <kestrovia/utils/unique_fd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kestrovia
{
struct SmbServerConfig
{
    // Configuration, state, sockets and logs of the server; made owner-only.
    std::filesystem::path root;
    // Where the server always listens.
    std::string listen_address{"127.0.0.1"};
    // 0 for a port of the server's own: one that was free when it was first needed, kept in
    // "<root>/port" and picked again only when it is taken while the server is down.
    int port{0};
    // The name under which the instances reach the server; empty for the host's own name.
    std::string host_name;
};

struct SmbManager
{
    explicit SmbManager(SmbServerConfig config);
    // Stops watching the server (which runs on) and joins the watcher.
    virtual ~SmbManager();
    SmbManager(const SmbManager&) = delete;
    SmbManager& operator=(const SmbManager&) = delete;

    virtual bool share_exists(const std::string& name) const;
    // Whether the share exists and serves the very folder that is at `directory` now.
    virtual bool share_serves(const std::string& name, const std::string& directory) const;
    // Shares the directory for the account alone, unless a share of that name exists (which is
    // then left as it is), and makes sure the server answers at `reached_at`, the IPv4 address
    // that the instance dials: an address that the host holds (its side of a bridge) is added to
    // those the server listens on; any other is that of the emulator's user networking, which
    // carries the instance's connections to it to the host's loopback. Throws std::runtime_error
    // when the account is unknown, has no full control of the directory, or the share cannot be
    // made or served, also when a folder of the server's own is a link or not the daemon's.
    virtual void create_share(const std::string& name, const std::string& directory,
                              const std::string& account, const std::string& reached_at = {}) const;
    // A removal that fails is only logged.
    virtual void remove_share(const std::string& name) const;
    // Starts the server again if the share exists and the server ended (killed, say); throws
    // std::runtime_error when it does not start.
    virtual void ensure_served(const std::string& name) const;
    // Removes every share of the manager's own making that `kept` does not name (what a crash
    // between a share's making and the record of its mount left), lets go of the folders held
    // for no share, and stops the server when it is left serving nothing. A share that the
    // configuration holds but this manager did not make stays. Failures are only logged.
    virtual void remove_shares_except(const std::unordered_set<std::string>& kept) const;

    // What the host's own account database holds elsewhere: the SMB password of the account,
    // which the server checks. The first password given for an account becomes its password;
    // one the server already has stays, and the server refuses a guest that presents another.
    // Throws std::runtime_error; the password is never logged.
    virtual void ensure_account_password(const std::string& account,
                                         const std::string& password) const;
    // The host name that instances mount the shares from when nothing better is known.
    virtual std::string host_name() const;
    // The port that the server listens on.
    virtual int port() const;

    const SmbServerConfig& server_config() const noexcept { return config; }

private:
    void prepare_configuration() const;
    void ensure_server_running() const;
    void reload_server() const;
    void restart_server() const;
    void stop_server() const;
    long server_pid() const;
    std::filesystem::path config_file() const;
    int server_port(bool may_pick) const;
    // Records an address of the host's that the server must listen on; true when the running
    // server does not listen there yet.
    bool add_listen_address(const std::string& address) const;
    std::vector<std::string> listen_addresses() const;
    // Where the server finds the folder of a share: the folder itself, mounted there from its
    // descriptor, so that nothing done to the folder's path later changes what the share serves.
    std::filesystem::path held_folder(const std::string& name) const;
    void hold_folder(const std::string& name, int folder) const;
    void release_folder(const std::string& name) const;
    // Forgets the shares whose folders are no longer held and lets go of folders held for no
    // share.
    void drop_unheld_shares() const;
    // Has the watcher tell when something is made at the path of the share's folder, given by
    // the share's record in "<root>/folders"; under `mutex`.
    void watch_folder(const std::string& name) const;
    // Holds the folder that is at the share's path now in place of the one held, when that one
    // was removed and the new one is a folder that the share's account fully controls, and ends
    // the share's connections; under `mutex`. A failure is logged.
    void follow_replacement(const std::string& name, const std::string& section) const;
    // The watcher's handling of what its watch of the folders read: the folders above shared
    // folders in which entries of these names were made.
    void follow_replacements(const std::vector<std::pair<int, std::string>>& made) const;
    // Ends the server's workers that serve connections to the share, which their clients make
    // again; under `mutex`.
    void end_share_connections(const std::string& name) const;
    // Starts the watcher unless it runs; under `watch_mutex`.
    void start_watcher() const;
    // The content of the server's file `name` below the root; never read through a link.
    std::string read_state(const std::string& name) const;

    // Has the watcher wait for the end of the server's process `pid` (starting the watcher the
    // first time); under `mutex`.
    void watch_server(long pid) const;
    // The watcher's loop: it waits for the end of the process it was given, or to be given
    // another, and hands an end to recover_server.
    void watch_for_ends() const;
    // Starts the server again when it ended while shares exist; an end that the last share's
    // removal made is none. A failure, or a server that could not keep its port, is logged with
    // what the user must do, since the instances' mounts cannot reconnect then.
    void recover_server(long ended) const;

    const SmbServerConfig config;
    mutable std::mutex mutex;

    // The watcher's state (a leaf lock, taken under `mutex` or alone): the process it waits for,
    // whether it must end, and the event that wakes it for either.
    mutable std::mutex watch_mutex;
    mutable long watched_pid{0};
    mutable bool watching_ended{false};
    mutable utils::UniqueFd watch_wake;
    mutable std::thread watcher;
    // What is made in the folders above the shared folders (an inotify descriptor that the
    // watcher reads), and which folder each of its watches is of (under `mutex`).
    const utils::UniqueFd folder_events;
    mutable std::map<int, std::filesystem::path> watched_parents;
};

// Where the manager over `root` holds the folders of its shares:
// "/run/kestrovia/shares/<UUID of root>". It lies outside the daemon's storage, whose walks (the
// restriction of its modes at start-up, say) must never reach into a user's folder, and a restart
// of the host empties it, as it ends the holds.
std::filesystem::path held_folders_place(const std::filesystem::path& root);

// The manager that the backends share for the whole life of the process, over "smb" below the
// daemon's data directory.
const SmbManager& process_smb_manager();
} // namespace kestrovia
