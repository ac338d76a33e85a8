// mount and umount as the client runs them against a scripted daemon: the requests their command
// lines make, the refusals that make no call, the password the daemon asks for on the stream, and
// a failed call.
#include "scripted_daemon_test.h"

#include <kestrovia/client/cli/client_platform.h>

#include <QDir>

#include <fstream>
#include <sys/stat.h>

using namespace kestrovia;
using namespace kestrovia::test;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

namespace
{
// A plain, comparable copy of a target in a request. Protobuf messages have no equality operator,
// and ElementsAre needs one.
struct Target
{
    std::string instance;
    std::string path;
    friend bool operator==(const Target&, const Target&) = default;
};

// A template so that mount and umount requests can share it. The order of the targets is kept, and
// the tests compare in that order.
template <typename Request>
std::vector<Target> targets_of(const Request& request)
{
    std::vector<Target> targets;
    for (const auto& target : request.target_paths())
        targets.push_back({target.instance_name(), target.target_path()});
    return targets;
}

// The host id comes first and the instance id second, as in the "1000:1001" form of the command
// line.
std::vector<std::pair<int, int>> maps_of(const google::protobuf::RepeatedPtrField<IdMap>& maps)
{
    std::vector<std::pair<int, int>> pairs;
    for (const auto& map : maps)
        pairs.emplace_back(map.host_id(), map.instance_id());
    return pairs;
}

class MountCommandsTest : public ScriptedDaemonTest
{
protected:
    MountCommandsTest()
    {
        // The mount command refuses a source that does not exist, so the folder has to be there
        // before a test runs it.
        std::filesystem::create_directories(source);
        service.on_mount = FakeRpcService::recording<MountReply, MountRequest>(mounts);
        service.on_umount = FakeRpcService::recording<UmountReply, UmountRequest>(umounts);
    }

    QString source_arg() const { return QString::fromStdString(source.string()); }

    // Built from dir, a member of the base class, which is complete before this member is
    // initialised.
    const std::filesystem::path source = dir / "data";
    std::vector<MountRequest> mounts;
    std::vector<UmountRequest> umounts;
};

TEST_F(MountCommandsTest, mountSendsTheTargetsMapsAndType)
{
    // With no map on the command line, the request maps the user's own ids to the instance id -1,
    // so the expected values must come from the host running the test.
    const int uid = cli::platform::host_user_id();
    const int gid = cli::platform::host_group_id();
    ASSERT_EQ(run({"mount", source_arg() + "/", "vm"}), 0) << err();
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].source_path(), source.string()) << "absolute, without the trailing /";
    EXPECT_THAT(targets_of(mounts[0]), ElementsAre(Target{"vm", ""}));
    EXPECT_THAT(maps_of(mounts[0].mount_maps().uid_mappings()), ElementsAre(std::pair{uid, -1}));
    EXPECT_THAT(maps_of(mounts[0].mount_maps().gid_mappings()), ElementsAre(std::pair{gid, -1}));
    EXPECT_EQ(mounts[0].mount_type(), MountRequest::CLASSIC);
    EXPECT_THAT(out(), IsEmpty());

    // Repeated uid options add up in the order given, and the default map is then absent.
    // "vm3:C:/x" is split at the first colon only, the doubled colon in "vm2::x" counts as one,
    // and "vm4:" leaves the path empty.
    ASSERT_EQ(run({"mount", "-u", "1000:1001", "--uid-map", "0:0", "-g", "5:6", "-t", "native",
                   source_arg(), "vm:/mnt/x", "vm2::x", "vm3:C:/x", "vm4:"}),
              0)
        << err();
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_THAT(targets_of(mounts[1]), ElementsAre(Target{"vm", "/mnt/x"}, Target{"vm2", "x"},
                                                   Target{"vm3", "C:/x"}, Target{"vm4", ""}));
    EXPECT_THAT(maps_of(mounts[1].mount_maps().uid_mappings()),
                ElementsAre(std::pair{1000, 1001}, std::pair{0, 0}));
    EXPECT_THAT(maps_of(mounts[1].mount_maps().gid_mappings()), ElementsAre(std::pair{5, 6}));
    EXPECT_EQ(mounts[1].mount_type(), MountRequest::NATIVE);
}

TEST_F(MountCommandsTest, mountRefusesBadArgumentsWithoutCallingTheDaemon)
{
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // any command looks at it.
    std::ofstream{dir / "file"} << "x";
    std::filesystem::create_directories(dir / "closed");
    ::chmod((dir / "closed").c_str(), 0);
    const bool root = ::geteuid() == 0; // root reads any folder
    const auto path = [this](const char* name)
    { return QString::fromStdString((dir / name).string()); };

    struct Case
    {
        QStringList arguments;
        std::string error;
    };
    // A map fails as malformed when a half is missing, is not a number or has a negative host id.
    // 99999999999 is well formed but too large for a 32-bit id, so it gets a message of its own.
    // The mount type is matched with its case.
    std::vector<Case> cases{
        {{"mount", source_arg()}, "Not enough arguments given\n"},
        {{"mount", path("missing"), "vm"},
         "Source path \"" + (dir / "missing").string() + "\" does not exist\n"},
        {{"mount", path("file"), "vm"},
         "Source path \"" + (dir / "file").string() + "\" is not a directory\n"},
        {{"mount", "-u", "1000", source_arg(), "vm"}, "Invalid UID map given: 1000\n"},
        {{"mount", "-u", "a:b", source_arg(), "vm"}, "Invalid UID map given: a:b\n"},
        {{"mount", "-g", "-1:5", source_arg(), "vm"}, "Invalid GID map given: -1:5\n"},
        {{"mount", "-u", "99999999999:1", source_arg(), "vm"}, "99999999999 is an invalid id\n"},
        {{"mount", "-t", "NATIVE", source_arg(), "vm"},
         "error: Bad mount type 'NATIVE' specified, please use 'classic' or 'native'\n"},
    };
    // Mode 0 does not stop root, so under root this refusal would not happen and the case is left
    // out.
    if (!root)
        cases.push_back({{"mount", path("closed"), "vm"},
                         "Source path \"" + (dir / "closed").string() + "\" is not readable\n"});

    for (const auto& [arguments, error] : cases)
    {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        term.error.str("");
        EXPECT_EQ(run(arguments), 1);
        EXPECT_EQ(err(), error);
    }
    // Checked once after the loop: since no case clears the vector, a single call from any of them
    // would show here.
    EXPECT_THAT(mounts, IsEmpty());
}

TEST_F(MountCommandsTest, mountAnswersAPasswordRequestAndReportsAFailedCall)
{
    std::vector<MountRequest> requests;
    // Plays one exchange on a single stream: read the mount request, ask for a password, read the
    // answer, then fail the call. The log line and the password request travel in the same reply.
    service.on_mount = [&requests](Stream<MountReply, MountRequest>* stream)
    {
        MountRequest request;
        stream->Read(&request);
        requests.push_back(request);
        MountReply reply;
        reply.set_log_line("working\n");
        reply.set_password_requested(true);
        stream->Write(reply);
        MountRequest answer;
        // Read gives false if the client closes its side without answering. Then only one request
        // is recorded and the size check below stops the test before index 1 is used.
        if (stream->Read(&answer))
            requests.push_back(answer);
        return failure(grpc::StatusCode::FAILED_PRECONDITION, "Mounts are disabled");
    };

    // The failure arrives after the password exchange and still becomes exit code 2 with the
    // daemon's message.
    EXPECT_EQ(run({"mount", source_arg(), "vm"}), 2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].source_path(), "");
    EXPECT_TRUE(requests[1].target_paths().empty()) << "the answer carries the password only";
    EXPECT_THAT(err(), HasSubstr("working\n"));
    EXPECT_THAT(err(), HasSubstr("mount failed: Mounts are disabled"));
}

TEST_F(MountCommandsTest, umountNamesOneMountOrEveryMountOfAnInstance)
{
    // An empty path stands for every mount of the instance, and ":/mnt/y" sends a path with no
    // instance name. The path is filled here only where the argument has exactly one colon, so
    // "vm4:/a:b" goes out with an empty one.
    ASSERT_EQ(run({"umount", "vm:/mnt/x", "vm2", "vm3:", "vm4:/a:b", ":/mnt/y"}), 0) << err();
    ASSERT_EQ(umounts.size(), 1u);
    EXPECT_THAT(targets_of(umounts[0]),
                ElementsAre(Target{"vm", "/mnt/x"}, Target{"vm2", ""}, Target{"vm3", ""},
                            Target{"vm4", ""}, Target{"", "/mnt/y"}));

    // "unmount" is a second word for the same command, so its request lands in the same vector and
    // makes two.
    EXPECT_EQ(run({"unmount", "vm"}), 0) << err();
    EXPECT_EQ(umounts.size(), 2u);

    term.error.str("");
    EXPECT_EQ(run({"umount"}), 1);
    EXPECT_EQ(err(), "Not enough arguments given\n");

    service.on_umount = [](Stream<UmountReply, UmountRequest>* stream)
    {
        UmountRequest request;
        stream->Read(&request);
        // The message spans two lines. It must be printed as it is, with the prefix once at the
        // front and one line end added.
        return failure(grpc::StatusCode::INVALID_ARGUMENT,
                       "The following errors occurred:\npath \"/x\" is not mounted in 'vm'");
    };
    term.error.str("");
    EXPECT_EQ(run({"umount", "vm:/x"}), 2);
    EXPECT_EQ(err(), "umount failed: The following errors occurred:\npath \"/x\" is not mounted "
                     "in 'vm'\n");
}
} // namespace
