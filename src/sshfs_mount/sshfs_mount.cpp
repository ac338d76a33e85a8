/*
 * Serves a source folder to a target folder in an instance through sshfs, over one SSH session.
 * Constructing a mount first builds the sshfs command line from what the instance has installed,
 * then checks and prepares the target, and finally passes the session, the command and the id
 * mappings to an SftpServer. A thread owned by the mount runs that server, with its progress kept
 * in state_value. Stopping asks the server to stop and then joins the thread, and the destructor
 * does the same.
 */
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/ssh/instance_commands.h>
#include <kestrovia/sshfs_mount/sshfs_missing_error.h>
#include <kestrovia/sshfs_mount/sshfs_mount.h>
#include <kestrovia/utils/semantic_version.h>
#include <kestrovia/utils/string_utils.h>
#include <kestrovia/utils/top_catch_all.h>

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace kestrovia
{
namespace
{
constexpr auto category = "sshfs mount";
// Serves both to find the version line and as the start of the pattern that splits it, so it has
// to match the text printed by sshfs -V.
constexpr auto fuse_version_key = "FUSE library version";

std::string run(SSHSession& session, const std::string& command)
{
    return InstanceCommands::instance().run_over_ssh(session, command, false);
}

// The package's sshfs, run with the package's own libraries.
std::string packaged_sshfs(SSHSession& session)
{
    const auto environment = run(session, "tolv run kestrovia-sshfs.env");
    const auto library_path = utils::first_line_containing(environment, "LD_LIBRARY_PATH=");
    const auto package_line = utils::first_line_containing(environment, "TOLV=");
    // Without this check an empty line would make substr(5) throw a less telling out_of_range. The
    // throw sends compose_sshfs_command on to its search for a system sshfs.
    if (package_line.empty())
        throw std::runtime_error{"the package environment names no TOLV directory"};
    // library_path is the whole "LD_LIBRARY_PATH=..." line, which env takes as an assignment.
    // substr(5) drops "TOLV=", so "TOLV=/a/b" gives "/a/b/bin/sshfs".
    return fmt::format("env {} {}/bin/sshfs", library_path, package_line.substr(5));
}

void put_line(const char* text)
{
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    // When stdout is a pipe it is normally block-buffered, so without the flush a waiting reader
    // could miss the line until much later.
    std::fflush(stdout);
}
} // namespace

std::string compose_sshfs_command(SSHSession& session)
{
    std::string command;
    try
    {
        command = packaged_sshfs(session);
    }
    catch (const std::exception& e)
    {
        logging::log_debug(category, "'kestrovia-sshfs' tolv package is not installed: {}",
                           e.what());
        try
        {
            command = run(session, "sudo which sshfs");
        }
        catch (const std::exception& e)
        {
            logging::log_warning(category, "Unable to determine if 'sshfs' is installed: {}",
                                 e.what());
            throw SSHFSMissingError{};
        }
    }
    // Command output such as that of which ends in a newline, which would cut the options appended
    // below off from the command.
    command = utils::trim_end(command);

    const auto version_output = run(session, fmt::format("sudo {} -V", command));
    // The server acts as root for whoever uses the mount, which every user of the instance may:
    // the instance's kernel checks each access against the owners and modes that the server
    // reports, as it does on its own disks, so that a user gets no more than the modes give.
    command += " -o slave -o transform_symlinks -o allow_other -o default_permissions"
               " -o Compression=no";

    const auto version_line = utils::first_line_containing(version_output, fuse_version_key);
    if (version_line.empty())
    {
        logging::log_warning(category, "Unable to retrieve '{}'", fuse_version_key);
        return command;
    }

    // The colon is optional in the pattern: "FUSE library version: 2.9.9" and "FUSE library
    // version 3.9.0" both split into an empty piece and the number.
    const auto pieces = utils::split(version_line, fmt::format("{}:? ", fuse_version_key));
    const auto version = pieces.size() == 2 ? pieces[1] : std::string{};
    if (version.empty())
    {
        logging::log_warning(category, "Unable to parse the {}", fuse_version_key);
        logging::log_debug(category, "Unable to parse the {}: {}", fuse_version_key, version_line);
        return command;
    }

    // Options that FUSE 3 dropped, and the one that keeps its directory cache from hiding
    // changes made on the host.
    if (compare_versions(version, "3.0.0") < 0)
        command += " -o nonempty -o cache=no";
    else
        command += " -o dir_cache=no";
    return command;
}

std::unique_ptr<SftpServer> make_sftp_server(std::unique_ptr<SSHSession> session,
                                             const std::string& source, const std::string& target,
                                             const id_mappings& gid_mappings,
                                             const id_mappings& uid_mappings)
{
    logging::LocatedCategory{category}.log_debug("source = {}, target = {}, …", source, target);

    // Comes before any change to the instance, so a missing sshfs throws while no folder has been
    // made yet.
    const auto sshfs_command = compose_sshfs_command(*session);
    const auto [existing, missing] = utils::split_at_existing_parent(*session, target);
    // A link in the instance may lead a harmless name to a folder the instance runs from. The
    // server knows its mount by the place the mount table names, links resolved.
    const auto mount_point = utils::refuse_needed_folder(*session, target, existing, missing);

    const auto uid_text = run(*session, "id -u");
    logging::LocatedCategory{category}.log_debug("`id -u` = {}", uid_text);
    // stoi ignores the newline after the number and throws if the output doesn't start with one.
    const auto default_uid = std::stoi(uid_text);
    const auto gid_text = run(*session, "id -g");
    logging::LocatedCategory{category}.log_debug("`id -g` = {}", gid_text);
    const auto default_gid = std::stoi(gid_text);

    // A missing part of "." means the whole target already exists, so its owner is left as it is.
    if (missing != ".")
    {
        utils::make_instance_dirs(*session, existing, missing);
        utils::set_owner_in_instance(*session, existing, missing, default_uid, default_gid);
    }

    // The session is given away here, so every command that needs it has to run above.
    return std::make_unique<SftpServer>(std::move(session), source, mount_point, gid_mappings,
                                        uid_mappings, default_uid, default_gid, sshfs_command);
}

SshfsMount::SshfsMount(std::unique_ptr<SSHSession> session, const std::string& source,
                       const std::string& target, const id_mappings& gid_mappings,
                       const id_mappings& uid_mappings)
    : sftp_server{make_sftp_server(std::move(session), source, target, gid_mappings, uid_mappings)}
{
    // The thread uses this object through its pointer, so it must be joined before the object goes
    // away. "Stopped" is printed only when run() returns normally.
    sftp_thread = std::thread{[this]
                              {
                                  state_value = static_cast<int>(State::running);
                                  top_catch_all(category,
                                                [this]
                                                {
                                                    put_line("Connected");
                                                    sftp_server->run();
                                                    put_line("Stopped");
                                                });
                                  state_value = static_cast<int>(State::finished);
                              }};
}

SshfsMount::~SshfsMount()
{
    state_value = static_cast<int>(State::finished);
    // stop() can rethrow, and an exception leaving a destructor would end the process.
    top_catch_all(category, [this] { stop(); });
}

void SshfsMount::stop()
{
    try
    {
        sftp_server->stop();
    }
    catch (...)
    {
        // Join on the failure path too, because destroying a std::thread that is still joinable
        // calls std::terminate. The joinable() test lets the destructor follow an earlier stop().
        if (sftp_thread.joinable())
            sftp_thread.join();
        throw;
    }
    if (sftp_thread.joinable())
        sftp_thread.join();
}
} // namespace kestrovia
