// The commands of the kestrovia program run as processes against a scripted daemon: their help
// texts, their time-outs (which end the process with code 5), bad input that ends them through the
// top-level handler, what works before any daemon has run on the machine, and what the client logs
// before it has read its verbosity.
#include "e2e/client_process.h"
#include "support/qt_application.h"

#include <kestrovia/version.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;
using namespace kestrovia;
using namespace kestrovia::test;
using testing::HasSubstr;
using testing::StartsWith;

namespace
{
// Starts the client as a process for each check and compares its exit code, standard output and
// standard error with fixed texts, such as the launch help below, which must match to the last
// character. Tests install handlers on the fake service to stall, to ask for consent or to fail
// with a chosen status, or point the client at a socket that does not exist. The exit code tells
// the outcomes apart: 5 for a time-out, 1 for an unknown command or an unhandled exception, 3 for
// a daemon that cannot be reached. Stalled handlers wait on state in the fixture, which its
// destructor releases.
const char* const launch_help =
    R"help(Usage: kestrovia launch [options] [[<remote:>]<image> | <url>]
Create and start a new instance.

Options:
  -?, -h, --help              Displays help on commandline options
  -v, --verbose               Increase logging verbosity. Repeat the 'v' in the
                              short option for more detail. Maximum verbosity is
                              obtained with 4 (or more) v's, i.e. -vvvv.
  -c, --cpus <cpus>           Number of CPUs to allocate.
                              Minimum: 1, default: 1.
  -d, --disk <disk>           Disk space to allocate. Positive integers, in
                              bytes, or decimals, with K, M, G suffix.
                              Minimum: 1G, default: 5G.
  -m, --memory <memory>       Amount of memory to allocate. Positive integers,
                              in bytes, or decimals, with K, M, G suffix.
                              Minimum: 512M, default: 1G.
  -n, --name <name>           Name for the instance. If it is 'primary' (the
                              configured primary instance name), the user's home
                              directory is mounted inside the newly launched
                              instance, in 'Home'.
                              Valid names must consist of letters, numbers, or
                              hyphens, must start with a letter, and must end
                              with an alphanumeric character.
  --bootquill <file> | <url>  Path or URL to a user-data bootquill
                              configuration, or '-' for stdin.
  --network <spec>            Add a network interface to the instance, where
                              <spec> is in the "key=value,key=value" format,
                              with the following keys available:
                               name: the network to connect to (required), use
                              the networks command for a list of possible
                              values, or use 'bridged' to use the interface
                              configured via `kestrovia set
                              local.bridged-network`.
                               mode: auto|manual (default: auto)
                               mac: hardware address (default: random).
                              You can also use a shortcut of "<name>" to mean
                              "name=<name>".
  --bridged                   Adds one `--network bridged` network.
  --zone <zone>               The zone in which to launch the instance.
  --mount <source>:<target>   Mount a local directory inside the instance. If
                              <target> is omitted, the mount point will be under
                              /home/orlena/<source-dir>, where <source-dir> is
                              the name of the <source> directory.
  --timeout <timeout>         Maximum time, in seconds, to wait for the command
                              to complete. Note that some background operations
                              may continue beyond that. By default, instance
                              startup and initialization is limited to 5 minutes
                              each.

Arguments:
  image                       Optional image to launch. If omitted, then the
                              latest Orlena LTS will be used.
                              <remote> can be either ‘release’ or ‘daily‘. If
                              <remote> is omitted, ‘release’ will be used.
                              <image> can be a partial image hash or an Orlena
                              release version, codename or alias.
                              <url> is a custom image URL that is in http://,
                              https://, or file:// format.

)help";

// Adds to the base fixture a way to keep calls open. A stalled handler uses the members below from
// a server thread, so they have to outlive each such call.
class ClientCommandsTest : public ClientProcessTest
{
protected:
    // Members of this class are destroyed before those of the base, where the server lives.
    // Without the shutdown here, a stalled handler could still be using the mutex and the
    // condition after they are gone.
    ~ClientCommandsTest() override
    {
        // Calls still open end before the server goes.
        {
            // Setting the flag under the lock means a handler cannot miss it between testing the
            // flag and going to sleep. The block ends before the notification because a woken
            // handler needs the mutex to leave its wait.
            const std::lock_guard lock{mutex};
            released = true;
        }
        release.notify_all();
        server.shutdown();
    }

    // Holds the call open until the test ends.
    template <typename Reply, typename Request>
    FakeRpcService::Handler<Reply, Request> stall()
    {
        // The handler captures the fixture by pointer and takes the request off the stream before
        // it waits. It sends no reply, so the client sees an open call without progress.
        return [this](grpc::ServerReaderWriter<Reply, Request>* stream)
        {
            Request request;
            stream->Read(&request);
            std::unique_lock lock{mutex};
            // The predicate covers spurious wake-ups and a release that came before the wait
            // began. The two minutes are an upper bound, so a call ends even if nobody releases
            // it.
            release.wait_for(lock, std::chrono::minutes{2}, [this] { return released; });
            return grpc::Status::OK;
        };
    }

    std::mutex mutex;
    std::condition_variable release;
    // Guarded by the mutex and set once, in the destructor.
    bool released{false};
};

TEST_F(ClientCommandsTest, HelpPrintsTheGeneralHelpAndEachCommandsOwn)
{
    const auto general = run(KESTROVIA_CLIENT, {"help"});
    EXPECT_EQ(general.exit_code, 0);
    EXPECT_THAT(general.out, StartsWith("Usage: kestrovia [options] <command>\nCreate, control "
                                        "and connect to cloud instances.\n"));
    // The spaces around each name tie the match to a whole entry of the command list: "  start "
    // is not found inside "  restart ".
    for (const auto* line : {"  delete ", "  find ", "  help ", "  info ", "  launch ", "  list ",
                             "  networks ", "  purge ", "  recover ", "  restart ", "  start ",
                             "  stop ", "  suspend ", "  version ", "  wait-ready "})
        EXPECT_THAT(general.out, HasSubstr(line));

    const auto launch = run(KESTROVIA_CLIENT, {"help", "launch"});
    EXPECT_EQ(launch.exit_code, 0);
    // Compares the whole text, so line wrapping and the blank line at the end count too.
    EXPECT_EQ(launch.out, launch_help);
    EXPECT_EQ(launch.err, "");

    // The help option of the command itself says the same.
    EXPECT_EQ(run(KESTROVIA_CLIENT, {"launch", "--help"}).out, launch_help);

    // A misspelt command is reported by name on standard error, and the help command itself then
    // fails.
    const auto unknown = run(KESTROVIA_CLIENT, {"help", "lunch"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.err, "Error: Unknown Command: 'lunch'\n");
}

TEST_F(ClientCommandsTest, ATimeOutEndsTheProcessWithCodeFive)
{
    // The daemon stays silent for far longer than the client's two seconds, so only the client's
    // own timer can end this run.
    service.on_launch = stall<LaunchReply, LaunchRequest>();
    const auto started = std::chrono::steady_clock::now();
    const auto launch = run(KESTROVIA_CLIENT, {"launch", "--name", "t1", "--timeout", "2"});
    EXPECT_EQ(launch.exit_code, 5);
    EXPECT_EQ(launch.err, "Timed out waiting for instance launch.\n");
    // Only a lower bound is checked, since a busy machine may take longer. It rules out a client
    // that gives up at once with the right code and message.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds{2});

    // No daemon at all: wait-ready keeps trying until its time is up.
    environment.insert("KESTROVIA_SERVER_ADDRESS",
                       QString::fromStdString("unix:" + (dir / "none.socket").string()));
    const auto wait = run(KESTROVIA_CLIENT, {"wait-ready", "--timeout", "2"});
    EXPECT_EQ(wait.exit_code, 5);
    // The exact match also shows that the waiting message is printed once, however many attempts
    // are made.
    EXPECT_EQ(wait.out, "Waiting for the Kestrovia daemon to be ready\n");
    EXPECT_EQ(wait.err, "Timed out waiting for the Kestrovia daemon to be ready.\n");
}

TEST_F(ClientCommandsTest, InputThatEndsACommandThroughTheTopLevelHandlerGivesCodeOne)
{
    // Q is not among the suffixes K, M and G, so the size cannot be parsed.
    const auto memory = run(KESTROVIA_CLIENT, {"launch", "--memory", "1Q"});
    EXPECT_EQ(memory.exit_code, 1);
    // HasSubstr leaves room for whatever the log line has in front of its level.
    EXPECT_THAT(
        memory.err,
        HasSubstr("[error] [client] Caught an unhandled exception: 1Q is not a valid memory "
                  "size - need a non-negative integer (in base 10) or a decimal followed "
                  "by K, M, or G (e.g. 1234B, 42MiB, 0.5G)\n"));

    // Consent that nobody can give, asked in the middle of a call.
    service.on_delet = [](grpc::ServerReaderWriter<DeleteReply, DeleteRequest>* stream)
    {
        DeleteRequest request;
        stream->Read(&request);
        DeleteReply ask;
        ask.set_confirm_snapshot_purging(true);
        stream->Write(ask);
        stream->Read(&request);
        return grpc::Status{grpc::StatusCode::CANCELLED, "Cancelled."};
    };
    // vm.s1 names a snapshot, and the command line has no --purge, so the client would have to ask
    // its user. The code is 1 because the failure arises in the client, not in a status from the
    // daemon.
    const auto consent = run(KESTROVIA_CLIENT, {"delete", "vm.s1"});
    EXPECT_EQ(consent.exit_code, 1);
    EXPECT_THAT(consent.err,
                HasSubstr("Caught an unhandled exception: Snapshots can only be purged "
                          "(after deletion, they cannot be recovered). Unable to "
                          "query client for confirmation. Please use the `--purge` "
                          "flag if that is what you want.\n"));
}

TEST_F(ClientCommandsTest, BeforeAnyDaemonRanHereHelpAndVersionStillWork)
{
    // No daemon has run: neither its root certificate nor its socket is there.
    fs::remove(dir / "storage" / "data" / "kestrovia_root_cert.pem");
    environment.insert("KESTROVIA_SERVER_ADDRESS",
                       QString::fromStdString("unix:" + (dir / "absent.socket").string()));

    // Help is answered by the client alone and needs neither the certificate nor the socket.
    EXPECT_EQ(run(KESTROVIA_CLIENT, {"help", "version"}).exit_code, 0);

    const auto version = run(KESTROVIA_CLIENT, {"version", "--format", "csv"});
    EXPECT_EQ(version.exit_code, 0) << version.err;
    // The client's version fills the first of five columns; the other four stay empty, which gives
    // the four commas. A missing daemon is no error for this command.
    EXPECT_EQ(version.out, std::string{"Kestrovia,Kestroviad,Title,Description,URL\n"} +
                               version_string + ",,,,\n");

    // A command that does need the daemon fails with code 3, in contrast to the two above.
    const auto list = run(KESTROVIA_CLIENT, {"list"});
    EXPECT_EQ(list.exit_code, 3);
    EXPECT_EQ(list.err, "list failed: cannot connect to the kestrovia socket\n");
}

// A purge whose daemon never answered leaves its note, which every later start tries to settle
// before the command line is parsed. What that logs keeps to the verbosity the command line asks
// for, as all the client's logging does.
TEST_F(ClientCommandsTest, WhatTheStartLogsBeforeTheCommandLineIsReadKeepsToItsVerbosity)
{
    // The empty list means that no reply is sent before the status. The client cannot tell whether
    // the purge took place, which is why it leaves a note.
    service.on_purge = FakeRpcService::replies<PurgeReply, PurgeRequest>(
        {}, {grpc::StatusCode::UNAVAILABLE, "connection reset"});
    ASSERT_EQ(run(KESTROVIA_CLIENT, {"purge"}).exit_code, 3);
    // Settling the note makes the client ask for the list of instances. This failure keeps the
    // matter open, so the note is still there for both runs below, and its text comes back in the
    // debug message.
    service.on_list = FakeRpcService::replies<ListReply, ListRequest>(
        {}, {grpc::StatusCode::UNAVAILABLE, "still down"});

    // Listing aliases needs no daemon, so anything on standard error would come from the attempt
    // at the start.
    const auto quiet = run(KESTROVIA_CLIENT, {"aliases"});
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.out, "No aliases defined.\n");
    EXPECT_EQ(quiet.err, "");

    // The same command with more verbosity shows the message, which proves that the attempt is
    // made and that the empty error output above was not just a start that tried nothing.
    const auto verbose = run(KESTROVIA_CLIENT, {"aliases", "-vvv"});
    EXPECT_EQ(verbose.exit_code, 0);
    EXPECT_THAT(
        verbose.err,
        HasSubstr("] [debug] [aliases] Cannot settle an interrupted purge yet: still down\n"));
}
} // namespace
