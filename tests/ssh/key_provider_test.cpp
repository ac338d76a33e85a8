#include "support/temp_dir.h"

#include <kestrovia/ssh/libssh.h>
#include <kestrovia/ssh/openssh_key_provider.h>
#include <kestrovia/ssh/ssh_client_key_provider.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace testing;
namespace fs = std::filesystem;

namespace kestrovia::test
{
namespace
{
std::string read_file(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

TEST(OpenSSHKeyProvider, creates_an_owner_only_rsa_key_on_first_start_and_loads_it_later)
{
    TempDir data;
    const auto key_file = data / "ssh-keys/id_rsa";

    std::string first_public;
    {
        OpenSSHKeyProvider provider{data.path().string()};
        struct stat st
        {
        };
        ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(Libssh::instance().ssh_key_type(provider.private_key()), SSH_KEYTYPE_RSA);
        first_public = provider.public_key_as_base64();
        // The base64 of a blob that starts with the type name "ssh-rsa".
        EXPECT_THAT(first_public, StartsWith("AAAAB3NzaC1yc2E"));
        EXPECT_EQ(provider.private_key_as_text(), read_file(key_file));
        // 2048 bits: the modulus alone takes 256 bytes of the blob, whose base64 is then 372.
        EXPECT_EQ(first_public.size(), 372u);
    }
    // Nothing but the key itself is left in the folder (no temporary files, no public key).
    EXPECT_EQ(std::distance(fs::directory_iterator{data / "ssh-keys"}, fs::directory_iterator{}),
              1);

    OpenSSHKeyProvider again{data.path().string()};
    EXPECT_EQ(again.public_key_as_base64(), first_public);
}

TEST(OpenSSHKeyProvider, refuses_a_key_file_it_cannot_load_and_leaves_it_untouched)
{
    TempDir data;
    fs::create_directories(data / "ssh-keys");
    const auto key_file = data / "ssh-keys/id_rsa";
    std::ofstream{key_file} << "this is not a private key\n";

    EXPECT_THAT([&] { OpenSSHKeyProvider{data.path().string()}; },
                ThrowsMessage<std::runtime_error>(HasSubstr(
                    "unable to load ssh private key from file '" + key_file.string() + "'")));
    EXPECT_EQ(read_file(key_file), "this is not a private key\n");
}

TEST(OpenSSHKeyProvider, keeps_its_key_in_memory_when_the_file_goes)
{
    TempDir data;
    OpenSSHKeyProvider provider{data.path().string()};
    const auto key_file = data / "ssh-keys/id_rsa";
    fs::remove(key_file);

    EXPECT_THAT([&] { provider.private_key_as_text(); },
                ThrowsMessage<std::runtime_error>(
                    StrEq("Unable to open private key file '" + key_file.string() + "'")));
    EXPECT_NE(provider.private_key(), nullptr);
    EXPECT_FALSE(provider.public_key_as_base64().empty());
}

TEST(OpenSSHKeyProvider, fails_when_the_key_folder_cannot_be_made)
{
    TempDir data;
    std::ofstream{data / "ssh-keys"} << "a file where the folder should be";
    EXPECT_THAT([&] { OpenSSHKeyProvider{data.path().string()}; },
                ThrowsMessage<std::runtime_error>(
                    StrEq("unable to create directory '" + (data / "ssh-keys").string() + "'")));
}

TEST(SSHClientKeyProvider, rebuilds_the_daemon_key_from_its_text_and_holds_none_for_bad_text)
{
    TempDir data;
    OpenSSHKeyProvider daemon_keys{data.path().string()};

    SSHClientKeyProvider rebuilt{daemon_keys.private_key_as_text()};
    ASSERT_NE(rebuilt.private_key(), nullptr);
    EXPECT_EQ(::ssh_key_cmp(rebuilt.private_key(), daemon_keys.private_key(), SSH_KEY_CMP_PRIVATE),
              0);

    for (const std::string text : {"", "-----BEGIN RSA PRIVATE KEY-----\ngarbage\n"})
        EXPECT_EQ(SSHClientKeyProvider{text}.private_key(), nullptr) << text;

    EXPECT_THAT([&] { rebuilt.private_key_as_text(); },
                ThrowsMessage<std::runtime_error>(StrEq("Unimplemented")));
    EXPECT_THAT([&] { rebuilt.public_key_as_base64(); },
                ThrowsMessage<std::runtime_error>(StrEq("Unimplemented")));
}
} // namespace
} // namespace kestrovia::test
