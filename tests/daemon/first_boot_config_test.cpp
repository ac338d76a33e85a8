#include "mocks/mock_ssh_key_provider.h"

#include <kestrovia/daemon/first_boot_config.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/utils/yaml_node_utils.h>
#include <kestrovia/version.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kv = kestrovia;
using namespace testing;

namespace
{
struct FirstBootConfigTest : Test
{
    NiceMock<kv::test::MockSSHKeyProvider> keys;
    kv::LaunchRequest request;

    FirstBootConfigTest() { ON_CALL(keys, public_key_as_base64).WillByDefault(Return("AAAAkey")); }

    YAML::Node vendor_data() { return kv::make_first_boot_config(keys, "orlena", "hcs", request); }
};

TEST_F(FirstBootConfigTest, vendorDataCarriesUserKeyTimeZoneAndUserAgent)
{
    request.set_image("daily:24.04");
    request.set_remote_name("daily");
    request.set_time_zone("Europe/Lisbon");

    const auto text = kv::utils::emit_yaml(vendor_data());
    const auto expected_agent =
        fmt::format("kestrovia/version/{} # written by Kestrovia\n"
                    "kestrovia/driver/hcs # written by Kestrovia\n"
                    "kestrovia/host/{} # written by Kestrovia\n"
                    "kestrovia/alias/daily:daily:24.04 # written by Kestrovia\n",
                    kv::version_string, kv::platform::host_version());

    // What the guest reads back, key by key and in this order.
    const auto config = YAML::Load(text);
    std::vector<std::string> keys_in_order;
    for (const auto& entry : config)
        keys_in_order.push_back(entry.first.as<std::string>());
    EXPECT_THAT(keys_in_order,
                ElementsAre("growpart", "users", "manage_etc_hosts", "ssh_authorized_keys",
                            "timezone", "system_info", "packages", "write_files"));
    EXPECT_EQ(config["growpart"]["mode"].as<std::string>(), "auto");
    EXPECT_EQ(config["growpart"]["devices"][0].as<std::string>(), "/");
    EXPECT_FALSE(config["growpart"]["ignore_growroot_disabled"].as<bool>());
    EXPECT_EQ(config["users"][0].as<std::string>(), "default");
    EXPECT_TRUE(config["manage_etc_hosts"].as<bool>());
    ASSERT_EQ(config["ssh_authorized_keys"].size(), 1u);
    EXPECT_EQ(config["ssh_authorized_keys"][0].as<std::string>(),
              "ssh-rsa AAAAkey orlena@localhost");
    EXPECT_EQ(config["timezone"].as<std::string>(), "Europe/Lisbon");
    EXPECT_EQ(config["system_info"]["default_user"]["name"].as<std::string>(), "orlena");
    EXPECT_EQ(config["packages"][0].as<std::string>(), "seedwell");
    EXPECT_EQ(config["write_files"][0]["path"].as<std::string>(), "/etc/seedwell/add-user-agent");
    EXPECT_EQ(config["write_files"][0]["content"].as<std::string>(), expected_agent);
}

TEST_F(FirstBootConfigTest, anEmptyTimeZoneStaysAnEmptyText)
{
    const auto config = YAML::Load(kv::utils::emit_yaml(vendor_data()));
    ASSERT_TRUE(config["timezone"].IsScalar());
    EXPECT_EQ(config["timezone"].as<std::string>(), "");
}

TEST_F(FirstBootConfigTest, theImageGivesTheAliasLine)
{
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"https://example.invalid/x.img", "", "http"},
        {"file:///tmp/x.img", "", "file"},
        {"", "", "default"},
        {"24.04", "release", "release:24.04"},
        {"Http", "", "Http"},
    };
    for (const auto& [image, remote, alias] : cases)
    {
        request.set_image(image);
        request.set_remote_name(remote);
        EXPECT_THAT(kv::make_user_agent_text("hcs", request),
                    EndsWith(fmt::format("kestrovia/alias/{} # written by Kestrovia\n", alias)))
            << image;
    }
}

TEST_F(FirstBootConfigTest, anImageWithoutTheGuestPackageGetsNoPackagesOrFiles)
{
    request.set_image("fedora");
    const auto config = vendor_data();
    EXPECT_FALSE(config["packages"]);
    EXPECT_FALSE(config["write_files"]);
}

TEST_F(FirstBootConfigTest, userListsGetTheVendorEntriesAppended)
{
    const auto vendor = vendor_data();
    auto user = YAML::Load("users: [bob]\nssh_authorized_keys: [ssh-ed25519 mine]\n"
                           "packages: [git]\nruncmd: [true]\n");

    kv::prepare_user_data_config(user, vendor);

    EXPECT_EQ(user["users"].as<std::vector<std::string>>(),
              (std::vector<std::string>{"bob", "default"}));
    EXPECT_EQ(user["ssh_authorized_keys"].as<std::vector<std::string>>(),
              (std::vector<std::string>{"ssh-ed25519 mine", "ssh-rsa AAAAkey orlena@localhost"}));
    EXPECT_EQ(user["packages"].as<std::vector<std::string>>(),
              (std::vector<std::string>{"git", "seedwell"}));
    EXPECT_EQ(user["runcmd"].size(), 1u);
}

TEST_F(FirstBootConfigTest, userDataWithoutListsIsLeftAsItIs)
{
    const auto vendor = vendor_data();
    for (const auto* text : {"", "users: {bob: 1}\npackages: git\n", "hostname: x\n"})
    {
        auto user = YAML::Load(text);
        const auto before = kv::utils::emit_yaml(user);
        kv::prepare_user_data_config(user, vendor);
        EXPECT_EQ(kv::utils::emit_yaml(user), before) << text;
    }
}

TEST_F(FirstBootConfigTest, aUserPackageListStaysAsWrittenForAnImageWithoutTheGuestPackage)
{
    request.set_image("fedora");
    auto user = YAML::Load("packages: [git]\n");
    kv::prepare_user_data_config(user, vendor_data());
    EXPECT_EQ(user["packages"].as<std::vector<std::string>>(), std::vector<std::string>{"git"});
}
} // namespace
