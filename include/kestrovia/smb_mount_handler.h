// The handler of a native mount: the host shares the folder over SMB and the instance mounts the
// share with its cifs client. The handler makes sure the guest has the cifs tools, obtains the
// SMB password (from its encrypted store in the instance's directory, or from the client of the
// running call), creates the share, and mounts it through a short-lived owner-only credentials
// file in the guest; a stop unmounts it and removes the share.
//
// The password is asked once through the call's stream and kept AES-encrypted in the instance's
// directory (key "<storage>/data/enc-keys/aes.key"). The instance dials its network's gateway,
// which QEMU's user networking carries to the host's loopback, where SmbManager's server listens.
#pragma once

#include <kestrovia/mount_handler.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrovia
{
struct SmbManager;
class SSHSession;

class SmbMountHandler : public MountHandler
{
public:
    // Throws as the base does when the source is not a readable directory, and when the
    // daemon's encryption key can be neither read nor made. `host` is the address at which the
    // instance reaches the host's share server (its network's gateway); empty for the share
    // server's host name.
    SmbMountHandler(VirtualMachine* vm, const SSHKeyProvider* ssh_key_provider,
                    const std::string& target, VMMount mount_spec, const std::string& instance_dir,
                    const SmbManager& smb_manager, std::string host = {});
    // Unmounts an active mount and removes its share; never throws.
    ~SmbMountHandler() override;

    // Only while the share exists and the guest shows the mount; never throws.
    bool is_active() const override;

    // The UUID of the instance name, "-", the UUID of the target path.
    const std::string& get_share_name() const noexcept { return share_name; }

protected:
    // Any failure removes the share (even one that existed before) and is thrown on. A guest that
    // shows the share mounted at the target already only has the share made sure of, unless the
    // share serves another folder: then the guest's mount goes and this folder is mounted.
    void start_impl(ReplyChannel channel, std::chrono::milliseconds timeout) override;
    // Throws only without force; with force a failure is logged and the share still goes.
    void stop_impl(bool force) override;

private:
    // The encrypted store of the SMB password, one pair of files per daemon account in the
    // instance's directory under the daemon-wide key.
    void load_or_generate_encryption_key();
    std::string decrypt_credentials_from_file(const std::string& credentials_file,
                                              const std::string& iv_file) const;
    void encrypt_credentials_to_file(const std::string& credentials_file,
                                     const std::string& iv_file, const std::string& text) const;
    void remove_credential_files(const std::string& base_name) const;

    // Whether the guest shows this share mounted at the target; false when it cannot tell.
    bool shows_mount(SSHSession& session) const;
    void mount_in_guest(SSHSession& session, const std::string& account,
                        const std::string& password, const std::string& base_name);

    const std::string share_source;
    const std::string share_name;
    const std::filesystem::path credentials_dir;
    std::vector<std::uint8_t> encryption_key;
    const SmbManager* smb_manager;
    const std::string host;
};

// The name of the share of the instance's native mount at `target`: the UUID of the instance name,
// "-", the UUID of the target path.
std::string native_share_name(const std::string& instance, const std::string& target);

// The SMB password that the client of the call gives when asked through the call's stream.
std::string request_password(ReplyChannel channel);
// Installs the guest's cifs tools within the time limit.
void install_cifs_utils(const std::string& instance_name, SSHSession& session,
                        std::chrono::milliseconds timeout);
} // namespace kestrovia
