// The test guest (tests/guest/build) for tests that boot a real instance: the built image, a seed
// disc as the daemon writes it, an SSH key for the guest's default user, and the firmware files.
//
// Typical use:
//     if (auto why = kestrovia::test::missing_guest_boot_tools()) GTEST_SKIP() << *why;
//     const auto& image = kestrovia::test::test_guest_image();     // builds once, then cached
//     auto key = kestrovia::test::make_ssh_key(dir.path());
//     auto seed = kestrovia::test::make_seed_iso(dir.path(), {.hostname = "one",
//                                                  .authorized_keys = {key.public_line}});
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrovia::test
{
struct TestGuestImage
{
    std::filesystem::path directory;
    std::filesystem::path qcow2;  // the disk, qcow2
    std::filesystem::path raw_xz; // the same disk, raw and xz-compressed
    std::string qcow2_sha256;
    std::string raw_xz_sha256;
};

// Builds the test guest into the build tree (or takes it from the cache); once per process.
// Throws std::runtime_error with the build's output when it fails.
const TestGuestImage& test_guest_image();

// Why this machine cannot boot the guest (no qemu-system-x86_64, firmware or xorriso), or
// nothing when it can.
std::optional<std::string> missing_guest_boot_tools();

// The UEFI firmware: code (read-only) and the template of its variables store.
std::filesystem::path ovmf_code();
std::filesystem::path ovmf_vars_template();

// The guest's default user when the vendor-data names none.
inline constexpr const char* guest_default_user = "orlena";

struct SeedOptions
{
    std::string instance_id = "instance";
    std::string hostname = "instance";
    std::string user = guest_default_user;
    // Authorized-keys lines ("ssh-ed25519 AAAA... comment") for the default user.
    std::vector<std::string> authorized_keys;
    // With a MAC address, the network-config that the daemon writes (DHCP on that adapter);
    // without, none, and the guest takes QEMU's user-networking address 10.0.2.15.
    std::optional<std::string> mac_address;
    // The user-data document as it stands; the daemon writes "~" for an empty one.
    std::string user_data = "#bootquill-config\n~\n";
};

// Writes meta-data, vendor-data, user-data (and network-config) into `dir`/seed and makes the
// disc labelled "bqdata" with xorriso; returns the ISO's path.
std::filesystem::path make_seed_iso(const std::filesystem::path& dir, const SeedOptions& options);

struct SshKey
{
    std::filesystem::path private_key; // an ed25519 key in OpenSSH form, mode 0600
    std::string public_line;           // "ssh-ed25519 AAAA... comment"
};
SshKey make_ssh_key(const std::filesystem::path& dir, const std::string& comment = "test");

struct CommandResult
{
    int exit_code{-1};  // -1 when the program could not start, crashed or timed out
    std::string output; // standard output and error, merged
};
// Runs a program (no shell) and waits for it up to `timeout`.
CommandResult run_command(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout = std::chrono::seconds{60});
} // namespace kestrovia::test
