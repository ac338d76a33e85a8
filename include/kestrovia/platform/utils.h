// Small operations that touch the host (files, directories, host commands, identifiers, hashes,
// random data, free space, the kernel version, the clock and process exit), gathered behind one
// replaceable object, `Utils`, and beside it the free functions they are built from.
#pragma once

#include <kestrovia/logging/level.h>
#include <kestrovia/logging/logger.h>
#include <kestrovia/utils/singleton.h>
#include <kestrovia/virtual_machine.h>

#include <QDir>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovia
{
// "failed to open file '<name>': <system text>(<errno>)", the error read when it is built.
class FileOpenFailedException : public std::runtime_error
{
public:
    explicit FileOpenFailedException(const std::string& name);
};

class Utils : public Singleton<Utils>
{
public:
    explicit Utils(const PrivatePass& pass) noexcept;

    // Bytes available to this user on the volume holding the directory; -1 when unknown.
    virtual std::int64_t bytes_available_at(const QString& path) const;
    // Ends the process through the normal exit (exit handlers run).
    [[noreturn]] virtual void exit_process(int code) const;
    virtual std::string file_contents(const QString& path) const;
    // Through FileOps: refuses an existing file unless `overwrite`, creates missing parents.
    virtual void create_file_from_content(const std::string& file_name, const std::string& content,
                                          bool overwrite) const;
    // The directory with its missing ancestors, then the permissions unless they are none.
    // Returns the directory's path; throws "unable to create directory '<path>'".
    virtual QString make_directory(const QDir& dir, std::filesystem::perms permissions) const;
    virtual QString make_directory(const QDir& dir, const QString& name,
                                   std::filesystem::perms permissions) const;

    // Host commands, started directly (never through a shell). A command that is still running
    // when the time-out ends is killed with its whole process group.
    // The trimmed standard output, whatever the outcome (often empty on failure).
    virtual std::string run_cmd_for_output(const QString& program, const QStringList& arguments,
                                           int timeout = 30000) const;
    // True when the command finished in time with exit code 0.
    virtual bool run_cmd_for_status(const QString& program, const QStringList& arguments,
                                    int timeout = 30000) const;

    // data_dir/[backend_dir/]instances_subdir
    virtual QString compose_instances_dir(const QString& data_dir, const QString& backend_dir,
                                          const QString& instances_subdir) const;
    // "major.minor.patch" of the running kernel.
    virtual std::string kernel_version() const;
    // scrypt (N 16384, r 8, p 1, no salt) of the passphrase, as 128 lowercase hex digits.
    virtual std::string passphrase_hash(const std::string& passphrase) const;
    // is_running of the state: true for `running` and `delayed_shutdown` only.
    virtual bool is_running_state(VirtualMachine::State state) const;

    // From the cryptographic random generator; throws when it cannot deliver.
    virtual std::vector<std::uint8_t> generate_random_bytes(std::size_t count) const;
    virtual std::string generate_uuid(const std::optional<std::string>& name = std::nullopt) const;
    virtual void sleep_milliseconds(std::chrono::milliseconds duration) const;

    virtual bool is_valid_ipv4(const std::string& text) const;
    virtual QString default_mount_target(const QString& source) const;
    virtual QString resolved_mount_target(const QString& target) const;
    virtual bool is_forbidden_mount_target(const QString& target) const;
};

namespace utils
{
// The whole file as bytes; throws FileOpenFailedException.
std::string file_contents(const QString& path);
// Creates the file empty, and its parent, unless it exists; throws
// "Unable to create config file \"<path>\"".
void write_config_file(const QString& path);
// "first/second", or `first` when `second` is empty; nothing is normalised.
QString join_path(const QString& first, const QString& second);
// The absolute directory that holds the path.
QDir containing_dir(const QString& path);
// The lexically normal path without trailing separators (a lone root stays).
std::filesystem::path tidy_path(const std::filesystem::path& path);
std::string normalised_path(const std::string& path);
QString normalised_path(const QString& path);
// The storage override in KESTROVIA_STORAGE, decoded as UTF-8; empty when unset.
QString storage_env_value();

// "52:54:00:xx:xx:xx" with three random lowercase octets.
std::string generate_mac_address();
// With a name, the name-based identifier (version 3) in the nil namespace, so the same name gives
// the same identifier; without, a random one (version 4).
std::string generate_uuid(const std::optional<std::string>& name = std::nullopt);

// Run a command with its standard error merged into its output. On failure the message format's
// "{}" is filled with that output, or with the process's error text when there was none.
bool run_cmd_logging_failure(const QString& program, const QStringList& arguments,
                             std::string_view message_format, logging::CString category,
                             logging::Level level, int timeout = 30000);
void run_cmd_or_throw(const QString& program, const QStringList& arguments,
                      std::string_view message_format, logging::CString category,
                      int timeout = 30000);
} // namespace utils
} // namespace kestrovia
