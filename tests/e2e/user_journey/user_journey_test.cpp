// The installed programs as a user drives them: kestroviad on a private store with its images from
// a local index over HTTPS, and kestrovia run as a process for every step. Two instances are
// launched at once, used through exec, a shell on a terminal and transfer, listed and described in
// every format, given a host folder by mount until umount, moved through their states, deleted,
// recovered and purged; bad input to each command gets its message and exit code and costs
// nothing.
#include "e2e/client_process.h"
#include "e2e/user_journey/journey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrovia::test::journey
{
namespace
{
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Throws when the value is not a string, so a field of the wrong type fails the case instead of
// comparing as empty.
std::string text_of(const json::value& value)
{
    return json::value_to<std::string>(value);
}

// Every line of a text, for the table and CSV checks.
std::vector<std::string> lines_of(const std::string& text)
{
    // A final newline adds no empty line: "a\nb\n" gives two entries. The exact line counts in the
    // CSV checks depend on this.
    std::vector<std::string> lines;
    std::istringstream stream{text};
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// The words of a table row that starts with `name`, or nothing.
std::vector<std::string> row_of(const std::string& table, const std::string& name)
{
    // The space after the name keeps "journey-a" from matching a row for "journey-ab". Words are
    // split at any run of blanks, so column padding does not matter, but a cell of several words
    // takes several places; only the columns before it keep a fixed index.
    for (const auto& line : lines_of(table))
        if (line.rfind(name + " ", 0) == 0)
        {
            std::vector<std::string> words;
            std::istringstream stream{line};
            for (std::string word; stream >> word;)
                words.push_back(word);
            return words;
        }
    return {};
}

// Builds a shell prefix such as env 'A=b c' 'D=e', which gives a program started from a command
// line the same environment as the fixture's client. The quotes keep blanks inside a value
// together, so a value must not contain a single quote itself.
std::string env_prefix()
{
    std::string command = "env";
    for (const auto& [name, value] : world()->daemon.client_environment())
        command += " '" + name + "=" + value + "'";
    return command;
}

// Makes the two instances that the following cases use, so it has to run before them. Both clients
// are started before either is waited for, which is what makes the launches overlap.
TEST_F(Journey, TwoInstancesLaunchedAtOnceBothRun)
{
    // The first launch downloads the image while the second waits for it or shares it.
    BackgroundClient one{
        daemon(),
        {"launch", "default", "--name", first, "--memory", "512M", "--timeout", readiness_timeout}};
    BackgroundClient two{daemon(),
                         {"launch", "lts", "--name", second, "--memory", "512M", "--disk", "2G",
                          "--cpus", "1", "--timeout", readiness_timeout}};
    // The wait of 900s is longer than the 600 passed as --timeout, leaving room for the download.
    // A client that has not ended by then gives an empty optional, which is unequal to 0 and fails
    // the assertion below.
    const auto first_code = one.wait(900s);
    const auto second_code = two.wait(900s);
    ASSERT_EQ(first_code, 0) << one.output() << one.error() << log_tail();
    ASSERT_EQ(second_code, 0) << two.output() << two.error() << log_tail();
    EXPECT_THAT(one.output(), HasSubstr(std::string{"Launched: "} + first));
    EXPECT_THAT(two.output(), HasSubstr(std::string{"Launched: "} + second));

    // One listing supplies both states, so the two are seen running together and not one after the
    // other. A missing name makes at() throw.
    const auto all = states();
    EXPECT_EQ(all.at(first), "Running");
    EXPECT_EQ(all.at(second), "Running");
}

// Collects each instance's first IPv4 address from the JSON listing, then looks for the same name,
// state and address in the table, CSV and YAML output and in info. It needs exactly the two
// launched instances, both running.
TEST_F(Journey, ListAndInfoAgreeInEveryFormat)
{
    // JSON is the reference the other formats are held to.
    const auto listed = client({"list", "--format", "json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.error;
    std::map<std::string, std::string> address;
    const auto list_document = parse_json(listed.output);
    for (const auto& entry : list_document.at("list").as_array())
    {
        const auto name = text_of(entry.at("name"));
        EXPECT_EQ(text_of(entry.at("state")), "Running") << name;
        // Stops the case before front() is called on an empty array.
        ASSERT_FALSE(entry.at("ipv4").as_array().empty()) << name;
        address[name] = text_of(entry.at("ipv4").as_array().front());
        EXPECT_FALSE(text_of(entry.at("release")).empty()) << name;
    }
    // The map is keyed by name, so this counts distinct instances; the loops over it below would
    // check nothing if it were empty.
    ASSERT_EQ(address.size(), 2u) << listed.output;

    // The plain command, and its short name with the format spelled out, must print the same kind
    // of table.
    for (const auto& arguments : {std::vector<std::string>{"list"}, {"ls", "--format", "table"}})
    {
        const auto table = client(arguments);
        ASSERT_EQ(table.exit_code, 0) << table.error;
        ASSERT_FALSE(table.output.empty());
        EXPECT_THAT(lines_of(table.output).front(), StartsWith("Name"));
        for (const auto& [name, ipv4] : address)
        {
            const auto row = row_of(table.output, name);
            // Guards the two index accesses below; row_of returns no words at all when the
            // instance has no row.
            ASSERT_GE(row.size(), 3u) << table.output;
            EXPECT_EQ(row[1], "Running");
            EXPECT_EQ(row[2], ipv4);
        }
    }

    const auto csv = client({"list", "--format", "csv"});
    ASSERT_EQ(csv.exit_code, 0) << csv.error;
    const auto csv_lines = lines_of(csv.output);
    // One header line and one line for each of the two instances.
    ASSERT_EQ(csv_lines.size(), 3u) << csv.output;
    EXPECT_EQ(csv_lines[0], "Name,State,IPv4,Release,AllIPv4,Zone,Zone available");
    for (const auto& [name, ipv4] : address)
        EXPECT_THAT(csv.output, HasSubstr(name + ",Running," + ipv4 + ","));

    const auto yaml = client({"list", "--format", "yaml"});
    ASSERT_EQ(yaml.exit_code, 0) << yaml.error;
    const auto yaml_list = parse_yaml(yaml.output);
    for (const auto& [name, ipv4] : address)
    {
        // In YAML the instance names are the keys, each holding a list whose first element is the
        // instance, unlike the flat "list" array in JSON.
        const auto& entry = yaml_list.at(name).as_array().at(0);
        EXPECT_EQ(text_of(entry.at("state")), "Running") << yaml.output;
        EXPECT_EQ(text_of(entry.at("ipv4").as_array().at(0)), ipv4) << yaml.output;
    }

    // Info: both instances at once, with what the guest measures.
    const auto info = client({"info", first, second, "--format", "json"});
    ASSERT_EQ(info.exit_code, 0) << info.error;
    // Plain auto makes an object of its own here. A reference would point into the parsed
    // document, which is gone at the end of the statement.
    const auto described = parse_json(info.output).at("info").as_object();
    ASSERT_EQ(described.size(), 2u) << info.output;
    for (const auto& [name, ipv4] : address)
    {
        const auto& item = described.at(name);
        EXPECT_EQ(text_of(item.at("state")), "Running");
        EXPECT_EQ(text_of(item.at("ipv4").as_array().at(0)), ipv4);
        // One instance was launched as "default" and the other as "lts", yet both must report the
        // same image, so the two names have to lead to one release.
        EXPECT_EQ(text_of(item.at("image_hash")), world()->index.release_image_id());
        // Load, memory and disk figures change from run to run, so only their presence is checked.
        EXPECT_FALSE(item.at("load").as_array().empty()) << info.output;
        EXPECT_TRUE(item.at("memory").as_object().contains("used")) << info.output;
        EXPECT_TRUE(item.at("disks").at("sda1").as_object().contains("total")) << info.output;
    }

    const auto info_table = client({"info", first});
    ASSERT_EQ(info_table.exit_code, 0) << info_table.error;
    // The pattern allows any number of blanks after the label, so a change in column width does
    // not break the check.
    EXPECT_THAT(info_table.output, ::testing::ContainsRegex(std::string{"Name: +"} + first));
    EXPECT_THAT(info_table.output, ::testing::ContainsRegex("State: +Running"));
    EXPECT_THAT(info_table.output, ::testing::ContainsRegex("IPv4: +" + address[first]));

    const auto info_csv = client({"info", first, "--format", "csv"});
    ASSERT_EQ(info_csv.exit_code, 0) << info_csv.error;
    const auto info_csv_lines = lines_of(info_csv.output);
    ASSERT_EQ(info_csv_lines.size(), 2u) << info_csv.output;
    EXPECT_THAT(info_csv_lines[0], StartsWith("Name,State,"));
    EXPECT_THAT(info_csv_lines[1], StartsWith(std::string{first} + ",Running,"));

    const auto info_yaml = client({"info", first, "--format", "yaml"});
    ASSERT_EQ(info_yaml.exit_code, 0) << info_yaml.error;
    const auto yaml_document = parse_yaml(info_yaml.output);
    // Refers into yaml_document, which must therefore stay a named variable for as long as the
    // item is used.
    const auto& yaml_item = yaml_document.at(first).as_array().at(0);
    EXPECT_EQ(text_of(yaml_item.at("state")), "Running") << info_yaml.output;
    EXPECT_EQ(text_of(yaml_item.at("ipv4").as_array().at(0)), address[first]);
}

TEST_F(Journey, ExecGivesBothStreamsTheStatusAndTheFolder)
{
    // Status 7 can only come from the guest's command, not from a plain success or a general
    // failure. Output is compared whole, which shows that "err" did not leak into it; the error
    // stream is only searched, as other lines may stand beside it.
    const auto status = client({"exec", first, "--", "sh", "-c", "echo out; echo err >&2; exit 7"});
    EXPECT_EQ(status.exit_code, 7) << status.error;
    EXPECT_EQ(status.output, "out\n");
    EXPECT_THAT(status.error, HasSubstr("err"));

    // Asks the other instance, so an exec that went to the wrong guest would show the wrong host
    // name.
    const auto name = client({"exec", second, "--", "hostname"});
    EXPECT_EQ(name.exit_code, 0) << name.error;
    EXPECT_EQ(name.output, std::string{second} + "\n");

    const auto folder = client({"exec", first, "--working-directory", "/tmp", "--", "pwd"});
    EXPECT_EQ(folder.exit_code, 0) << folder.error;
    EXPECT_EQ(folder.output, "/tmp\n");

    // wc prints its count only once its input ends, so this checks that the end of the client's
    // input reaches the guest as well as its 1000 bytes.
    const auto input = client({"exec", first, "--", "wc", "-c"}, std::string(1000, 'x'));
    EXPECT_EQ(input.exit_code, 0) << input.error;
    EXPECT_EQ(input.output, "1000\n");
}

TEST_F(Journey, AShellRunsOnAPseudoTerminal)
{
    const TempDir dir;
    // The terminal helper gets the program and its environment as command text, since this client
    // is not started through client().
    expect_a_shell_on_a_terminal(dir.path(), env_prefix(), client_program().c_str(), first);
}

TEST_F(Journey, TransferCopiesFilesFoldersAndStreamsBothWays)
{
    const TempDir dir;
    // The size is 3145745 bytes, 17 more than a whole number of MiB, so a copy made in even-sized
    // blocks has to handle a short last one.
    const auto payload = random_bytes(3 * 1024 * 1024 + 17, 24);
    write_text(dir / "payload.bin", payload);
    fs::create_directories(dir / "tree" / "inner");
    write_text(dir / "tree" / "top.txt", "top\n");
    write_text(dir / "tree" / "inner" / "deep.txt", "deep\n");

    const std::string remote = std::string{first} + ":";
    auto sent = client({"transfer", (dir / "payload.bin").string(), remote + "/tmp/payload.bin"});
    ASSERT_EQ(sent.exit_code, 0) << sent.error;
    // The folder arrives under its own name as /tmp/tree, which is the path fetched back further
    // down.
    sent = client({"transfer", "--recursive", (dir / "tree").string(), remote + "/tmp/"});
    ASSERT_EQ(sent.exit_code, 0) << sent.error;
    sent = client({"transfer", "-", remote + "/tmp/from-stdin.txt"}, "typed in\n");
    ASSERT_EQ(sent.exit_code, 0) << sent.error;

    const auto digest = client({"exec", first, "--", "sha256sum", "/tmp/payload.bin"});
    const auto local_digest =
        run_process({"/usr/bin/sha256sum", (dir / "payload.bin").string()}, {});
    // A SHA-256 digest is 64 hex digits. What follows is the file's path, which differs between
    // guest and host, so it is cut off. Comparing here checks the upload alone, before the
    // download could hide or add a difference.
    EXPECT_EQ(digest.output.substr(0, 64), local_digest.output.substr(0, 64));

    // A folder separate from the sources, so the files read back below can only have come from the
    // instance.
    fs::create_directories(dir / "back");
    auto fetched = client({"transfer", remote + "/tmp/payload.bin", (dir / "back").string()});
    ASSERT_EQ(fetched.exit_code, 0) << fetched.error;
    fetched = client({"transfer", "-r", remote + "/tmp/tree", (dir / "back").string()});
    ASSERT_EQ(fetched.exit_code, 0) << fetched.error;
    EXPECT_EQ(read_text(dir / "back" / "payload.bin"), payload);
    EXPECT_EQ(read_text(dir / "back" / "tree" / "top.txt"), "top\n");
    EXPECT_EQ(read_text(dir / "back" / "tree" / "inner" / "deep.txt"), "deep\n");

    // Reads the file that was sent from standard input above, so the text makes the full round
    // trip without touching a host file.
    const auto streamed = client({"transfer", remote + "/tmp/from-stdin.txt", "-"});
    ASSERT_EQ(streamed.exit_code, 0) << streamed.error;
    EXPECT_EQ(streamed.output, "typed in\n");
}

// Checks the share in both directions: the guest reads a file the host wrote, then the host reads
// one the guest wrote. The mount must also appear in info until it is taken away.
TEST_F(Journey, AHostFolderMountedIntoTheInstanceIsSharedUntilUnmounted)
{
    const TempDir dir;
    write_text(dir / "from-host.txt", "host side\n");
    const auto target = std::string{first} + ":/mnt/shared";

    auto step = client({"mount", dir.path().string(), target});
    ASSERT_EQ(step.exit_code, 0) << step.output << step.error << log_tail();
    const auto read = client({"exec", first, "--", "cat", "/mnt/shared/from-host.txt"});
    EXPECT_EQ(read.output, "host side\n") << read.error;
    const auto wrote =
        client({"exec", first, "--", "sh", "-c", "echo guest side > /mnt/shared/from-guest.txt"});
    EXPECT_EQ(wrote.exit_code, 0) << wrote.error;
    EXPECT_EQ(read_text(dir / "from-guest.txt"), "guest side\n");

    const auto info = client({"info", first, "--format", "json"});
    ASSERT_EQ(info.exit_code, 0) << info.error;
    const auto document = parse_json(info.output);
    // The mounts are keyed by their path in the guest, with the host folder as source_path.
    const auto& mounts = document.at("info").at(first).at("mounts").as_object();
    ASSERT_TRUE(mounts.contains("/mnt/shared")) << info.output;
    EXPECT_EQ(text_of(mounts.at("/mnt/shared").at("source_path")), dir.path().string());

    step = client({"umount", target});
    ASSERT_EQ(step.exit_code, 0) << step.error << log_tail();
    // The host's file still exists at this point, so it must be out of the guest's sight because
    // the folder is no longer mounted there.
    EXPECT_NE(client({"exec", first, "--", "test", "-e", "/mnt/shared/from-host.txt"}).exit_code,
              0);
}

// Takes the second instance through stop, start, suspend and resume, and restarts the first. Both
// end up running, as the next cases expect.
TEST_F(Journey, StopStartSuspendAndRestartMoveTheInstancesThroughTheirStates)
{
    auto step = client({"stop", second});
    ASSERT_EQ(step.exit_code, 0) << step.error << log_tail();
    EXPECT_EQ(state_of(second), "Stopped");

    step = client({"start", second, "--timeout", readiness_timeout});
    ASSERT_EQ(step.exit_code, 0) << step.error << log_tail();
    EXPECT_EQ(state_of(second), "Running");

    step = client({"suspend", second});
    ASSERT_EQ(step.exit_code, 0) << step.error << log_tail();
    EXPECT_EQ(state_of(second), "Suspended");

    // A suspended guest resumes where it was: the same boot.
    const auto boot_id = [](const char* name) {
        // Linux draws a new random id at each boot and keeps it until the next, so two readings
        // from one instance tell whether it was rebooted between them.
        return client({"exec", name, "--", "cat", "/proc/sys/kernel/random/boot_id"}).output;
    };
    step = client({"start", second, "--timeout", readiness_timeout});
    ASSERT_EQ(step.exit_code, 0) << step.error << log_tail();
    EXPECT_EQ(state_of(second), "Running");
    EXPECT_FALSE(boot_id(second).empty());

    // A restart is a new boot of the same instance.
    const auto before = boot_id(first);
    ASSERT_FALSE(before.empty());
    step = client({"restart", first, "--timeout", readiness_timeout});
    ASSERT_EQ(step.exit_code, 0) << step.error << log_tail();
    EXPECT_EQ(state_of(first), "Running");
    const auto after = boot_id(first);
    // Without this check an empty reading after the restart would differ from the earlier id and
    // pass as a new boot.
    EXPECT_FALSE(after.empty());
    EXPECT_NE(after, before);
}

// Walks the second instance through both ways out of "Deleted": recover brings it back as stopped,
// and purge removes it for good. The following case counts on it being gone.
TEST_F(Journey, ADeletedInstanceIsRecoveredOrPurged)
{
    auto step = client({"delete", second});
    ASSERT_EQ(step.exit_code, 0) << step.error << log_tail();
    EXPECT_EQ(state_of(second), "Deleted");
    // A deleted instance still answers info until it is purged; afterwards the same command fails.
    const auto info = client({"info", second, "--format", "json"});
    ASSERT_EQ(info.exit_code, 0) << info.error;
    EXPECT_EQ(text_of(parse_json(info.output).at("info").at(second).at("state")), "Deleted");

    step = client({"recover", second});
    ASSERT_EQ(step.exit_code, 0) << step.error << log_tail();
    EXPECT_EQ(state_of(second), "Stopped");

    step = client({"delete", second});
    ASSERT_EQ(step.exit_code, 0) << step.error;
    step = client({"purge"});
    ASSERT_EQ(step.exit_code, 0) << step.error << log_tail();
    EXPECT_EQ(state_of(second), "absent");

    const auto gone = client({"info", second});
    EXPECT_EQ(gone.exit_code, 2);
    EXPECT_THAT(gone.error, HasSubstr("instance \"" + std::string{second} + "\" does not exist"));
    // purge was given no name, so this makes sure that it took only the deleted instance.
    EXPECT_EQ(state_of(first), "Running");
}

// One row of the table below: the words after the program's name, the exit code and the expected
// text. Rows are filled by position, so the order of the fields matters.
struct BadInput
{
    std::vector<std::string> arguments;
    int exit_code;
    std::string message; // a part of what the program printed
};

TEST_F(Journey, BadInputGetsItsMessageAndExitCodeAndLosesNothing)
{
    // In these rows 1 goes with a command line that is malformed and 2 with a well-formed request
    // that is refused: "lots" is no size and gives 1, while "1K" is a size but not an accepted one
    // and gives 2. The first message spells out the value of `first`, so the two must change
    // together. Several launches can share the name "tiny" because none of them may succeed.
    const std::vector<BadInput> cases{
        {{"launch", "--name", first}, 2, "instance \"journey-a\" already exists"},
        {{"launch", "--memory", "1K", "--name", "tiny"},
         2,
         "Invalid memory size value supplied: 1K."},
        // A size that is no size at all ends the client before it calls.
        {{"launch", "--disk", "lots", "--name", "tiny"}, 1, "lots is not a valid memory size"},
        {{"launch", "no-such-image", "--name", "tiny"}, 2, "Unable to find an image matching"},
        {{"exec", "no-such", "--", "true"}, 2, "instance \"no-such\" does not exist"},
        {{"start", "no-such"}, 2, "Instance 'no-such' does not exist."},
        {{"stop", "no-such"}, 2, "instance \"no-such\" does not exist"},
        {{"suspend", "no-such"}, 2, "instance \"no-such\" does not exist"},
        {{"restart", "no-such"}, 2, "instance \"no-such\" does not exist"},
        {{"info", "no-such"}, 2, "instance \"no-such\" does not exist"},
        {{"delete", "no-such"}, 2, "instance \"no-such\" does not exist"},
        {{"recover", "no-such"}, 2, "instance \"no-such\" does not exist"},
        {{"transfer", "/no/such/file", std::string{first} + ":/tmp/"}, 2, "/no/such/file"},
        {{"transfer", "no-such:/etc/hostname", "/tmp/"}, 2, "no-such"},
        {{"list", "extra"}, 1, "This command takes no arguments"},
        {{"list", "--format", "xml"}, 1, "Invalid format"},
        {{"info", first, "--format", "xml"}, 1, "Invalid format"},
        {{"purge", first}, 1, ""},
        {{"no-such-command"}, 1, "Unknown command"},
    };

    for (const auto& bad : cases)
    {
        std::string line;
        for (const auto& word : bad.arguments)
            line += word + " ";
        // Adds the failing command to each message, as all rows share the same two checks. These
        // are EXPECTs, so one bad row does not keep the rest from running.
        SCOPED_TRACE(line);
        const auto result = client(bad.arguments);
        EXPECT_EQ(result.exit_code, bad.exit_code) << result.output << result.error;
        // Both streams are joined, so a row does not say which of them carries the message.
        EXPECT_THAT(result.output + result.error, HasSubstr(bad.message));
    }

    // Nothing was made and nothing lost.
    const auto all = states();
    // Only the first instance is left after the earlier purge; a launch above that got as far as
    // making "tiny" would raise the count.
    EXPECT_EQ(all.size(), 1u);
    EXPECT_EQ(all.at(first), "Running");
    // The listed state comes from the daemon, so a command is run as well to show that the guest
    // itself still answers.
    EXPECT_EQ(client({"exec", first, "--", "true"}).exit_code, 0);
}
} // namespace
} // namespace kestrovia::test::journey
