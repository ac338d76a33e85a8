// A purge cut short between the daemon's removal of instances and the client's removal of their
// aliases (the client interrupted, the daemon killed): the next start of the client removes the
// aliases that run in no instance any more.
#include "client_run_fixture.h"

#include <kestrovia/client/common/alias_dict.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace kestrovia;
using namespace kestrovia::test;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

namespace fs = std::filesystem;

namespace
{
class InterruptedPurgeTest : public ClientRunTest
{
protected:
    InterruptedPurgeTest()
    {
        service.on_info = answer(info_requests);
        EXPECT_EQ(run({"alias", "vm:ls", "ll"}), 0) << err();
        EXPECT_EQ(run({"alias", "other:top"}), 0) << err();
        service.on_list = answer(list_requests, {listing({"other"})});
    }

    static ListReply listing(const std::vector<std::string>& names)
    {
        ListReply reply;
        for (const auto& name : names)
            reply.mutable_instance_list()->add_instances()->set_name(name);
        return reply;
    }

    std::vector<std::string> aliases_saved()
    {
        std::vector<std::string> names;
        for (const auto& [context, definitions] : AliasDict{&term, alias_file()})
            for (const auto& [alias, definition] : definitions)
                names.push_back(alias + "->" + definition.instance);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::vector<fs::path> notes() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator{alias_file().parent_path()})
            if (entry.path().filename().string().starts_with("kestrovia_aliases.json.purge-"))
                found.push_back(entry.path());
        return found;
    }

    // The daemon took the request and was killed before its reply.
    static grpc::Status killed() { return {grpc::StatusCode::UNAVAILABLE, "connection reset"}; }

    Requests<InfoRequest> info_requests;
    Requests<ListRequest> list_requests;
    Requests<DeleteRequest> delete_requests;
    Requests<PurgeRequest> purge_requests;
};

TEST_F(InterruptedPurgeTest, theNextStartRemovesTheAliasesOfWhatACutShortPurgeRemoved)
{
    service.on_delet = answer(delete_requests, {}, killed());
    service.on_purge = answer(purge_requests, {}, killed());
    for (const auto& words : {QStringList{"delete", "--purge", "vm"}, QStringList{"purge"}})
    {
        SCOPED_TRACE(words.join(' ').toStdString());
        if (aliases_saved().size() < 2)
        {
            ASSERT_EQ(run({"alias", "vm:ls", "ll"}), 0) << err();
        }
        list_requests.clear();

        EXPECT_NE(run(words), 0);
        EXPECT_THAT(aliases_saved(), ElementsAre("ll->vm", "top->other"));
        EXPECT_THAT(notes(), SizeIs(1));

        EXPECT_EQ(run({"aliases", "--format", "csv"}), 0) << err();
        EXPECT_EQ(out(), "Alias,Instance,Command,Working directory,Context\n"
                         "top,other,top,map,default*\n");
        EXPECT_THAT(aliases_saved(), ElementsAre("top->other"));
        EXPECT_FALSE(fs::exists(scripts_folder() / "ll"));
        EXPECT_FALSE(fs::exists(scripts_folder() / "default.ll"));
        EXPECT_TRUE(fs::exists(scripts_folder() / "top"));
        EXPECT_THAT(notes(), IsEmpty());
        EXPECT_EQ(list_requests.size(), 1u);
    }
}

// Without an answer nothing is known: the note waits for a start whose daemon answers. A note
// that its run still holds belongs to a purge under way, and is left to it.
TEST_F(InterruptedPurgeTest, aNoteWaitsForADaemonThatAnswersAndForItsRunToEnd)
{
    service.on_delet = answer(delete_requests, {}, killed());
    ASSERT_NE(run({"delete", "--purge", "vm"}), 0);
    ASSERT_THAT(notes(), SizeIs(1));

    Requests<ListRequest> refused;
    service.on_list = answer(refused, {}, grpc::Status{grpc::StatusCode::UNAVAILABLE, "down"});
    EXPECT_EQ(run({"aliases"}), 0) << err();
    EXPECT_EQ(refused.size(), 1u);
    EXPECT_THAT(aliases_saved(), ElementsAre("ll->vm", "top->other"));
    EXPECT_THAT(notes(), SizeIs(1));

    service.on_list = answer(list_requests, {listing({"other"})});
    const int held = ::open(notes().front().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(run({"aliases"}), 0) << err();
    EXPECT_EQ(list_requests.size(), 0u);
    EXPECT_THAT(aliases_saved(), ElementsAre("ll->vm", "top->other"));
    ::close(held);

    EXPECT_EQ(run({"aliases"}), 0) << err();
    EXPECT_THAT(aliases_saved(), ElementsAre("top->other"));
    EXPECT_THAT(notes(), IsEmpty());
}

// A purge that completes settles its own note; one that purges no instance writes none. Later
// starts then ask the daemon nothing.
TEST_F(InterruptedPurgeTest, aCompletedPurgeLeavesNothingForTheNextStart)
{
    DeleteReply purged;
    purged.add_purged_instances("vm");
    service.on_delet = answer(delete_requests, {purged});
    EXPECT_EQ(run({"delete", "--purge", "vm"}), 0) << err();
    EXPECT_EQ(run({"delete", "--purge", "other.snapshot1"}), 0) << err();
    service.on_delet = answer(delete_requests, {}, killed());
    EXPECT_NE(run({"delete", "other"}), 0);

    EXPECT_THAT(notes(), IsEmpty());
    EXPECT_EQ(run({"aliases"}), 0) << err();
    EXPECT_EQ(list_requests.size(), 0u);
    EXPECT_THAT(aliases_saved(), ElementsAre("top->other"));
}
} // namespace
