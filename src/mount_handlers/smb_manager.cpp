#include "private_files.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/process/process_factory.h>
#include <kestrovia/smb_manager.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/process_group.h>
#include <kestrovia/utils/string_utils.h>
#include <kestrovia/utils/unique_fd.h>

#include <QStandardPaths>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ifaddrs.h>
#include <iterator>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
namespace mpl = kestrovia::logging;
using namespace std::chrono_literals;

namespace kestrovia
{
namespace
{
constexpr auto category = "smb-mount-handler";
constexpr auto share_remark = "Kestrovia mount share";
constexpr int tool_timeout_ms = 30000;
constexpr auto server_deadline = 30s;
// The flags of move_mount(2), which the C library's headers may not all know.
constexpr unsigned move_mount_f_empty_path = 0x00000004;
constexpr unsigned move_mount_t_empty_path = 0x00000040;
constexpr unsigned move_mount_beneath = 0x00000200;

struct ToolResult
{
    bool finished{false};
    int exit_code{-1};
    std::string output;
    std::string error;

    bool succeeded() const { return finished && exit_code == 0; }
    std::string failure() const
    {
        const auto text = utils::trim(error.empty() ? output : error);
        if (!text.empty())
            return text;
        return finished ? fmt::format("exit code {}", exit_code) : std::string{"did not finish"};
    }
};

QString tool(const QString& name)
{
    auto path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {"/usr/sbin", "/usr/bin", "/sbin", "/bin"});
    return path.isEmpty() ? name : path;
}

// Runs a tool of the share server to its end. Secrets go to its standard input only, never into
// its arguments, which the process layer may log.
ToolResult run_tool(const QString& name, const QStringList& arguments,
                    const std::string& input = {})
{
    auto process = ProcessFactory::instance().create_process(tool(name), arguments);
    process->start();
    ToolResult result;
    if (!process->wait_for_started(tool_timeout_ms))
    {
        result.error = process->error_string().toStdString();
        return result;
    }
    if (!input.empty())
        process->write(QByteArray::fromStdString(input));
    process->close_write_channel();
    result.finished = process->wait_for_finished(tool_timeout_ms);
    if (!result.finished)
        process->kill();
    const auto state = process->process_state();
    if (state.exit_code)
        result.exit_code = *state.exit_code;
    if (state.error)
        result.finished = false;
    result.output = process->read_all_standard_output().toStdString();
    result.error = process->read_all_standard_error().toStdString();
    if (result.error.empty() && state.error)
        result.error = state.error->message.toStdString();
    return result;
}

// The configuration language has no quoting: a value with a line break would add lines of its
// own, "%" starts a substitution, white space at either end is dropped and a backslash at the end
// joins the next line. Only the daemon's own paths and addresses are written into it.
bool fits_configuration(const std::string& text)
{
    if (text.empty() || text.front() == ' ' || text.back() == ' ' || text.back() == '\\')
        return false;
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f || c == '%' || c == '"')
            return false;
    return true;
}

bool valid_share_name(const std::string& name)
{
    if (name.empty() || name.size() > 80)
        return false;
    for (const unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '_')
            return false;
    return true;
}

bool valid_account_name(const std::string& name)
{
    if (name.empty())
        return false;
    for (const unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != '$')
            return false;
    return true;
}

std::string read_text(const fs::path& path)
{
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// The share sections of the server, in file order: the name and the whole section text.
using Sections = std::vector<std::pair<std::string, std::string>>;

Sections parse_sections(const std::string& text)
{
    Sections sections;
    std::istringstream lines{text};
    for (std::string line; std::getline(lines, line);)
    {
        if (line.size() > 2 && line.front() == '[' && line.back() == ']')
            sections.emplace_back(line.substr(1, line.size() - 2), "");
        if (!sections.empty())
            sections.back().second += line + "\n";
    }
    return sections;
}

std::string render_sections(const Sections& sections)
{
    std::string text;
    for (const auto& [name, section] : sections)
        text += section;
    return text;
}

bool contains_section(const Sections& sections, const std::string& name)
{
    return std::any_of(sections.begin(), sections.end(),
                       [&](const auto& section) { return section.first == name; });
}

// The folders held in `place` that no section shares, named as their shares would be; listed
// before any is let go, which takes its entry out of `place`.
std::vector<std::string> unlisted_folders(const fs::path& place, const Sections& sections)
{
    std::vector<std::string> unlisted;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator{place, ignored})
        if (!contains_section(sections, entry.path().filename().string()))
            unlisted.push_back(entry.path().filename().string());
    return unlisted;
}

// The folder above the shared folder, and the shared folder's name in it.
std::pair<fs::path, std::string> parent_and_leaf(const std::string& directory)
{
    auto path = fs::path{directory}.lexically_normal();
    if (!path.has_filename() && path != path.root_path())
        path = path.parent_path();
    return {path.parent_path(), path.filename().string()};
}

// The kernel grants the superuser every access; another account needs to own the directory with
// every owner right. Rights through groups do not count.
bool controls_fully(uid_t uid, const struct stat& folder)
{
    return uid == 0 || (folder.st_uid == uid && (folder.st_mode & S_IRWXU) == S_IRWXU);
}

std::optional<uid_t> account_uid(const std::string& account)
{
    if (!valid_account_name(account))
        return std::nullopt;
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 16384> buffer{};
    if (::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->pw_uid;
}

// The account that a share section lets in.
std::string share_account(const std::string& section)
{
    constexpr std::string_view key{"\n    valid users = "};
    const auto at = section.find(key);
    if (at == std::string::npos)
        return {};
    const auto start = at + key.size();
    return section.substr(start, section.find('\n', start) - start);
}

// Puts the folder in place of the one held at `place`; the error number of a failure. The new
// folder goes in beneath the old one, which is then let go of, so that the place never shows the
// empty folder below (a share connected in between would write there, unseen); a kernel that
// cannot mount beneath gets the old folder let go of first.
int hold_in_place(const fs::path& place, int folder)
{
    const utils::UniqueFd tree{static_cast<int>(
        ::syscall(SYS_open_tree, folder, "",
                  OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE))};
    if (!tree)
        return errno;
    const utils::UniqueFd target{
        ::open(place.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!target)
        return errno;
    if (::syscall(SYS_move_mount, tree.get(), "", target.get(), "",
                  move_mount_f_empty_path | move_mount_t_empty_path | move_mount_beneath) == 0)
    {
        ::umount2(place.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        return 0;
    }
    if (errno != EINVAL)
        return errno;
    ::umount2(place.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    if (::syscall(SYS_move_mount, tree.get(), "", AT_FDCWD, place.c_str(),
                  move_mount_f_empty_path) != 0)
        return errno;
    return 0;
}

// What the watch of the folders above the shared folders read: the watch and the name of each
// entry made, a negative watch for events that were lost.
std::vector<std::pair<int, std::string>> read_folder_events(int events)
{
    std::vector<std::pair<int, std::string>> made;
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;)
    {
        const auto length = ::read(events, buffer.data(), buffer.size());
        if (length <= 0)
            return made;
        for (std::size_t offset = 0; offset < static_cast<std::size_t>(length);)
        {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
            if (event->mask & IN_Q_OVERFLOW)
                made.emplace_back(-1, std::string{});
            else if (event->len > 0)
                made.emplace_back(event->wd, std::string{event->name});
            offset += sizeof(inotify_event) + event->len;
        }
    }
}

// Whether the share section is one that a manager made: its remark and a name of the manager's
// form.
bool made_here(const std::string& name, const std::string& section)
{
    return valid_share_name(name) &&
           section.find(fmt::format("\n    comment = {}\n", share_remark)) != std::string::npos;
}

// The folder, owner-only from the start, never a link nor anyone else's: what the server keeps
// there must not land, nor a mode change reach, where a link planted in its place would lead.
void make_private_directory(const fs::path& path)
{
    make_private_folder(path);
}

// Whether the place is a folder that something is mounted on: a held folder.
bool is_mount_root(const fs::path& path)
{
    struct statx status
    {
    };
    return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE,
                   &status) == 0 &&
           S_ISDIR(status.stx_mode) && (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Whether the folder held there was removed: its place is then an empty folder that nobody can
// write to.
bool was_removed(const fs::path& place)
{
    struct stat status
    {
    };
    return ::stat(place.c_str(), &status) == 0 && status.st_nlink == 0;
}

// The server refuses to start when a folder of its own that others must be able to pass has
// another mode than it made it with; the start-up's restriction of the daemon's storage makes every
// folder owner-only, so that a server started again after the daemon restarted would not start.
// Behind the owner-only root nobody else reaches them either way.
void open_server_folders(const fs::path& root)
{
    for (const auto* folder : {"lock/msg.lock", "run/ncalrpc"})
    {
        const auto path = root / folder;
        const utils::UniqueFd handle{
            ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (handle && ::fchmod(handle.get(), 0755) != 0)
            throw std::runtime_error{
                fmt::format("unable to prepare directory '{}'", path.string())};
    }
}

bool accepts_connections(const std::string& address, int port)
{
    utils::UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!socket)
        return false;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1)
        return false;
    return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
}

bool valid_ipv4(const std::string& address)
{
    in_addr parsed{};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

// Whether an interface of the host holds the IPv4 address.
bool held_by_host(const std::string& address)
{
    in_addr wanted{};
    if (::inet_pton(AF_INET, address.c_str(), &wanted) != 1)
        return false;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner{list, ::freeifaddrs};
    for (const auto* entry = list; entry; entry = entry->ifa_next)
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == wanted.s_addr)
            return true;
    return false;
}

// A socket on the loopback address and the port (0 for any free one), as the server would make
// it; the port it got, or nothing when it is taken.
std::optional<int> bindable_port(const std::string& address, int port)
{
    utils::UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!socket)
        return std::nullopt;
    const int reuse = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return std::nullopt;
    socklen_t length = sizeof local;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return std::nullopt;
    return ntohs(local.sin_port);
}

std::optional<int> port_in(const std::string& text)
{
    try
    {
        std::size_t end = 0;
        const auto value = std::stoi(text, &end);
        if (end == text.size() && value > 0 && value < 65536)
            return value;
    }
    catch (const std::exception&)
    {
    }
    return std::nullopt;
}

// The fields of /proc/<pid>/stat after the command name: the state, then the parent, the group.
std::optional<std::pair<char, long>> process_state_and_group(long pid)
{
    const auto stat = read_text(fmt::format("/proc/{}/stat", pid));
    const auto end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos)
        return std::nullopt;
    std::istringstream fields{stat.substr(end_of_name + 1)};
    char state{};
    long parent{}, group{};
    if (!(fields >> state >> parent >> group))
        return std::nullopt;
    return std::pair{state, group};
}
} // namespace

SmbManager::SmbManager(SmbServerConfig config)
    : config{std::move(config)}, folder_events{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)}
{
}

SmbManager::~SmbManager()
{
    {
        std::lock_guard lock{watch_mutex};
        watching_ended = true;
        if (watch_wake)
            ::eventfd_write(watch_wake.get(), 1);
    }
    if (watcher.joinable())
        watcher.join();
}

// The daemon's own files of the server: never read through a link (one in their place is moved
// aside, and the file counts as missing).
std::string SmbManager::read_state(const std::string& name) const
{
    return FileOps::instance().try_read_file(config.root / name).value_or(std::string{});
}

fs::path SmbManager::config_file() const
{
    return config.root / "smb.conf";
}

bool SmbManager::share_exists(const std::string& name) const
{
    std::lock_guard lock{mutex};
    try
    {
        return contains_section(parse_sections(read_state("shares.conf")), name) &&
               is_mount_root(held_folder(name));
    }
    catch (const std::exception& e)
    {
        mpl::log_warning(category, "Cannot read the SMB shares: {}", e.what());
        return false;
    }
}

bool SmbManager::share_serves(const std::string& name, const std::string& directory) const
{
    std::lock_guard lock{mutex};
    const auto held = held_folder(name);
    try
    {
        if (!contains_section(parse_sections(read_state("shares.conf")), name) ||
            !is_mount_root(held))
            return false;
    }
    catch (const std::exception& e)
    {
        mpl::log_warning(category, "Cannot read the SMB shares: {}", e.what());
        return false;
    }
    // A held folder is the folder itself, mounted in the manager's place.
    struct stat served
    {
    };
    struct stat wanted
    {
    };
    return ::stat(held.c_str(), &served) == 0 && ::stat(directory.c_str(), &wanted) == 0 &&
           served.st_dev == wanted.st_dev && served.st_ino == wanted.st_ino;
}

void SmbManager::create_share(const std::string& name, const std::string& directory,
                              const std::string& account, const std::string& reached_at) const
{
    std::lock_guard lock{mutex};
    const auto shares_file = config.root / "shares.conf";
    const bool new_address = add_listen_address(reached_at);
    auto sections = parse_sections(read_state("shares.conf"));
    if (contains_section(sections, name))
    {
        if (is_mount_root(held_folder(name)) && !was_removed(held_folder(name)))
        {
            // The share stays as it is; only make sure that it is served where it is asked for.
            watch_folder(name);
            if (new_address)
                restart_server();
            else
                ensure_server_running();
            return;
        }
        // Its folder is no longer held (the host restarted), or was removed and maybe made again
        // at its path: the share is made again, of what is there now.
        std::erase_if(sections, [&](const auto& section) { return section.first == name; });
    }

    const auto* entry = valid_account_name(account) ? ::getpwnam(account.c_str()) : nullptr;
    if (!entry)
        throw std::runtime_error{"LookupAccountName failed"};
    const auto uid = entry->pw_uid;

    // The folder checked is the folder held: nothing done to its path in between counts.
    const utils::UniqueFd folder{::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    struct stat status
    {
    };
    if (!folder || ::fstat(folder.get(), &status) != 0)
        throw std::runtime_error{"Failed to get security info"};
    if (!controls_fully(uid, status))
        throw std::runtime_error{fmt::format("cannot access \"{}\"", directory)};

    if (!valid_share_name(name))
        throw std::runtime_error{
            fmt::format("failed creating SMB share for \"{}\": {}", directory, 1)};

    try
    {
        hold_folder(name, folder.get());
    }
    catch (const std::exception& e)
    {
        throw std::runtime_error{
            fmt::format("failed creating SMB share for \"{}\": {}", directory, e.what())};
    }
    sections.emplace_back(name,
                          fmt::format("[{}]\n"
                                      "    comment = {}\n"
                                      "    path = {}\n"
                                      "    valid users = {}\n"
                                      "    read only = no\n"
                                      "    browseable = no\n"
                                      "    guest ok = no\n",
                                      name, share_remark, held_folder(name).string(), account));
    const bool was_running = server_pid() > 0;
    try
    {
        FileOps::instance().write_transactionally(
            shares_file, QByteArray::fromStdString(render_sections(sections)));
        if (!was_running)
            ensure_server_running();
        else if (new_address)
            restart_server();
        else
            reload_server();
    }
    catch (const std::exception& e)
    {
        sections.pop_back();
        try
        {
            FileOps::instance().write_transactionally(
                shares_file, QByteArray::fromStdString(render_sections(sections)));
        }
        catch (const std::exception& undo)
        {
            mpl::log_warning(category, "Failed removing SMB share \"{}\"': {}", name, undo.what());
        }
        // Whether or not the list could be put back, the user's folder is held for no share: a
        // share still listed without it is none, and is dropped or made again.
        release_folder(name);
        throw std::runtime_error{
            fmt::format("failed creating SMB share for \"{}\": {}", directory, e.what())};
    }
    try
    {
        make_private_directory(config.root / "folders");
        FileOps::instance().write_transactionally(config.root / "folders" / name,
                                                  QByteArray::fromStdString(directory));
        watch_folder(name);
        // A folder made again before the watch began is followed too.
        follow_replacement(name, sections.back().second);
    }
    catch (const std::exception& e)
    {
        mpl::log_warning(category,
                         "The SMB share of \"{}\" will not follow a folder made again at its "
                         "path: {}",
                         directory, e.what());
    }
}

void SmbManager::remove_share(const std::string& name) const
{
    std::lock_guard lock{mutex};
    const auto shares_file = config.root / "shares.conf";
    auto sections = parse_sections(read_state("shares.conf"));
    std::error_code ignored;
    if (!contains_section(sections, name))
    {
        // What a crash between holding the folder and listing the share left.
        if (fs::exists(fs::symlink_status(held_folder(name), ignored)))
            release_folder(name);
        return;
    }

    std::erase_if(sections, [&](const auto& section) { return section.first == name; });
    bool unlisted = false;
    try
    {
        FileOps::instance().write_transactionally(
            shares_file, QByteArray::fromStdString(render_sections(sections)));
        unlisted = true;
        if (sections.empty())
        {
            stop_server();
            // The next share says again where it is reached.
            FileOps::instance().remove(config.root / "addresses", ignored);
        }
        else
            reload_server();
    }
    catch (const std::exception& e)
    {
        mpl::log_warning(category, "Failed removing SMB share \"{}\"'", name);
        mpl::log_debug(category, "Removing the share failed: {}", e.what());
    }
    // A server that did not take the change finds no folder there any more.
    if (unlisted)
        release_folder(name);
}

void SmbManager::ensure_served(const std::string& name) const
{
    std::lock_guard lock{mutex};
    if (contains_section(parse_sections(read_state("shares.conf")), name) &&
        is_mount_root(held_folder(name)))
        ensure_server_running();
}

void SmbManager::remove_shares_except(const std::unordered_set<std::string>& kept) const
{
    std::lock_guard lock{mutex};
    std::error_code ignored;
    const auto place = held_folders_place(config.root);
    // Nothing was ever shared here: nothing is made either.
    if (!fs::exists(fs::symlink_status(config.root / "shares.conf", ignored)) &&
        !fs::exists(fs::symlink_status(place, ignored)))
        return;
    try
    {
        auto sections = parse_sections(read_state("shares.conf"));
        std::vector<std::string> removed;
        std::erase_if(sections,
                      [&](const auto& section)
                      {
                          const auto& [name, text] = section;
                          if (kept.contains(name) || !made_here(name, text))
                              return false;
                          removed.push_back(name);
                          return true;
                      });
        if (!removed.empty())
            FileOps::instance().write_transactionally(
                config.root / "shares.conf", QByteArray::fromStdString(render_sections(sections)));
        for (const auto& name : removed)
        {
            release_folder(name);
            mpl::log_info(category, "Removed the SMB share \"{}\" that no mount names", name);
        }
        // Held for no share: a crash between a folder's hold and its share's listing.
        for (const auto& name : unlisted_folders(place, sections))
            release_folder(name);
        if (sections.empty())
        {
            stop_server();
            FileOps::instance().remove(config.root / "addresses", ignored);
        }
        else if (!removed.empty() && server_pid() > 0)
            reload_server();
        // The shares kept follow their folders from now on, and at once where a folder was made
        // again while no daemon watched.
        for (const auto& [name, section] : sections)
        {
            watch_folder(name);
            follow_replacement(name, section);
        }
    }
    catch (const std::exception& e)
    {
        mpl::log_warning(category, "Failed removing the SMB shares that no mount names: {}",
                         e.what());
    }
}

fs::path held_folders_place(const fs::path& root)
{
    return fs::path{"/run/kestrovia/shares"} / utils::generate_uuid(root.string());
}

fs::path SmbManager::held_folder(const std::string& name) const
{
    return held_folders_place(config.root) / name;
}

void SmbManager::hold_folder(const std::string& name, int folder) const
{
    release_folder(name);
    make_private_directory(held_folders_place(config.root));
    const auto place = held_folder(name);
    if (::mkdir(place.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error{
            fmt::format("cannot make '{}': {}", place.string(), std::strerror(errno))};
    const utils::UniqueFd target{
        ::open(place.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!target)
        throw std::runtime_error{
            fmt::format("cannot open '{}': {}", place.string(), std::strerror(errno))};
    // The folder's descriptor and the place's: no path is looked up again on the way.
    const auto from = fmt::format("/proc/self/fd/{}", folder);
    const auto to = fmt::format("/proc/self/fd/{}", target.get());
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    {
        const auto error = errno;
        ::rmdir(place.c_str());
        throw std::runtime_error{fmt::format("cannot hold the folder: {}", std::strerror(error))};
    }
}

void SmbManager::release_folder(const std::string& name) const
{
    const auto place = held_folder(name);
    while (::umount2(place.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0)
    {
    }
    // Never more than the empty places: the folder that was held there is the user's.
    ::rmdir(place.c_str());
    ::rmdir(place.parent_path().c_str());
    std::error_code ignored;
    FileOps::instance().remove(config.root / "folders" / name, ignored);
}

void SmbManager::drop_unheld_shares() const
{
    const auto shares_file = config.root / "shares.conf";
    auto sections = parse_sections(read_state("shares.conf"));
    if (std::erase_if(sections, [&](const auto& section)
                      { return !is_mount_root(held_folder(section.first)); }))
    {
        FileOps::instance().write_transactionally(
            shares_file, QByteArray::fromStdString(render_sections(sections)));
        mpl::log_info(category, "Dropped the SMB shares whose folders are no longer held");
    }
    const auto place = held_folders_place(config.root);
    make_private_directory(place);
    for (const auto& name : unlisted_folders(place, sections))
        release_folder(name);
}

void SmbManager::ensure_account_password(const std::string& account,
                                         const std::string& password) const
{
    if (!valid_account_name(account) || !::getpwnam(account.c_str()))
        throw std::runtime_error{"LookupAccountName failed"};
    if (password.find_first_of(std::string{"\n\r\0", 3}) != std::string::npos)
        throw std::runtime_error{"A password for SMB mounts cannot contain a line break."};

    std::lock_guard lock{mutex};
    prepare_configuration();
    const auto file = QString::fromStdString(config_file().string());
    // A password the server has is the account's: a different one is refused at the mount, as a
    // wrong account password is. The listing has a line "<account>:<uid>:<full name>" each.
    const auto listed = run_tool("pdbedit", {"-s", file, "-L"});
    if (!listed.succeeded())
        throw std::runtime_error{
            fmt::format("Failed to read the SMB accounts: {}", listed.failure())};
    std::istringstream lines{listed.output};
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(account + ":"))
            return;
    const auto result =
        run_tool("smbpasswd", {"-c", file, "-s", "-a", QString::fromStdString(account)},
                 password + "\n" + password + "\n");
    if (!result.succeeded())
        throw std::runtime_error{
            fmt::format("Failed to set the SMB password of '{}': {}", account, result.failure())};
    mpl::log_info(category, "The SMB password of '{}' is the one given first", account);
}

std::string SmbManager::host_name() const
{
    if (!config.host_name.empty())
        return config.host_name;
    char name[256]{};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    return name;
}

int SmbManager::port() const
{
    std::lock_guard lock{mutex};
    return server_port(false);
}

int SmbManager::server_port(bool may_pick) const
{
    if (config.port > 0)
        return config.port;
    const auto port_file = config.root / "port";
    auto stored = port_in(utils::trim(read_state("port")));
    // A server that runs without the record keeps the port its configuration gave it.
    if (!stored && server_pid() > 0)
    {
        const auto configuration = read_state("smb.conf");
        constexpr std::string_view key{"smb ports = "};
        if (const auto at = configuration.find(key); at != std::string::npos)
            stored = port_in(configuration.substr(at + key.size(),
                                                  configuration.find('\n', at) - at - key.size()));
    }
    // A port taken by another program while the server was down is given up for a free one.
    if (stored && (!may_pick || server_pid() > 0 || bindable_port(config.listen_address, *stored)))
        return *stored;
    const auto picked = bindable_port(config.listen_address, 0);
    if (!picked)
        throw std::runtime_error{
            fmt::format("the SMB server finds no free port on {}", config.listen_address)};
    make_private_directory(config.root);
    FileOps::instance().write_transactionally(port_file,
                                              QByteArray::fromStdString(std::to_string(*picked)));
    return *picked;
}

bool SmbManager::add_listen_address(const std::string& address) const
{
    // A host name, or an address that the host does not hold, needs nothing of the server.
    if (address == config.listen_address || !held_by_host(address))
        return false;
    if (auto addresses = listen_addresses();
        std::find(addresses.begin(), addresses.end(), address) == addresses.end())
    {
        addresses.push_back(address);
        make_private_directory(config.root);
        FileOps::instance().write_transactionally(
            config.root / "addresses",
            QByteArray::fromStdString(fmt::format("{}\n", fmt::join(addresses, "\n"))));
        mpl::log_info(category, "The SMB server listens on {} too", address);
    }
    // What the running server listens on is the truth: it may have started before the address
    // was recorded.
    return server_pid() > 0 && !accepts_connections(address, server_port(false));
}

std::vector<std::string> SmbManager::listen_addresses() const
{
    std::vector<std::string> addresses;
    std::istringstream lines{read_state("addresses")};
    for (std::string line; std::getline(lines, line);)
        if (valid_ipv4(line) && line != config.listen_address &&
            std::find(addresses.begin(), addresses.end(), line) == addresses.end())
            addresses.push_back(line);
    return addresses;
}

long SmbManager::server_pid() const
{
    const auto text = utils::trim(read_state("run/smbd.pid"));
    long pid = 0;
    try
    {
        pid = text.empty() ? 0 : std::stol(text);
    }
    catch (const std::exception&)
    {
        return 0;
    }
    if (pid <= 1)
        return 0;
    const auto state = process_state_and_group(pid);
    if (!state || state->first == 'Z' || state->first == 'X')
        return 0;
    // A recycled identifier belongs to another program: the server names its configuration file.
    auto command_line = read_text(fmt::format("/proc/{}/cmdline", pid));
    std::replace(command_line.begin(), command_line.end(), '\0', ' ');
    if (command_line.find("smbd") == std::string::npos ||
        command_line.find(config_file().string()) == std::string::npos)
        return 0;
    return pid;
}

void SmbManager::prepare_configuration() const
{
    for (const auto* folder : {"", "private", "lock", "state", "cache", "run", "log", "bind-dns"})
        make_private_directory(*folder ? config.root / folder : config.root);
    open_server_folders(config.root);
    for (const auto& text : {config.root.string(), config.listen_address})
        if (!fits_configuration(text))
            throw std::runtime_error{fmt::format("the SMB server cannot use \"{}\"", text)};
    auto interfaces = listen_addresses();
    interfaces.insert(interfaces.begin(), config.listen_address);

    const auto& root = config.root.string();
    const auto configuration = fmt::format("[global]\n"
                                           "    server role = standalone server\n"
                                           "    interfaces = {1}\n"
                                           "    bind interfaces only = yes\n"
                                           "    smb ports = {2}\n"
                                           "    disable netbios = yes\n"
                                           "    private dir = {0}/private\n"
                                           "    lock directory = {0}/lock\n"
                                           "    state directory = {0}/state\n"
                                           "    cache directory = {0}/cache\n"
                                           "    pid directory = {0}/run\n"
                                           "    ncalrpc dir = {0}/run/ncalrpc\n"
                                           "    binddns dir = {0}/bind-dns\n"
                                           "    log file = {0}/log/smbd.log\n"
                                           "    max log size = 1000\n"
                                           "    logging = file\n"
                                           "    passdb backend = tdbsam:{0}/private/passdb.tdb\n"
                                           "    usershare path =\n"
                                           "    load printers = no\n"
                                           "    printing = bsd\n"
                                           "    printcap name = /dev/null\n"
                                           "    disable spoolss = yes\n"
                                           "    map to guest = Never\n"
                                           "    restrict anonymous = 2\n"
                                           "    server min protocol = SMB2_10\n"
                                           "    include = {0}/shares.conf\n",
                                           root, fmt::join(interfaces, " "), server_port(false));
    const auto& file_ops = FileOps::instance();
    if (read_state("smb.conf") != configuration)
        file_ops.write_transactionally(config_file(), QByteArray::fromStdString(configuration));
    // A link there is moved aside by the read: the server includes what the daemon wrote alone.
    if (!file_ops.try_read_file(config.root / "shares.conf"))
        file_ops.write_transactionally(config.root / "shares.conf", QByteArray{});
}

void SmbManager::ensure_server_running() const
{
    if (const auto running = server_pid(); running > 0)
    {
        // A server that a daemon before this one started is watched from now on too.
        watch_server(running);
        return;
    }

    const auto port = server_port(true);
    prepare_configuration();
    // A share whose folder is not held would be served as the empty place it left.
    drop_unheld_shares();

    const auto result =
        run_tool("smbd", {"-D", "-s", QString::fromStdString(config_file().string())});
    if (!result.succeeded())
        throw std::runtime_error{fmt::format("the SMB server did not start: {}", result.failure())};

    const auto deadline = std::chrono::steady_clock::now() + server_deadline;
    while (!accepts_connections(config.listen_address, port))
    {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error{fmt::format("the SMB server does not listen on {}:{}; see {}",
                                                 config.listen_address, port,
                                                 (config.root / "log" / "smbd.log").string())};
        std::this_thread::sleep_for(50ms);
    }
    mpl::log_info(category, "Started the SMB server on {}:{}", config.listen_address, port);
    watch_server(server_pid());
}

void SmbManager::watch_server(long pid) const
{
    if (pid <= 0)
        return;
    std::lock_guard lock{watch_mutex};
    if (watching_ended)
        return;
    watched_pid = pid;
    if (watcher.joinable())
        ::eventfd_write(watch_wake.get(), 1);
    else
        start_watcher();
}

void SmbManager::start_watcher() const
{
    if (watching_ended || watcher.joinable())
        return;
    if (!watch_wake)
    {
        watch_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!watch_wake)
        {
            mpl::log_warning(category, "Cannot watch the SMB server: {}", std::strerror(errno));
            return;
        }
    }
    watcher = std::thread{[this] { watch_for_ends(); }};
}

void SmbManager::watch_folder(const std::string& name) const
{
    const auto source = read_state("folders/" + name);
    if (source.empty() || !folder_events)
        return;
    const auto parent = parent_and_leaf(source).first;
    const int watch = ::inotify_add_watch(folder_events.get(), parent.c_str(),
                                          IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (watch < 0)
    {
        mpl::log_warning(category, "Cannot watch \"{}\" for a folder made again: {}",
                         parent.string(), std::strerror(errno));
        return;
    }
    watched_parents[watch] = parent;
    std::lock_guard lock{watch_mutex};
    start_watcher();
}

void SmbManager::end_share_connections(const std::string& name) const
{
    const auto server = server_pid();
    if (server <= 0)
        return;
    // The listing has a line "<share> <pid> <machine> <connected at> ..." each.
    const auto listed =
        run_tool("smbstatus", {"-s", QString::fromStdString(config_file().string()), "-S"});
    if (!listed.succeeded())
    {
        mpl::log_warning(category, "Cannot list the connections to the SMB share \"{}\": {}", name,
                         listed.failure());
        return;
    }
    std::vector<long> workers;
    std::istringstream lines{listed.output};
    for (std::string line; std::getline(lines, line);)
    {
        std::istringstream words{line};
        std::string share;
        long pid = 0;
        if (!(words >> share >> pid) || share != name || pid <= 1 || pid == server ||
            std::find(workers.begin(), workers.end(), pid) != workers.end())
            continue;
        // Only a worker of this server: a number that names another program is left alone.
        if (const auto state = process_state_and_group(pid); state && state->second == server)
            workers.push_back(pid);
    }
    for (const auto pid : workers)
        ::kill(static_cast<pid_t>(pid), SIGTERM);
}

void SmbManager::follow_replacements(const std::vector<std::pair<int, std::string>>& made) const
{
    std::lock_guard lock{mutex};
    {
        std::lock_guard watch_lock{watch_mutex};
        if (watching_ended)
            return;
    }
    try
    {
        // A watch that overflowed tells nothing of what was made: every share is looked at.
        const bool overflowed = std::any_of(made.begin(), made.end(),
                                            [](const auto& entry) { return entry.first < 0; });
        for (const auto& [name, section] : parse_sections(read_state("shares.conf")))
        {
            const auto source = read_state("folders/" + name);
            if (source.empty())
                continue;
            const auto [parent, leaf] = parent_and_leaf(source);
            const bool replaced =
                overflowed ||
                std::any_of(made.begin(), made.end(),
                            [&](const auto& entry)
                            {
                                const auto watched = watched_parents.find(entry.first);
                                return entry.second == leaf && watched != watched_parents.end() &&
                                       watched->second == parent;
                            });
            if (replaced)
                follow_replacement(name, section);
        }
    }
    catch (const std::exception& e)
    {
        mpl::log_warning(category, "Cannot follow the shared folders made again: {}", e.what());
    }
}

void SmbManager::follow_replacement(const std::string& name, const std::string& section) const
{
    const auto source = read_state("folders/" + name);
    const auto place = held_folder(name);
    // A share whose folder is not held is made again when it is asked for. A folder moved away
    // still holds what the instance's open files write: it stays until it is removed, as those
    // files could not be opened again in the new folder and what they wrote later would be lost.
    if (source.empty() || !is_mount_root(place) || !was_removed(place))
        return;
    // Only a folder: a link put in its place leads nowhere, and while nothing is there the held
    // folder stays.
    const utils::UniqueFd folder{
        ::open(source.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat now
    {
    };
    struct stat held
    {
    };
    if (!folder || ::fstat(folder.get(), &now) != 0 || ::stat(place.c_str(), &held) != 0 ||
        (now.st_dev == held.st_dev && now.st_ino == held.st_ino))
        return;
    const auto account = share_account(section);
    if (const auto uid = account_uid(account); !uid || !controls_fully(*uid, now))
    {
        mpl::log_warning(category,
                         "The folder made again at \"{}\" is not shared: '{}' has no full "
                         "control of it",
                         source, account);
        return;
    }
    if (const auto error = hold_in_place(place, folder.get()))
    {
        mpl::log_warning(category, "Cannot share the folder made again at \"{}\": {}", source,
                         std::strerror(error));
        return;
    }
    // A connection to the share holds the old folder until it connects again. Asked to close the
    // share, the server leaves the guest's cifs client failing every request with "Resource
    // temporarily unavailable"; a connection that ends is made again by the client at once, its
    // open files opened again by path. The server's workers that serve the share end.
    end_share_connections(name);
    mpl::log_info(category, "The SMB share \"{}\" serves the folder made again at \"{}\"", name,
                  source);
}

void SmbManager::watch_for_ends() const
{
    int wake = -1;
    long current = 0;
    utils::UniqueFd process;
    for (;;)
    {
        {
            std::lock_guard lock{watch_mutex};
            if (watching_ended)
                return;
            wake = watch_wake.get();
            if (watched_pid != current)
            {
                current = watched_pid;
                process.reset(
                    static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(current), 0)));
            }
        }
        // The descriptor is of the server only if the identifier still names it once opened:
        // one that ended before names nobody, or another program.
        bool ended = current > 0 && (!process || server_pid() != current);
        if (!ended)
        {
            pollfd events[3]{{wake, POLLIN, 0},
                             {process ? process.get() : -1, POLLIN, 0},
                             {folder_events.get(), POLLIN, 0}};
            if (::poll(events, 3, -1) < 0 && errno != EINTR)
            {
                mpl::log_warning(category, "Cannot watch the SMB server: {}", std::strerror(errno));
                return;
            }
            if (events[2].revents)
                follow_replacements(read_folder_events(folder_events.get()));
            if (events[0].revents)
            {
                eventfd_t count{};
                ::eventfd_read(wake, &count);
                continue;
            }
            ended = process && events[1].revents;
        }
        if (!ended)
            continue;
        const auto gone = std::exchange(current, 0);
        process.reset();
        {
            // Waited for no more, unless its recovery gives another server to wait for.
            std::lock_guard lock{watch_mutex};
            if (watched_pid == gone)
                watched_pid = 0;
        }
        recover_server(gone);
    }
}

void SmbManager::recover_server(long ended) const
{
    std::lock_guard lock{mutex};
    {
        std::lock_guard watch_lock{watch_mutex};
        if (watching_ended)
            return;
    }
    try
    {
        // Started again meanwhile (for a new address, say), or ended with the last share.
        if (server_pid() > 0)
            return;
        const auto sections = parse_sections(read_state("shares.conf"));
        if (std::none_of(sections.begin(), sections.end(),
                         [&](const auto& section)
                         { return is_mount_root(held_folder(section.first)); }))
            return;
        const auto port = server_port(false);
        mpl::log_warning(category,
                         "The SMB server (process {}) ended while serving native mounts; starting "
                         "it again",
                         ended);
        ensure_server_running();
        if (const auto now = server_port(false); now != port)
            mpl::log_error(category,
                           "The SMB server could not have its port {} again and listens on {}: "
                           "the instances' native mounts cannot reconnect; unmount and mount them "
                           "again",
                           port, now);
    }
    catch (const std::exception& e)
    {
        mpl::log_error(category,
                       "The SMB server could not be started again: {}; the instances' native "
                       "mounts are not served until it is: unmount and mount them again",
                       e.what());
    }
}

void SmbManager::restart_server() const
{
    // The server opens its listening sockets only when it starts.
    stop_server();
    ensure_server_running();
}

void SmbManager::reload_server() const
{
    if (server_pid() <= 0)
    {
        ensure_server_running();
        return;
    }
    const auto file = QString::fromStdString(config_file().string());
    // The answer to the ping comes after the reload has been handled, so that a client arriving
    // next sees the new shares.
    for (const auto* message : {"reload-config", "ping"})
    {
        const auto result = run_tool("smbcontrol", {"-s", file, "smbd", message});
        if (!result.succeeded())
            throw std::runtime_error{
                fmt::format("the SMB server did not take its new shares: {}", result.failure())};
    }
}

void SmbManager::stop_server() const
{
    const auto pid = server_pid();
    if (pid <= 0)
        return;
    const auto state = process_state_and_group(pid);
    // The server leads the group of its workers; the whole group goes.
    const auto end = [&](int signal)
    {
        if (state && state->second == pid)
            utils::signal_process_group(pid, signal);
        else
            ::kill(static_cast<pid_t>(pid), signal);
    };
    end(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + server_deadline;
    while (server_pid() > 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            end(SIGKILL);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    mpl::log_info(category, "Stopped the SMB server");
}

const SmbManager& process_smb_manager()
{
    static const SmbManager manager{
        SmbServerConfig{platform::Platform::instance().qstring_to_path(
                            platform::Platform::instance().daemon_data_home()) /
                        "data" / "smb"}};
    return manager;
}
} // namespace kestrovia
