/*
 * Builds the suite's one World on first demand, takes it down after the last case, and gives the
 * cases their parsers and polls. A started world is kept in the_world and a failed start is
 * remembered, so neither is repeated. Instance states come from running the client and parsing its
 * JSON, while emulators are found through pid files and signal 0, which also works with the daemon
 * dead. World's destructor uses the same pid files to kill what purge and stop left behind.
 */
#include "e2e/user_journey/journey.h"

#include "support/guest_daemon.h"
#include "support/process_watch.h"

#include <cerrno>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace kestrovia::test::journey
{
namespace
{
std::unique_ptr<World> the_world;
bool world_failed = false;

// Made by the first case that needs it; taken down after the last one, while the test program
// still runs, so that no instance outlives the suite.
class WorldEnvironment : public ::testing::Environment
{
public:
    void TearDown() override { the_world.reset(); }
};
// GoogleTest takes ownership of the environment and deletes it; the variable exists so that
// registration happens before main runs.
[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new WorldEnvironment);

bool runs(pid_t pid)
{
    // Signal 0 delivers nothing and only asks whether the pid can be signalled. The guard matters
    // because kill reads 0 and negative values as process groups.
    return pid > 0 && ::kill(pid, 0) == 0;
}

// The pids written in the *.pid files below `root`.
std::vector<pid_t> recorded_pids(const fs::path& root, const std::string& file_name = {})
{
    std::vector<pid_t> pids;
    std::error_code error;
    // With the error code, a missing root gives an empty walk, not an exception.
    for (const auto& entry : fs::recursive_directory_iterator{root, error})
    {
        const auto name = entry.path().filename().string();
        if (!entry.is_regular_file() || !name.ends_with(".pid") ||
            (!file_name.empty() && name != file_name))
            continue;
        std::istringstream text{read_text(entry.path())};
        pid_t pid = 0;
        // An empty or half-written file that yields no positive number is passed over.
        if (text >> pid && pid > 0)
            pids.push_back(pid);
    }
    return pids;
}
} // namespace

World::World() : daemon{guest_daemon_options(index)}
{
    // Settings are written before the start so that the daemon finds them when it comes up.
    write_guest_daemon_settings(daemon, index, {"local.privileged-mounts=true"});
    daemon.start();
}

World::~World()
{
    if (daemon.running())
    {
        // Purging needs a daemon that answers, so it comes before the stop; a failed purge is only
        // printed, and the kills below still follow.
        const auto purge = daemon.run_client({"delete", "--all", "--purge"});
        if (purge.exit_code != 0)
            std::cerr << "the suite's instances were not purged: " << purge.error << "\n";
        daemon.stop();
    }
    // Whatever the daemon left running (a fault case may have killed it) goes with the suite.
    for (const auto pid : recorded_pids(daemon.folder() / "compute"))
        if (runs(pid))
            ::kill(pid, SIGKILL);
}

World* world()
{
    // Later calls after a failure return null at once, so each remaining case fails in
    // Journey::SetUp without another start attempt.
    if (!the_world && !world_failed)
    {
        try
        {
            the_world = std::make_unique<World>();
        }
        catch (const std::exception& e)
        {
            world_failed = true;
            ADD_FAILURE() << "the suite's daemon did not start: " << e.what();
        }
    }
    return the_world.get();
}

json::value parse_json(const std::string& text)
{
    std::error_code error;
    auto value = json::parse(text, error);
    if (error)
        throw std::runtime_error{"not JSON (" + error.message() + "):\n" + text};
    return value;
}

json::value parse_yaml(const std::string& text)
{
    // default=str turns values JSON has no type for, such as YAML timestamps, into strings.
    const auto converted = run_process(
        {"/usr/bin/python3", "-c",
         "import json, sys, yaml; print(json.dumps(yaml.safe_load(sys.stdin), default=str))"},
        {}, text);
    if (converted.exit_code != 0)
        throw std::runtime_error{"not YAML: " + converted.error + "\n" + text};
    return parse_json(converted.output);
}

std::map<std::string, std::string> states()
{
    const auto list = world()->daemon.run_client({"list", "--format", "json"});
    if (list.exit_code != 0)
        throw std::runtime_error{"list failed (" + std::to_string(list.exit_code) +
                                 "): " + list.error};
    std::map<std::string, std::string> result;
    const auto document = parse_json(list.output);
    for (const auto& entry : document.at("list").as_array())
        result[json::value_to<std::string>(entry.at("name"))] =
            json::value_to<std::string>(entry.at("state"));
    return result;
}

std::string state_of(const std::string& name)
{
    const auto all = states();
    const auto found = all.find(name);
    return found == all.end() ? "absent" : found->second;
}

bool reaches(const std::string& name, const std::string& state, std::chrono::seconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The state is checked before the clock, so even a zero deadline gets one look. A state that
    // comes and goes between two polls is missed.
    while (state_of(name) != state)
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1s);
    }
    return true;
}

std::string log_tail()
{
    const auto log = world() ? world()->daemon.log() : std::string{};
    constexpr std::size_t kept = 12000;
    return "---- daemon log (end) ----\n" +
           (log.size() > kept ? log.substr(log.size() - kept) : log);
}

std::vector<std::string> torn_json_files(const fs::path& root)
{
    std::vector<std::string> torn;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator{root, error})
    {
        if (!entry.is_regular_file() || entry.path().extension() != ".json")
            continue;
        std::error_code parse_error;
        // Only the error counts, the value is dropped; an empty .json file does not parse and is
        // therefore listed.
        json::parse(read_text(entry.path()), parse_error);
        if (parse_error)
            torn.push_back(entry.path().string() + ": " + parse_error.message());
    }
    return torn;
}

std::vector<pid_t> running_emulators(const fs::path& root)
{
    std::vector<pid_t> running;
    for (const auto pid : recorded_pids(root, "qemu.pid"))
        if (runs(pid))
            running.push_back(pid);
    return running;
}
} // namespace kestrovia::test::journey
