// The real daemon with the VirtualBox driver chosen serves the networks request from the tool it
// found in its PATH (tests/e2e/legacy_driver_test.cpp has it on a host without the tool).
#include "support/daemon_fixture.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/host_interfaces.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using testing::HasSubstr;

std::string read_text(const fs::path& path)
{
    std::ifstream in{path};
    return {std::istreambuf_iterator<char>{in}, {}};
}

// A daemon on a fresh store whose settings choose the VirtualBox driver, not started yet.
std::unique_ptr<DaemonFixture> virtualbox_daemon(const std::string& search_path)
{
    DaemonFixture::Options options;
    options.start = false;
    options.verbosity = "debug";
    options.environment = {{"PATH", search_path}};
    auto daemon = std::make_unique<DaemonFixture>(options);
    fs::create_directories(daemon->storage());
    std::ofstream{daemon->storage() / "kestroviad.conf"} << "[General]\nlocal.driver=virtualbox\n";
    return daemon;
}

TEST(VirtualBoxDaemon, the_networks_request_is_answered_by_the_tool_in_the_path)
{
    // The tool lists the host's first hardware interface, as VirtualBox would.
    const auto host = platform::host_network_interfaces();
    const auto listed = host.empty() ? std::string{"kestrovia-absent0"} : host.begin()->first;
    const TempDir bin;
    const auto tool = bin / "VBoxManage";
    std::ofstream{tool} << "#!/bin/sh\n"
                        << "echo \"$*\" >> \"" << (bin / "runs").string() << "\"\n"
                        << "if [ \"$1\" = list ]; then\n"
                        << "  printf 'Name:            " << listed
                        << "\\nMediumType:      Ethernet\\nWireless:        No\\n\\n'\n"
                        << "fi\n";
    fs::permissions(tool, fs::perms::owner_all);

    const auto daemon = virtualbox_daemon(bin.path().string() + ":/usr/bin:/bin");
    daemon->start();
    const auto result = daemon->run_client({"networks", "--format", "csv"});

    EXPECT_EQ(result.exit_code, 0) << result.error << daemon->log();
    EXPECT_THAT(read_text(bin / "runs"), HasSubstr("list -l bridgedifs\n"));
    EXPECT_THAT(daemon->log(), HasSubstr("Using VBoxManage at " + tool.string()));
    if (!host.empty())
    {
        EXPECT_THAT(result.output, HasSubstr(listed)) << daemon->log();
    }
    if (HasFailure())
        std::cerr << "---- daemon log ----\n" << daemon->log() << "\n";
}
} // namespace
} // namespace kestrovia::test
