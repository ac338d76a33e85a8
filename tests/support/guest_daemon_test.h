// The fixture of the end-to-end tests that run the real daemon with the test guest: the test HTTPS
// server with the guest's image index, and the daemon over it (see guest_daemon.h). A test that
// fails shows the end of the daemon's log.
//
//     void SetUp() override { start_guest_daemon("the daemon's compute service needs root"); }
#pragma once

#include "support/daemon_fixture.h"
#include "support/guest_daemon.h"
#include "support/https_server.h"
#include "support/image_index.h"
#include "support/test_guest.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestrovia::test
{
class GuestDaemonTest : public ::testing::Test
{
protected:
    // Skips the test where the guest cannot boot, and, when `root_needed_for` says why the test
    // needs root, where it does not run as root; otherwise makes the image index and the daemon,
    // calls `prepare` (to lay a file system of the test's own under its storage, say), and writes
    // the daemon's settings (the index's mirror, then each "key=value" of `settings`). The daemon
    // is not started. `options` are the daemon's (its verbosity, say).
    void make_guest_daemon(const char* root_needed_for,
                           const std::vector<std::string>& settings = {},
                           const std::function<void()>& prepare = {},
                           const DaemonFixture::Options& options = {})
    {
        if (const auto why = missing_guest_boot_tools())
            GTEST_SKIP() << *why;
        if (root_needed_for && ::geteuid() != 0)
            GTEST_SKIP() << root_needed_for;
        index.emplace(server);
        daemon.emplace(guest_daemon_options(*index, options));
        if (prepare)
            prepare();
        write_guest_daemon_settings(*daemon, *index, settings);
    }

    // make_guest_daemon, then starts the daemon and makes the client's first call, whose identity
    // the fresh store then trusts.
    void start_guest_daemon(const char* root_needed_for,
                            const std::vector<std::string>& settings = {},
                            const std::function<void()>& prepare = {},
                            const DaemonFixture::Options& options = {})
    {
        make_guest_daemon(root_needed_for, settings, prepare, options);
        if (IsSkipped())
            return;
        daemon->start();
        const auto version = client({"version"});
        ASSERT_EQ(version.exit_code, 0) << version.error;
    }

    void TearDown() override
    {
        if (HasFailure() && daemon)
            std::cerr << daemon->log_tail();
    }

    ProgramResult client(const std::vector<std::string>& arguments) const
    {
        return client(arguments, client_deadline);
    }

    ProgramResult client(const std::vector<std::string>& arguments,
                         std::chrono::seconds deadline) const
    {
        return daemon->run_client(arguments, {}, deadline);
    }

    // The instances that `list` shows, with their states; what the client said besides in
    // `notices`.
    std::map<std::string, std::string> listed(std::string* notices = nullptr) const
    {
        const auto list = client({"list", "--format", "json"});
        EXPECT_EQ(list.exit_code, 0) << list.error;
        if (notices)
            *notices = list.error;
        std::map<std::string, std::string> result;
        if (list.exit_code != 0)
            return result;
        const auto document = boost::json::parse(list.output);
        for (const auto& entry : document.at("list").as_array())
            result[boost::json::value_to<std::string>(entry.at("name"))] =
                boost::json::value_to<std::string>(entry.at("state"));
        return result;
    }

    // The snapshots of the instance, by name, each with its details (its parent and comment, say),
    // as `list --snapshots` shows them; empty when it has none.
    boost::json::object listed_snapshots(const std::string& name) const
    {
        const auto list = client({"list", "--snapshots", "--format", "json"});
        EXPECT_EQ(list.exit_code, 0) << list.error;
        if (list.exit_code != 0)
            return {};
        const auto document = boost::json::parse(list.output);
        if (const auto* info = document.as_object().if_contains("info"))
            if (const auto* snapshots = info->as_object().if_contains(name))
                return snapshots->as_object();
        return {};
    }

    // The folder of the instance's disks and files.
    std::filesystem::path instance_folder(const std::string& name) const
    {
        return guest_instance_folder(*daemon, name);
    }

    // What is wrong with the disks of the instance (see instance_disk_faults).
    std::vector<std::string> disk_faults(const std::string& name) const
    {
        return instance_disk_faults(*daemon, name);
    }

    // The size that the guest sees of the instance's disk (see instance_disk_virtual_size).
    std::uint64_t disk_virtual_size(const std::string& name) const
    {
        return instance_disk_virtual_size(*daemon, name);
    }

    // How long a client call may take when the test does not say.
    std::chrono::seconds client_deadline{300};

    HttpsServer server;
    std::optional<ImageIndex> index;
    std::optional<DaemonFixture> daemon;
};
} // namespace kestrovia::test
