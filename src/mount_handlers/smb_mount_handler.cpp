#include "private_files.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/smb_manager.h>
#include <kestrovia/smb_mount_handler.h>
#include <kestrovia/ssh/instance_commands.h>
#include <kestrovia/ssh/known_host_key.h>
#include <kestrovia/ssh/sftp_client.h>
#include <kestrovia/ssh/sftp_utils.h>
#include <kestrovia/ssh/ssh_key_provider.h>
#include <kestrovia/ssh/ssh_process.h>
#include <kestrovia/ssh/ssh_session.h>
#include <kestrovia/utils/aes.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/shell_escape.h>
#include <kestrovia/utils/string_utils.h>
#include <kestrovia/virtual_machine.h>

#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;
namespace mpl = kestrovia::logging;
using namespace std::chrono_literals;

namespace kestrovia
{
namespace
{
constexpr auto category = "smb-mount-handler";
constexpr auto guest_command_timeout = 5000ms;
constexpr auto cifs_check_command =
    "dpkg-query --show --showformat='${db:Status-Status}' cifs-utils";
constexpr auto cifs_install_command = "sudo apt-get update && sudo apt-get install -y cifs-utils";
constexpr auto credentials_file_name = ".smb_credentials";
constexpr std::size_t key_length = 32;
constexpr std::size_t iv_length = 16;

std::string shell_word(const std::string& word)
{
    return utils::shell_escape(word);
}

std::string unmount_command(const std::string& target)
{
    return fmt::format("if mountpoint -q {0}; then sudo umount {0}; else true; fi",
                       shell_word(target));
}

std::string mounted_check_command(const std::string& target, const std::string& host,
                                  const std::string& share)
{
    // findmnt pads its columns to their longest entry, so that its listing cannot be matched as
    // text; asked for the source at the mount point, it answers by its exit status.
    return fmt::format("findmnt --types cifs --noheadings --source {} --mountpoint {}",
                       shell_word(fmt::format("//{}/{}", host, share)), shell_word(target));
}

std::vector<std::uint8_t> as_bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

// The instance's folder, where its credentials files lie, opened without following a link.
utils::UniqueFd open_credentials_folder(const fs::path& folder)
{
    utils::UniqueFd opened{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!opened)
        throw std::runtime_error{fmt::format("failed to open directory '{}': {}", folder.string(),
                                             system_error_text(errno))};
    return opened;
}

template <typename Reply, typename Request>
std::string ask(grpc::ServerReaderWriterInterface<Reply, Request>* stream)
{
    if (!stream)
        throw std::runtime_error{"Cannot get password without client connection"};

    Reply reply;
    reply.set_password_requested(true);
    if (!stream->Write(reply, grpc::WriteOptions{}))
        throw std::runtime_error{"Cannot request password from client. Aborting..."};

    Request request;
    if (!stream->Read(&request))
        throw std::runtime_error{"Cannot get password from client. Aborting..."};
    return request.password();
}
} // namespace

std::string native_share_name(const std::string& instance, const std::string& target)
{
    return Utils::instance().generate_uuid(instance) + "-" +
           Utils::instance().generate_uuid(target);
}

std::string request_password(ReplyChannel channel)
{
    return std::visit([](auto* stream) { return ask(stream); }, channel);
}

void install_cifs_utils(const std::string& instance_name, SSHSession& session,
                        std::chrono::milliseconds timeout)
{
    mpl::log_info(category, "Installing cifs-utils in '{}'", instance_name);
    try
    {
        auto process = session.exec(cifs_install_command);
        if (process->exit_status(timeout) != 0)
        {
            mpl::log_warning(category, "Failed to install 'cifs-utils', error message: '{}'",
                             utils::trim_end(process->read_stderr()));
            throw std::runtime_error{"Failed to install cifs-utils"};
        }
    }
    catch (const ExitlessSSHProcessException&)
    {
        mpl::log_info(category, "Timeout while installing 'cifs-utils' in '{}'", instance_name);
        throw std::runtime_error{"Timeout installing cifs-utils"};
    }
}

SmbMountHandler::SmbMountHandler(VirtualMachine* vm, const SSHKeyProvider* ssh_key_provider,
                                 const std::string& target, VMMount mount_spec,
                                 const std::string& instance_dir, const SmbManager& smb_manager,
                                 std::string host)
    : MountHandler{vm, ssh_key_provider, std::move(mount_spec), target}, share_source{source},
      share_name{native_share_name(vm->vm_name(), target)}, credentials_dir{instance_dir},
      smb_manager{&smb_manager}, host{host.empty() ? smb_manager.host_name() : std::move(host)}
{
    mpl::log_info(category, "Initializing native mount {} => {} in '{}'", share_source,
                  this->target, vm->vm_name());
    load_or_generate_encryption_key();
}

SmbMountHandler::~SmbMountHandler()
{
    try
    {
        std::lock_guard lock{active_mutex};
        if (is_active())
            stop_impl(true);
        active = false;
    }
    catch (const std::exception& e)
    {
        mpl::log_warning(category, "Failed to stop native mount \"{}\" in instance '{}': {}",
                         target, vm->vm_name(), e.what());
    }
}

bool SmbMountHandler::is_active() const
{
    if (!active || !smb_manager->share_exists(share_name))
        return false;
    try
    {
        const auto process =
            vm->ssh_exec_process(mounted_check_command(target, host, share_name), false);
        return process->exit_status(guest_command_timeout) == 0;
    }
    catch (const std::exception& e)
    {
        mpl::log_warning(category, "Failed checking native mount \"{}\" in instance '{}': {}",
                         target, vm->vm_name(), e.what());
        return false;
    }
}

void SmbMountHandler::start_impl(ReplyChannel channel, std::chrono::milliseconds timeout)
{
    try
    {
        const auto session = vm->new_ssh_session();
        const auto account = platform::Platform::instance().get_username().toStdString();
        const auto base_name = Utils::instance().generate_uuid(account);
        const auto credentials_file = base_name + ".cifs";
        const auto iv_file = base_name + ".iv";

        // A guest that shows the share at the target has it mounted already: its mount outlived
        // the daemon that made it. A second mount would be refused as busy, and that failure would
        // take the share from under the guest and the mount from the instance; the share only
        // has to be served.
        if (shows_mount(*session))
        {
            if (!smb_manager->share_exists(share_name) ||
                smb_manager->share_serves(share_name, share_source))
            {
                smb_manager->create_share(share_name, share_source, account, host);
                mpl::log_info(category, "Native mount \"{}\" in instance '{}' is in place", target,
                              vm->vm_name());
                return;
            }
            // The guest's mount is of the share of another folder (a mount that its daemon did
            // not live to record, say): it goes, as a stop would take it, and this folder is
            // mounted in its place.
            mpl::log_info(category, "Native mount \"{}\" in instance '{}' serves another folder",
                          target, vm->vm_name());
            const auto unmount = session->exec(unmount_command(target));
            if (unmount->exit_status(guest_command_timeout) != 0)
                throw std::runtime_error{fmt::format("Cannot unmount \"{}\" in instance '{}': {}",
                                                     target, vm->vm_name(),
                                                     utils::trim(unmount->read_stderr()))};
            smb_manager->remove_share(share_name);
        }

        if (session->exec(cifs_check_command)->read_stdout() != "installed")
        {
            send_enabling_support_message(channel);
            install_cifs_utils(vm->vm_name(), *session, timeout);
        }

        // The stored text is "password=<password>"; everything after the first "=" is the
        // password, which may hold "=" itself.
        std::string password;
        const auto stored = decrypt_credentials_from_file(credentials_file, iv_file);
        if (const auto separator = stored.find('='); separator != std::string::npos)
            password = stored.substr(separator + 1);

        if (password.empty())
        {
            password = request_password(channel);
            if (password.empty())
                throw std::runtime_error{"A password is required for SMB mounts."};
            if (password.find_first_of(std::string{"\n\r\0", 3}) != std::string::npos)
                throw std::runtime_error{"A password for SMB mounts cannot contain a line break."};
            encrypt_credentials_to_file(credentials_file, iv_file, "password=" + password);
        }

        smb_manager->ensure_account_password(account, password);
        smb_manager->create_share(share_name, share_source, account, host);
        mount_in_guest(*session, account, password, base_name);
    }
    catch (...)
    {
        smb_manager->remove_share(share_name);
        throw;
    }
}

bool SmbMountHandler::shows_mount(SSHSession& session) const
{
    try
    {
        return session.exec(mounted_check_command(target, host, share_name))
                   ->exit_status(guest_command_timeout) == 0;
    }
    catch (const std::exception& e)
    {
        mpl::log_debug(category, "Cannot tell whether \"{}\" is mounted in '{}': {}", target,
                       vm->vm_name(), e.what());
        return false;
    }
}

void SmbMountHandler::mount_in_guest(SSHSession& session, const std::string& account,
                                     const std::string& password, const std::string& base_name)
{
    const auto& instance = vm->vm_name();
    // The missing part of the target is made by the instance's administrator (mounts go where its
    // user may not write, under /mnt say) and given to its user, as for a classic mount; a link in
    // the instance may not lead the mount over a folder the instance needs.
    const auto [existing, missing] = utils::split_at_existing_parent(session, target);
    utils::refuse_needed_folder(session, target, existing, missing);
    if (missing != ".")
    {
        try
        {
            const auto& guest = InstanceCommands::instance();
            const auto uid = std::stoi(guest.run_over_ssh(session, "id -u", false));
            const auto gid = std::stoi(guest.run_over_ssh(session, "id -g", false));
            utils::make_instance_dirs(session, existing, missing);
            utils::set_owner_in_instance(session, existing, missing, uid, gid);
        }
        catch (const std::exception& e)
        {
            throw std::runtime_error{fmt::format("Cannot create \"{}\" in instance '{}': {}",
                                                 target, instance, e.what())};
        }
    }

    // The credentials file goes into a folder that only the instance's user can enter, so that
    // no other account of the guest can read it or put something in its place.
    std::string private_dir;
    {
        auto mktemp = session.exec("mktemp -d");
        if (mktemp->exit_status(guest_command_timeout) != 0)
            throw std::runtime_error{fmt::format("Cannot create a private folder in instance "
                                                 "'{}': {}",
                                                 instance, mktemp->read_stderr())};
        private_dir = utils::trim(mktemp->read_stdout());
        if (private_dir.empty() || private_dir.front() != '/' ||
            private_dir.find_first_of("\n\r") != std::string::npos)
            throw std::runtime_error{fmt::format(
                "Cannot create a private folder in instance '{}': unexpected answer", instance)};
    }
    const auto guest_credentials = private_dir + "/" + credentials_file_name;

    int mount_status = 0;
    std::string mount_error;
    std::exception_ptr failure;
    try
    {
        std::istringstream content{fmt::format("username={}\npassword={}", account, password)};
        // The password goes only to the instance whose host key is pinned in its directory.
        const auto client = SFTPUtils::instance().make_client(
            vm->ssh_hostname(), vm->ssh_port(), vm->ssh_username(),
            ssh_key_provider->private_key_as_text(), credentials_dir / KnownHostKey::file_name);
        client->upload_stream(content, guest_credentials, false, 0600);

        // The server has a port of its own, which the guest is told unless it is the standard one.
        // The guest numbers the files itself: a shared folder made again on the host has another
        // number, which would leave the mount's own folder stale once the share serves it.
        const auto port = smb_manager->port();
        auto mount = session.exec(fmt::format(
            "sudo mount -t cifs {} {} -o credentials={},uid=$(id -u),gid=$(id -g),noserverino{}",
            shell_word(fmt::format("//{}/{}", host, share_name)), shell_word(target),
            shell_word(guest_credentials), port == 445 ? "" : fmt::format(",port={}", port)));
        mount_status = mount->exit_status(guest_command_timeout);
        mount_error = mount->read_stderr();
    }
    catch (...)
    {
        failure = std::current_exception();
    }

    try
    {
        auto removal = session.exec("sudo rm -r " + shell_word(private_dir));
        if (removal->exit_status(guest_command_timeout) != 0)
            mpl::log_warning(category, "Failed deleting credentials file in '{}': {}", instance,
                             removal->read_stderr());
    }
    catch (const std::exception& e)
    {
        mpl::log_warning(category, "Failed deleting credentials file in '{}': {}", instance,
                         e.what());
    }

    if (failure)
        std::rethrow_exception(failure);
    if (mount_status != 0)
    {
        remove_credential_files(base_name);
        throw std::runtime_error{fmt::format("Error: {}", mount_error)};
    }
}

void SmbMountHandler::stop_impl(bool force)
{
    mpl::log_info(category, "Stopping native mount \"{}\" in instance '{}'", target, vm->vm_name());
    // The guest's cifs client lets go of a mount whose server went (killed, say) only after
    // waiting for it longer than an unmount may take: the server comes back first.
    try
    {
        smb_manager->ensure_served(share_name);
    }
    catch (const std::exception& e)
    {
        mpl::log_warning(category, "Cannot serve the share of \"{}\" in instance '{}': {}", target,
                         vm->vm_name(), e.what());
    }
    try
    {
        vm->ssh_exec(unmount_command(target), false);
    }
    catch (const std::exception& e)
    {
        if (!force)
            throw;
        mpl::log_warning(category, "Failed to gracefully stop mount \"{}\" in instance '{}': {}",
                         target, vm->vm_name(), e.what());
    }
    smb_manager->remove_share(share_name);
}

void SmbMountHandler::load_or_generate_encryption_key()
{
    const auto& platform = platform::Platform::instance();
    const auto key_dir =
        platform.qstring_to_path(platform.daemon_data_home()) / "data" / "enc-keys";
    const auto key_path = key_dir / "aes.key";
    // The folder is made owner-only as it is made, and the key is reached through it alone: a
    // link planted at either leads neither the key nor its read elsewhere.
    const auto folder = make_private_folder(key_dir);

    auto stored = read_private_file(folder.get(), "aes.key", key_path);
    if (!stored)
    {
        const auto bytes = Utils::instance().generate_random_bytes(key_length);
        // Another handler may have made the key meanwhile: then that key is the one.
        if (write_private_file(folder.get(), "aes.key", std::string{bytes.begin(), bytes.end()},
                               false, key_path))
        {
            encryption_key = bytes;
            mpl::log_info(category, "Successfully generated new encryption key");
            return;
        }
        stored = read_private_file(folder.get(), "aes.key", key_path);
    }

    encryption_key = as_bytes(stored.value_or(std::string{}));
    if (encryption_key.size() != key_length)
        mpl::log_warning(category, "The encryption key in '{}' has {} bytes instead of {}",
                         key_path.string(), encryption_key.size(), key_length);
    encryption_key.resize(key_length);
}

std::string SmbMountHandler::decrypt_credentials_from_file(const std::string& credentials_file,
                                                           const std::string& iv_file) const
{
    try
    {
        const auto folder = open_credentials_folder(credentials_dir);
        const auto read = [&](const std::string& name)
        {
            auto content = read_private_file(folder.get(), name, credentials_dir / name);
            if (!content)
                throw std::runtime_error{fmt::format("failed to open file '{}': {}",
                                                     (credentials_dir / name).string(),
                                                     system_error_text(ENOENT))};
            return *content;
        };
        const auto cipher_text = read(credentials_file);
        auto iv = as_bytes(read(iv_file));
        iv.resize(iv_length);
        auto text = AES::instance().decrypt(encryption_key, iv, cipher_text);
        mpl::log_info(category, "Successfully decrypted credentials");
        return text;
    }
    catch (const std::exception& e)
    {
        mpl::log_warning(category, "Failed to decrypt credentials from file: {}", e.what());
        return {};
    }
}

void SmbMountHandler::encrypt_credentials_to_file(const std::string& credentials_file,
                                                  const std::string& iv_file,
                                                  const std::string& text) const
{
    try
    {
        const auto iv = Utils::instance().generate_random_bytes(iv_length);
        const auto cipher_text = AES::instance().encrypt(encryption_key, iv, text);
        // A store happens only when what is stored could not be read: the new pair replaces it.
        const auto folder = open_credentials_folder(credentials_dir);
        write_private_file(folder.get(), iv_file, std::string{iv.begin(), iv.end()}, true,
                           credentials_dir / iv_file);
        write_private_file(folder.get(), credentials_file, cipher_text, true,
                           credentials_dir / credentials_file);
        mpl::log_info(category, "Successfully encrypted credentials");
    }
    catch (const std::exception& e)
    {
        mpl::log_warning(category, "Failed to encrypt credentials to file: {}", e.what());
    }
}

void SmbMountHandler::remove_credential_files(const std::string& base_name) const
{
    std::error_code ignored;
    FileOps::instance().remove(credentials_dir / (base_name + ".cifs"), ignored);
    FileOps::instance().remove(credentials_dir / (base_name + ".iv"), ignored);
}
} // namespace kestrovia
