/*
 * Checks how the metadata of a cloned instance takes on the clone's identity. Addresses and the
 * instance directory are replaced within the strings of the "arguments" array, with source and
 * clone addresses paired by position. The tests build both sides with one helper and run the
 * rewrite through another, which also checks that an unrelated member survives.
 */
#include <kestrovia/utils/json_utils.h>
#include <kestrovia/vm_specs.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kv = kestrovia;
namespace json = boost::json;
using namespace testing;

namespace
{
kv::VMSpecs specs_with(std::string default_mac, std::vector<std::string> extra_macs)
{
    kv::VMSpecs specs;
    specs.default_mac_address = std::move(default_mac);
    // The order of the list matters, since an interface's index decides which address of the clone
    // replaces it.
    for (auto& mac : extra_macs)
        specs.extra_interfaces.push_back({"br0", std::move(mac), true});
    return specs;
}

json::object rewritten(const json::array& arguments, const kv::VMSpecs& src,
                       const kv::VMSpecs& dest)
{
    const json::object metadata{{"arguments", arguments}, {"memory", 1024}};
    auto result =
        kv::update_unique_identifiers_of_metadata(metadata, src, dest, "alpha", "alpha-clone1");
    // Runs with each use of the helper, so every rewrite is also checked for leaving members other
    // than the arguments alone.
    EXPECT_EQ(result.at("memory"), 1024);
    return result;
}
} // namespace

TEST(CloneMetadata, replacesAddressesAndTheInstanceDirectory)
{
    // The empty second address has nothing to search for and must be skipped without shifting the
    // rest: the third source address still becomes the clone's third, ending in 03, not 02.
    const auto src =
        specs_with("52:54:00:aa:bb:cc", {"52:54:00:aa:bb:01", "", "52:54:00:aa:bb:03"});
    const auto dest = specs_with("52:54:00:11:22:33",
                                 {"52:54:00:11:22:01", "52:54:00:11:22:02", "52:54:00:11:22:03"});
    const json::array arguments{
        "file=/data/instances/alpha/disk.img,mac=52:54:00:aa:bb:cc",
        "nic1=52:54:00:aa:bb:01;nic3=52:54:00:aa:bb:03;again=52:54:00:aa:bb:01",
        "instances/alphabet",
        "untouched",
        "",
    };
    // The address ending in 01 stands twice in one string and is replaced both times. The outer
    // parentheses stop the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ(rewritten(arguments, src, dest).at("arguments"),
              (json::array{"file=/data/instances/alpha-clone1/disk.img,mac=52:54:00:11:22:33",
                           "nic1=52:54:00:11:22:01;nic3=52:54:00:11:22:03;again=52:54:00:11:22:01",
                           "instances/alpha-clone1bet", "untouched", ""}));
}

TEST(CloneMetadata, anEmptySourceAddressChangesNothing)
{
    const auto src = specs_with("", {""});
    const auto dest = specs_with("52:54:00:11:22:33", {"52:54:00:11:22:01"});
    // An empty search text matches at every position, so a replacement without a guard would put
    // the clone's address into these strings.
    const json::array arguments{"mac=,x", "plain"};
    EXPECT_EQ(rewritten(arguments, src, dest).at("arguments"), arguments);
    EXPECT_EQ(rewritten(json::array{}, src, dest).at("arguments"), json::array{});
}

TEST(CloneMetadata, aCloneWithFewerInterfacesIsNotReadPastItsEnd)
{
    // The source has two extra interfaces and the clone one, so the second address has no partner
    // and stays as it was.
    const auto src = specs_with("52:54:00:aa:bb:cc", {"52:54:00:aa:bb:01", "52:54:00:aa:bb:02"});
    const auto dest = specs_with("52:54:00:11:22:33", {"52:54:00:11:22:01"});
    EXPECT_EQ(
        rewritten(json::array{"52:54:00:aa:bb:01 52:54:00:aa:bb:02"}, src, dest).at("arguments"),
        json::array{"52:54:00:11:22:01 52:54:00:aa:bb:02"});
}

TEST(CloneMetadata, malformedArgumentsAreTheJsonLibrarysErrors)
{
    const auto specs = specs_with("52:54:00:aa:bb:cc", {});
    const json::object without{{"other", 1}};
    const json::object not_array{{"arguments", "x"}};
    // The good first element makes sure that elements after the first are checked as well.
    const json::object number_inside{{"arguments", json::array{"ok", 3}}};
    for (const auto& metadata : {without, not_array, number_inside})
        EXPECT_THROW(kv::update_unique_identifiers_of_metadata(metadata, specs, specs, "a", "b"),
                     std::exception)
            << json::serialize(metadata);
}
