#include "scripted_daemon_test.h"
#include "support/qt_application.h"
#include "support/scoped_env.h"

#include <kestrovia/client/cli/cmd/launch.h>
#include <kestrovia/utils/memory_size.h>
#include <kestrovia/utils/validation_exception.h>

#include <QDir>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace kestrovia;
using namespace kestrovia::test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace
{
LaunchReply launched(const std::string& name, const std::string& zone = {})
{
    LaunchReply reply;
    reply.set_vm_instance_name(name);
    reply.set_zone(zone);
    return reply;
}

LaunchReply progress(LaunchProgress::ProgressType type, const std::string& percent,
                     const std::string& log_line = {})
{
    LaunchReply reply;
    reply.mutable_launch_progress()->set_type(type);
    reply.mutable_launch_progress()->set_percent_complete(percent);
    reply.set_log_line(log_line);
    return reply;
}

grpc::Status launch_error(std::initializer_list<LaunchError::ErrorCodes> codes)
{
    LaunchError error;
    for (const auto code : codes)
        error.add_error_codes(code);
    return status_with_details(grpc::StatusCode::INVALID_ARGUMENT, "Invalid arguments", error);
}

class LaunchTest : public ScriptedDaemonTest
{
protected:
    LaunchTest()
    {
        answer_with({launched("t1")});
        // The mounts the launch asks for, with what each returns.
        add_fake_command(
            "mount",
            [this](ArgParser* parser, FakeCommand& command) -> ReturnCodeVariant
            {
                parser->addPositionalArgument("source", "", "");
                parser->addPositionalArgument("target", "", "");
                if (parser->commandParse(&command) != ParseCode::Ok)
                    return ReturnCode::CommandLineError;
                const auto words = parser->positionalArguments();
                mounts.push_back({words.at(0).toStdString(), words.at(1).toStdString()});
                return mount_results.count(mounts.back().first) ? mount_results[mounts.back().first]
                                                                : ReturnCode::Ok;
            });
    }

    void answer_with(std::vector<LaunchReply> replies, grpc::Status status = grpc::Status::OK)
    {
        service.on_launch =
            FakeRpcService::recording<LaunchReply, LaunchRequest>(requests, replies, status);
    }

    // The request of the one call made.
    const LaunchRequest& sent()
    {
        EXPECT_EQ(requests.size(), 1u);
        static const LaunchRequest none;
        return requests.empty() ? none : requests.back();
    }

    std::vector<LaunchRequest> requests;
    std::vector<std::pair<std::string, std::string>> mounts;
    std::map<std::string, ReturnCode> mount_results;
};

TEST_F(LaunchTest, TheImageArgumentNamesAnImageARemoteOrAUrl)
{
    struct Case
    {
        QString argument;
        std::string remote;
        std::string image;
    };
    const auto cwd = fs::current_path().string();
    for (const auto& [argument, remote, image] :
         {Case{"juniper", "", "juniper"}, Case{"daily:", "daily", ""}, Case{":x", "", "x"},
          Case{"daily:24.04", "daily", "24.04"},
          Case{"https://example.invalid:8443/a:b.img", "", "https://example.invalid:8443/a:b.img"},
          Case{"http://h/x", "", "http://h/x"}, Case{"FILE://x", "FILE", "//x"},
          Case{"file://images/my.img", "", "file://" + cwd + "/images/my.img"},
          Case{"file:///srv/../x.img", "", "file:///srv/../x.img"}})
    {
        requests.clear();
        EXPECT_EQ(run({"launch", argument}), 0) << argument.toStdString() << ": " << err();
        EXPECT_EQ(sent().remote_name(), remote) << argument.toStdString();
        EXPECT_EQ(sent().image(), image) << argument.toStdString();
    }

    requests.clear();
    EXPECT_EQ(run({"launch"}), 0);
    EXPECT_EQ(sent().image(), "");
    EXPECT_EQ(sent().instance_name(), "");
    EXPECT_EQ(sent().timeout(), -1);
    EXPECT_FALSE(sent().time_zone().empty());
}

TEST_F(LaunchTest, CommandLineErrorsAreFoundInOrderAndNothingIsSent)
{
    struct Case
    {
        QStringList arguments;
        std::string error;
    };
    for (const auto& [arguments, error] :
         {Case{{"a", "b"}, "Too many arguments supplied\n"},
          Case{{"a:b:c"}, "Invalid remote and source image name supplied\n"},
          Case{{"-c", "0"}, "Error: invalid CPU count '0', need a positive integer value.\n"},
          Case{{"--cpus", "-2"}, "Error: invalid CPU count '-2', need a positive integer value.\n"},
          Case{{"-c", "2.5"}, "Error: invalid CPU count '2.5', need a positive integer value.\n"},
          Case{{"-c", "abc"}, "Error: invalid CPU count 'abc', need a positive integer value.\n"},
          Case{{"-c", "4294967297"},
               "Error: invalid CPU count '4294967297', need a positive integer value.\n"},
          // The CPU count is checked before the mount sources.
          Case{{"-c", "0", "--mount", "/no/such/folder"},
               "Error: invalid CPU count '0', need a positive integer value.\n"},
          Case{{"--mount", "/no/such/folder:/srv"},
               "Mount source path \"/no/such/folder\" does not exist\n"},
          // A drive letter's colon belongs to the source.
          Case{{"--mount", "C:\\data:/srv/data"},
               "Mount source path \"C:\\data\" does not exist\n"},
          Case{{"--mount", "C:/data"}, "Mount source path \"C:/data\" does not exist\n"},
          Case{{"--network", "eth0,mode=manual"}, "error: Bad network field definition: eth0\n"},
          Case{{"--zone", "  "}, "Error: Empty zone specified with --zone option\n"},
          Case{{"--bogus"}, "Unknown option 'bogus'.\n"}})
    {
        term.error.str("");
        EXPECT_EQ(run(QStringList{"launch"} + arguments), 1) << arguments.join(' ').toStdString();
        EXPECT_EQ(err(), error) << arguments.join(' ').toStdString();
    }
    EXPECT_THAT(requests, IsEmpty());
    EXPECT_THAT(mounts, IsEmpty());
}

TEST_F(LaunchTest, ResourcesAreSentAsTypedOnceTheyParse)
{
    EXPECT_EQ(
        run({"launch", "-n", "t1", "-c", "2", "-m", "2G", "--disk", "1.5G", "--timeout", "300"}),
        0);
    EXPECT_EQ(sent().instance_name(), "t1");
    EXPECT_EQ(sent().num_cores(), 2);
    EXPECT_EQ(sent().mem_size(), "2G");
    EXPECT_EQ(sent().disk_space(), "1.5G");
    EXPECT_EQ(sent().timeout(), 300);

    requests.clear();
    EXPECT_EQ(run({"launch", "-n", "bad_name!"}), 0);
    EXPECT_EQ(sent().instance_name(), "bad_name!");
    EXPECT_EQ(sent().num_cores(), 0);
    EXPECT_EQ(sent().mem_size(), "");
    EXPECT_EQ(sent().disk_space(), "");
}

TEST_F(LaunchTest, ASizeOrTimeoutThatDoesNotParseEndsTheCommandByItsException)
{
    try
    {
        run({"launch", "-m", "1Q", "-d", "2X"});
        ADD_FAILURE() << "no exception";
    }
    catch (const InvalidMemorySizeException& e)
    {
        // Memory is checked first.
        EXPECT_EQ(std::string{e.what()},
                  "1Q is not a valid memory size - need a non-negative integer (in base 10) or a "
                  "decimal followed by K, M, or G (e.g. 1234B, 42MiB, 0.5G)");
    }
    EXPECT_THROW(run({"launch", "-d", "1Q"}), InvalidMemorySizeException);
    EXPECT_THROW(run({"launch", "--timeout", "0"}), ValidationException);
    EXPECT_THAT(requests, IsEmpty());
}

TEST(NetworkSpec, KeysValuesAndTheBareNameShortcut)
{
    struct Case
    {
        std::string spec;
        std::string id;
        LaunchRequest::NetworkOptions::Mode mode;
        std::string mac;
    };
    using Options = LaunchRequest::NetworkOptions;
    for (const auto& [spec, id, mode, mac] :
         {Case{"eth0", "eth0", Options::AUTO, ""},
          Case{"NAME=eth0,MODE=Manual", "eth0", Options::MANUAL, ""},
          Case{"name=", "name", Options::AUTO, ""},
          Case{",,name=br0,,mac=52:54:00:AB:cd:01,", "br0", Options::AUTO, "52:54:00:AB:cd:01"},
          Case{"name=a,name=b,mode=manual,mode=auto", "b", Options::AUTO, ""}})
    {
        const auto options = cmd::parse_network_spec(spec);
        EXPECT_EQ(options.id(), id) << spec;
        EXPECT_EQ(options.mode(), mode) << spec;
        EXPECT_EQ(options.mac_address(), mac) << spec;
    }

    struct Bad
    {
        std::string spec;
        std::string message;
    };
    for (const auto& [spec, message] :
         {Bad{"eth0,mode=manual", "Bad network field definition: eth0"},
          Bad{"name=a=b", "Bad network field definition: name=a=b"},
          Bad{"mode=manual", "Bad network definition, need at least a 'name' field"},
          Bad{"name=a,Colour=red", "Bad network field: colour"},
          Bad{"name=a,mode=Bridge", "Bad network mode 'bridge', need 'auto' or 'manual'"},
          Bad{"name=a,mac=52:54:00:ab:cd", "Invalid MAC address: 52:54:00:ab:cd"},
          Bad{"", "Bad network definition, need at least a 'name' field"}})
    {
        try
        {
            cmd::parse_network_spec(spec);
            ADD_FAILURE() << spec << " accepted";
        }
        catch (const ValidationException& e)
        {
            EXPECT_EQ(std::string{e.what()}, message) << spec;
        }
    }
}

TEST_F(LaunchTest, TheBridgedNetworkComesBeforeTheNamedOnes)
{
    EXPECT_EQ(
        run({"launch", "--network", "name=eth1,mode=manual", "--bridged", "--network", "eth2"}), 0);
    ASSERT_EQ(sent().network_options_size(), 3);
    EXPECT_EQ(sent().network_options(0).id(), "bridged");
    EXPECT_EQ(sent().network_options(1).id(), "eth1");
    EXPECT_EQ(sent().network_options(1).mode(), LaunchRequest::NetworkOptions::MANUAL);
    EXPECT_EQ(sent().network_options(2).id(), "eth2");
}

TEST_F(LaunchTest, FirstBootDataIsSentAsTheEmitterWritesItAgain)
{
    term.input.str("# my settings\nusers:   [orlena]\n");
    EXPECT_EQ(run({"launch", "--bootquill", "-"}), 0) << err();
    EXPECT_EQ(sent().bootquill_user_data(), "users: [orlena]");

    const auto file = dir / "user-data.yaml";
    std::ofstream{file} << "packages:\n  - htop\n";
    requests.clear();
    EXPECT_EQ(run({"launch", "--bootquill", QString::fromStdString(file.string())}), 0);
    EXPECT_EQ(sent().bootquill_user_data(), "packages:\n  - htop");

    struct Case
    {
        std::string source;
        std::string error;
    };
    std::ofstream{dir / "broken.yaml"} << "a: [b\n";
    for (const auto& [source, error] :
         {Case{(dir / "missing.yaml").string(),
               "Could not load bootquill configuration: bad file: " +
                   (dir / "missing.yaml").string() +
                   "\nPlease ensure that Kestrovia can read it.\n"},
          Case{dir.path().string(),
               "Could not load bootquill configuration: bad file: " + dir.path().string() +
                   "\nPlease ensure that Kestrovia can read it.\n"}})
    {
        term.error.str("");
        EXPECT_EQ(run({"launch", "--bootquill", QString::fromStdString(source)}), 1);
        EXPECT_EQ(err(), error);
    }
    term.error.str("");
    EXPECT_EQ(
        run({"launch", "--bootquill", QString::fromStdString((dir / "broken.yaml").string())}), 1);
    EXPECT_THAT(err(), testing::StartsWith("Could not load bootquill configuration: yaml-cpp: "));
    EXPECT_THAT(err(), testing::Not(HasSubstr("Please ensure")));
    EXPECT_EQ(requests.size(), 1u);
}

TEST_F(LaunchTest, ProgressIsRedrawnInPlaceAndLogLinesComeFirst)
{
    auto first = progress(LaunchProgress::IMAGE, "42", "[daemon] fetching\n");
    LaunchReply message;
    message.set_create_message("Configuring t1");
    LaunchReply waiting;
    waiting.set_reply_message("Waiting for t1 to start");
    answer_with({first, progress(LaunchProgress::IMAGE, "100"),
                 progress(LaunchProgress::IMAGE, "-1"), progress(LaunchProgress::VERIFY, "-1"),
                 message, waiting, launched("t1")});

    EXPECT_EQ(run({"launch", "--name", "t1"}), 0);
    EXPECT_EQ(out(), "\rRetrieving image: 42%\rRetrieving image: 100%\nRetrieving image: \n"
                     "Verifying image\nConfiguring t1\nWaiting for t1 to start\nLaunched: t1\n");

    EXPECT_EQ(err(), "[daemon] fetching\n");
}

TEST_F(LaunchTest, TheLastFiguresLineIsEndedBeforeTheOutcome)
{
    answer_with({progress(LaunchProgress::IMAGE, "100"), launched("t1")});
    EXPECT_EQ(run({"launch", "--name", "t1"}), 0);
    EXPECT_EQ(out(), "\rRetrieving image: 100%\nLaunched: t1\n");
}

TEST_F(LaunchTest, OnAPersonsTerminalTheSpinnerTurnsBetweenTheMessages)
{
    term.live = true;
    LaunchReply waiting;
    waiting.set_reply_message("Waiting for t1 to start");
    answer_with({waiting, launched("t1")});

    EXPECT_EQ(run({"launch", "--name", "t1"}), 0);
    EXPECT_THAT(out(), HasSubstr("\x1B[2K\x1B[0A\x1B[0EWaiting for t1 to start  "));
    EXPECT_THAT(out(), testing::EndsWith("\x1B[2K\x1B[0A\x1B[0ELaunched: t1\n"));
}

TEST_F(LaunchTest, AFailedLaunchExplainsOnlyTheLastErrorCode)
{
    struct Case
    {
        std::initializer_list<LaunchError::ErrorCodes> codes;
        std::string explanation;
    };
    for (const auto& [codes, explanation] :
         {Case{{LaunchError::INVALID_MEM_SIZE}, "Invalid memory size value supplied: 2G.\n"},
          Case{{LaunchError::INVALID_MEM_SIZE, LaunchError::INVALID_DISK_SIZE},
               "Invalid disk size value supplied: 512M.\n"},
          Case{{LaunchError::INVALID_HOSTNAME, LaunchError::OK},
               "Invalid instance name supplied: bad_name\n"},
          Case{{LaunchError::INVALID_NETWORK},
               "Invalid network options. To troubleshoot, see "
               "https://kestrovia.invalid/docs/troubleshoot-networking\n"},
          Case{{}, ""}})
    {
        term.error.str("");
        answer_with({}, launch_error(codes));
        EXPECT_EQ(run({"launch", "-n", "bad_name", "-m", "2G", "-d", "512M"}), 2);
        EXPECT_EQ(err(), "launch failed: Invalid arguments\n" + explanation);
    }

    // An unreachable daemon is told apart, by its own code.
    server.shutdown();
    term.error.str("");
    EXPECT_EQ(run({"launch"}), 3);
    EXPECT_EQ(err(), "launch failed: cannot connect to the kestrovia socket\n");
}

TEST_F(LaunchTest, BridgingAllowedByThePersonAtTheTerminalSendsTheRequestAgain)
{
    int calls = 0;
    service.on_launch = [this, &calls](Stream<LaunchReply, LaunchRequest>* stream)
    {
        LaunchRequest request;
        stream->Read(&request);
        requests.push_back(request);
        if (++calls == 1)
        {
            LaunchReply reply;
            reply.add_nets_need_bridging("eth0");
            stream->Write(reply);
            return launch_error({LaunchError::INVALID_NETWORK});
        }
        stream->Write(launched("t1"));
        return grpc::Status::OK;
    };

    term.live = true;
    term.input.str("maybe\nyes\n");
    EXPECT_EQ(run({"launch", "--name", "t1", "--network", "eth0"}), 0) << err();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].permission_to_bridge());
    EXPECT_TRUE(requests[1].permission_to_bridge());
    EXPECT_EQ(requests[1].network_options(0).id(), "eth0");
    EXPECT_THAT(out(), HasSubstr("Kestrovia needs to create a switch to connect to eth0."));
    EXPECT_THAT(out(), HasSubstr("Launched: t1\n"));

    // Nobody to ask: the network explanation, and no second call.
    requests.clear();
    calls = 0;
    term.live = false;
    term.error.str("");
    EXPECT_EQ(run({"launch", "--name", "t1", "--network", "eth0"}), 2);
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_THAT(err(), HasSubstr("Invalid network options. To troubleshoot, see "));
}

TEST_F(LaunchTest, AZoneIsCheckedWithTheDaemonAndAPositionBecomesItsName)
{
    service.on_zones = [](Stream<ZonesReply, ZonesRequest>* stream)
    {
        ZonesRequest request;
        stream->Read(&request);
        ZonesReply reply;
        reply.add_zones()->set_name("zone1");
        reply.add_zones()->set_name("zone2");
        stream->Write(reply);
        return grpc::Status::OK;
    };
    answer_with({launched("t1", "zone2")});

    EXPECT_EQ(run({"launch", "--zone", " 2 "}), 0);
    EXPECT_EQ(sent().zone(), "zone2");
    EXPECT_EQ(out(), "Launched: t1 in zone2\n");

    requests.clear();
    EXPECT_EQ(run({"launch", "--zone", "zone3"}), 2);
    EXPECT_EQ(err(), "No AZ with name: zone3\n");
    EXPECT_THAT(requests, IsEmpty());
}

TEST_F(LaunchTest, RequestedMountsThenTheHomeFolderOfThePrimaryInstance)
{
    const ScopedEnv home{"HOME", QByteArray{(dir / "home").c_str()}};
    const ScopedEnv no_package{"TOLV_NAME", std::nullopt};
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    const auto a = (dir / "a").string();
    const auto b = (dir / "b").string();
    answer_with({launched("primary")});
    mount_results[a] = ReturnCode::CommandFail;

    EXPECT_EQ(run({"launch", "--name", "primary", "--mount", QString::fromStdString(a + ":/srv/a"),
                   "--mount", QString::fromStdString(b)}),
              2);
    EXPECT_THAT(mounts,
                ElementsAre(std::pair{a, std::string{"primary:/srv/a"}},
                            std::pair{b, std::string{"primary:"}},
                            std::pair{(dir / "home").string(), std::string{"primary:Home"}}));
    EXPECT_EQ(out(), "Launched: primary\nMounted '" + b + "' into 'primary:'\nMounted '" +
                         (dir / "home").string() + "' into 'primary:Home'\n");

    // A requested mount on Home replaces the home folder's.
    mounts.clear();
    EXPECT_EQ(run({"launch", "--name", "primary", "--mount", QString::fromStdString(b + ":Home")}),
              0);
    EXPECT_THAT(mounts, ElementsAre(std::pair{b, std::string{"primary:Home"}}));

    // Another instance gets only what was asked for.
    mounts.clear();
    answer_with({launched("other")});
    EXPECT_EQ(run({"launch", "--name", "other"}), 0);
    EXPECT_THAT(mounts, IsEmpty());
}

TEST_F(LaunchTest, NoFolderIsMountedWhenTheDaemonDisablesMounts)
{
    set_setting("local.privileged-mounts", "false");
    fs::create_directories(dir / "a");
    answer_with({launched("primary")});

    EXPECT_EQ(run({"launch", "--name", "primary", "--mount",
                   QString::fromStdString((dir / "a").string())}),
              0);
    EXPECT_EQ(out(), "Launched: primary\nSkipping mount due to disabled mounts feature\n");
    EXPECT_THAT(mounts, IsEmpty());
}

TEST_F(LaunchTest, AliasesAndWorkspacesTheDaemonAsksFor)
{
    const ScopedEnv home{"HOME", QByteArray{(dir / "home").c_str()}};
    const ScopedEnv no_package{"TOLV_NAME", std::nullopt};
    auto reply = launched("t1");
    for (const auto* name : {"ll", "ll", "top"})
    {
        auto* alias = reply.add_aliases_to_be_created();
        alias->set_name(name);
        alias->set_instance("t1");
        alias->set_command(name == std::string{"top"} ? "top" : "ls -l");
        alias->set_working_directory("map");
    }
    for (const auto* workspace : {"project", "../escape", "."})
        reply.add_workspaces_to_be_created(workspace);
    fs::create_directories(dir / "home" / "kestrovia" / "project");
    answer_with({reply});

    EXPECT_EQ(run({"launch"}), 0);
    const auto project = (dir / "home" / "kestrovia" / "project").string();
    EXPECT_EQ(err(), "Warning: unable to create alias ll.\nFolder \"" + project +
                         "\" already exists.\n"
                         "Refusing workspace '../escape': not a plain folder name. Not mounting.\n"
                         "Refusing workspace '.': not a plain folder name. Not mounting.\n");
    EXPECT_THAT(mounts, ElementsAre(std::pair{project, std::string{"t1:project"}}));
    EXPECT_FALSE(fs::exists(dir / "home" / "escape"));

    const auto saved = aliases_after_run();
    EXPECT_EQ(saved.active_context_name(), "default");
    const auto context = std::find_if(saved.begin(), saved.end(),
                                      [](const auto& entry) { return entry.first == "t1"; });
    ASSERT_NE(context, saved.end());
    EXPECT_EQ(context->second.at("ll"), (AliasDefinition{"t1", "ls -l", "map"}));
    EXPECT_EQ(context->second.at("top"), (AliasDefinition{"t1", "top", "map"}));
}

TEST_F(LaunchTest, HelpIsShownWithoutCallingTheDaemon)
{
    set_primary_name("");
    EXPECT_EQ(run({"launch", "--help"}), 0);
    EXPECT_THAT(out(), HasSubstr(" launch [options] [[<remote:>]<image> | <url>]\n"
                                 "Create and start a new instance.\n"));
    EXPECT_THAT(out(), HasSubstr("Name for the instance.\n"));
    EXPECT_THAT(requests, IsEmpty());
}
} // namespace
