// What the user-journey suite shares: one daemon on a private store, pointed at a local image index
// over HTTPS, and the kestrovia program run against it as a user runs it; instances launched by
// one case are used by the next, so that the whole suite boots only a few guests.
#pragma once

#include "support/background_client.h"
#include "support/daemon_fixture.h"
#include "support/file_text.h"
#include "support/https_server.h"
#include "support/image_index.h"
#include "support/temp_dir.h"
#include "support/test_guest.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrovia::test::journey
{
inline constexpr const char* first = "journey-a";
inline constexpr const char* second = "journey-b";
// The readiness wait of every launch, start and restart: TCG on a busy machine.
inline constexpr const char* readiness_timeout = "600";

// The suite's daemon, image index and servers; made once for the whole program.
struct World
{
    World();
    ~World();

    HttpsServer server;
    ImageIndex index{server};
    DaemonFixture daemon;
    TempDir scratch;
};

// The one world of this run, or null when this machine cannot boot the guest.
World* world();

// The states of the instances by name, as `list --format json` gives them.
std::map<std::string, std::string> states();
// The state of one instance, or "absent".
std::string state_of(const std::string& name);
// Whether the instance reaches the state within the deadline.
bool reaches(const std::string& name, const std::string& state,
             std::chrono::seconds deadline = std::chrono::seconds{300});

boost::json::value parse_json(const std::string& text);
// YAML read back through Python's parser, as JSON.
boost::json::value parse_yaml(const std::string& text);

// The end of the daemon's log, for failure messages.
std::string log_tail();

// The JSON files below `root` that do not parse, with the parser's error.
std::vector<std::string> torn_json_files(const std::filesystem::path& root);

// The QEMU processes of the compute service's records below `root` that still run, by pid.
std::vector<pid_t> running_emulators(const std::filesystem::path& root);

class Journey : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (const auto why = missing_guest_boot_tools())
            GTEST_SKIP() << *why;
        ASSERT_NE(world(), nullptr);
    }

    static DaemonFixture& daemon() { return world()->daemon; }
    static ProgramResult client(const std::vector<std::string>& arguments,
                                const std::string& input = {})
    {
        return daemon().run_client(arguments, input);
    }
};
} // namespace kestrovia::test::journey
