/*
 * Imports a base64 private key through libssh on construction and lends out the resulting handle,
 * while both text exports throw.
 */
#include <kestrovia/ssh/libssh.h>
#include <kestrovia/ssh/ssh_client_key_provider.h>

#include <stdexcept>

namespace kestrovia
{
SSHClientKeyProvider::SSHClientKeyProvider(const std::string& priv_key_blob)
{
    ssh_key imported = nullptr;
    // A failed import throws nothing: the key stays unset, and private_key() then returns null.
    if (Libssh::instance().ssh_pki_import_privkey_base64(priv_key_blob.c_str(), nullptr, nullptr,
                                                         nullptr, &imported) == SSH_OK)
        key.reset(imported);
    else if (imported)
        Libssh::instance().ssh_key_free(imported);
}

std::string SSHClientKeyProvider::private_key_as_text() const
{
    throw std::runtime_error{"Unimplemented"};
}

std::string SSHClientKeyProvider::public_key_as_base64() const
{
    throw std::runtime_error{"Unimplemented"};
}

ssh_key SSHClientKeyProvider::private_key() const
{
    // The handle is borrowed: this object still owns it.
    return key.get();
}
} // namespace kestrovia
