#include "new_file.h"

#include <kestrovia/platform/utils.h>
#include <kestrovia/ssh/libssh.h>
#include <kestrovia/ssh/openssh_key_provider.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace kestrovia
{
namespace
{
constexpr auto key_dir_name = "ssh-keys";
constexpr auto key_file_name = "id_rsa";

struct CFree
{
    void operator()(char* p) const noexcept { std::free(p); }
};

} // namespace

OpenSSHKeyProvider::OpenSSHKeyProvider(const std::string& data_dir)
    : ssh_key_dir{
          Utils::instance()
              .make_directory(QDir{QString::fromStdString(data_dir)}, key_dir_name, fs::perms::none)
              .toStdString()}
{
    load_or_create_key();
}

void OpenSSHKeyProvider::load_or_create_key()
{
    const auto key_file = ssh_key_dir / key_file_name;
    struct stat st
    {
    };
    if (::lstat(key_file.c_str(), &st) != 0)
    {
        create_key(key_file);
        return;
    }

    ssh_key loaded = nullptr;
    if (Libssh::instance().ssh_pki_import_privkey_file(key_file.c_str(), nullptr, nullptr, nullptr,
                                                       &loaded) != SSH_OK)
        // Every instance made so far accepts only this key: replacing it would lock them all
        // out, so the file is left for the user to look at.
        throw std::runtime_error{
            fmt::format("unable to load ssh private key from file '{}'; the file is kept as it "
                        "is: repair or remove it to let a new key pair be created",
                        key_file.string())};
    key.reset(loaded);
}

void OpenSSHKeyProvider::create_key(const fs::path& key_file)
{
    auto& lib = Libssh::instance();
    ssh_key generated = nullptr;
    if (lib.ssh_pki_generate(SSH_KEYTYPE_RSA, 2048, &generated) != SSH_OK)
        throw std::runtime_error{"unable to generate ssh key"};
    SSHKeyUPtr new_key{generated};

    char* text = nullptr;
    const int exported =
        lib.ssh_pki_export_privkey_base64(new_key.get(), nullptr, nullptr, nullptr, &text);
    std::unique_ptr<char, CFree> owned_text{text};
    if (exported != SSH_OK || !text || !write_new_file(key_file, text, 0600))
        throw std::runtime_error{
            fmt::format("failed to export ssh private key to file '{}'", key_file.string())};

    key = std::move(new_key);
}

std::string OpenSSHKeyProvider::private_key_as_text() const
{
    const auto key_file = ssh_key_dir / key_file_name;
    std::ifstream in{key_file, std::ios::binary};
    if (!in)
        throw std::runtime_error{
            fmt::format("Unable to open private key file '{}'", key_file.string())};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

std::string OpenSSHKeyProvider::public_key_as_base64() const
{
    char* text = nullptr;
    if (Libssh::instance().ssh_pki_export_pubkey_base64(key.get(), &text) != SSH_OK)
        throw std::runtime_error{"unable to export public key as base64"};
    std::unique_ptr<char, CFree> owned_text{text};
    return text ? std::string{text} : std::string{};
}

ssh_key OpenSSHKeyProvider::private_key() const
{
    return key.get();
}
} // namespace kestrovia
