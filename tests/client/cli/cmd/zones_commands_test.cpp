// zones, enable-zones and disable-zones, through the whole client.
#include "client_run_fixture.h"

using namespace kestrovia;
using namespace kestrovia::test;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace
{
ZonesReply zones_reply(const std::vector<std::string>& names)
{
    ZonesReply reply;
    int index = 0;
    for (const auto& name : names)
    {
        auto* zone = reply.add_zones();
        zone->set_name(name);
        zone->set_available(index % 2 == 0);
        zone->set_subnet(fmt::format("10.97.{}.0/24", index++));
    }
    return reply;
}

std::vector<std::string> zones_of(const ZonesStateRequest& request)
{
    return {request.zones().begin(), request.zones().end()};
}

class ZonesCommandsTest : public ClientRunTest
{
protected:
    ZonesCommandsTest()
    {
        service.on_zones = answer(zones_requests, {zones_reply({"zone1", "zone2", "zone3"})});
        service.on_zones_state =
            answer(state_requests, {log_reply<ZonesStateReply>("[daemon] switching\n")});
    }

    Requests<ZonesRequest> zones_requests;
    Requests<ZonesStateRequest> state_requests;
};

TEST_F(ZonesCommandsTest, ZonesAreShownInEveryFormat)
{
    EXPECT_EQ(run({"zones", "--format", "csv"}), 0);
    EXPECT_THAT(out(), HasSubstr("zone2"));
    EXPECT_THAT(out(), HasSubstr("10.97.1.0/24"));
    const auto csv = out();

    for (const auto* format : {"table", "json", "yaml"})
    {
        SCOPED_TRACE(format);
        EXPECT_EQ(run({"zones", "--format", format}), 0);
        EXPECT_THAT(out(), HasSubstr("zone3"));
        EXPECT_NE(out(), csv);
    }
    EXPECT_EQ(run({"-vv", "zones"}), 0);
    EXPECT_EQ(zones_requests.last().verbosity_level(), 2);

    service.on_zones = answer(zones_requests, {zones_reply({})});
    EXPECT_EQ(run({"zones", "--format", "json"}), 0);
    EXPECT_THAT(out(), Not(HasSubstr("zone")));
}

TEST_F(ZonesCommandsTest, ZonesRefusesArgumentsAndUnknownFormats)
{
    EXPECT_EQ(run({"zones", "foo"}), 1);
    EXPECT_EQ(err(), "This command takes no arguments\n");
    EXPECT_EQ(run({"zones", "--format", "xml"}), 1);
    EXPECT_EQ(err(), "Invalid format type given.\n");
    EXPECT_EQ(zones_requests.size(), 0u);

    service.on_zones = answer(zones_requests, {}, {grpc::StatusCode::INTERNAL, "broken"});
    EXPECT_EQ(run({"zones"}), 2);
    EXPECT_EQ(err(), "zones failed: broken\n");
}

TEST_F(ZonesCommandsTest, EnableZonesTakesNamesAndPositions)
{
    EXPECT_EQ(run({"enable-zones", "2"}), 0);
    EXPECT_THAT(out(), EndsWith("Zone enabled: zone2\n"));
    EXPECT_THAT(err(), HasSubstr("[daemon] switching\n"));
    auto sent = state_requests.last();
    EXPECT_TRUE(sent.available());
    EXPECT_THAT(zones_of(sent), ElementsAre("zone2"));

    EXPECT_EQ(run({"enable-zones", "zone3", "1"}), 0);
    EXPECT_THAT(out(), HasSubstr("Enabling zone3, zone1"));
    EXPECT_THAT(out(), EndsWith("Zones enabled: zone3, zone1\n"));

    EXPECT_EQ(run({"enable-zones", "--all"}), 0);
    EXPECT_THAT(out(), HasSubstr("Enabling all zones"));
    EXPECT_THAT(out(), EndsWith("All zones enabled\n"));
    EXPECT_THAT(zones_of(state_requests.last()), IsEmpty());
    // The zone list is asked for even when every zone is meant.
    EXPECT_EQ(zones_requests.size(), 3u);
}

TEST_F(ZonesCommandsTest, UnknownZonesStopBeforeAnythingIsSwitched)
{
    struct Case
    {
        QStringList words;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"enable-zones", "0"}, "No AZ with name: 0\n"},
        {{"enable-zones", "4"}, "No AZ with name: 4\n"},
        {{"enable-zones", "99999999999999999999999"}, "No AZ with name: 99999999999999999999999\n"},
        {{"enable-zones", "Zone1"}, "No AZ with name: Zone1\n"},
        {{"enable-zones", "x", "zone1", "y"}, "No AZs with names: x, y\n"},
        {{"disable-zones", "--force", "x"}, "No AZ with name: x\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        EXPECT_EQ(run(c.words), 2);
        EXPECT_EQ(err(), c.message);
    }
    EXPECT_EQ(state_requests.size(), 0u);
}

TEST_F(ZonesCommandsTest, NamesAndAllExcludeEachOther)
{
    struct Case
    {
        QStringList words;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"disable-zones", "--all", "zone1"}, "Cannot specify name when --all option set\n"},
        {{"enable-zones", "--all", "zone1", "zone2"},
         "Cannot specify names when --all option set\n"},
        {{"disable-zones"}, "Name argument or --all is required\n"},
        {{"enable-zones"}, "Name argument or --all is required\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        EXPECT_EQ(run(c.words), 1);
        EXPECT_EQ(err(), c.message);
    }
    EXPECT_EQ(zones_requests.size() + state_requests.size(), 0u);
}

TEST_F(ZonesCommandsTest, DisablingNeedsSomebodyToConfirmOrForce)
{
    EXPECT_EQ(run({"disable-zones", "zone1"}), 2);
    EXPECT_EQ(err(), "Unable to query client for confirmation. Use '--force' to forcefully make "
                     "unavailable all instances in the specified zones.\n");
    EXPECT_EQ(out(), "");
    EXPECT_EQ(state_requests.size(), 0u);

    EXPECT_EQ(run({"disable-zones", "--force", "zone1"}), 0);
    EXPECT_THAT(out(), EndsWith("Zone disabled: zone1\n"));
    EXPECT_FALSE(state_requests.last().available());
}

TEST_F(ZonesCommandsTest, DisablingAsksAboutTheZonesByName)
{
    term.live = true;
    struct Case
    {
        QStringList words;
        std::string typed;
        std::string question;
        int code;
    };
    const std::string ask = "This operation will forcefully stop the VMs in ";
    const std::string end = ". Are you sure you want to continue? (Yes/no): ";
    const std::vector<Case> cases{
        {{"disable-zones", "--all"}, "\n", ask + "all zones" + end, 0},
        {{"disable-zones", "1"}, "Y\n", ask + "zone1" + end, 0},
        {{"disable-zones", "zone1", "zone2"}, "yes\n", ask + "zone1 and zone2" + end, 0},
        {{"disable-zones", "zone1", "2", "zone3"},
         "YES\n",
         ask + "zone1, zone2 and zone3" + end,
         0},
        {{"disable-zones", "zone1"}, "n\n", ask + "zone1" + end, 2},
        {{"disable-zones", "zone1"}, "No\n", ask + "zone1" + end, 2},
        {{"disable-zones", "zone1"},
         "maybe\nno\n",
         ask + "zone1" + end + "Please answer (Yes/no): ",
         2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.words.join(' ').toStdString() + " answering " + c.typed);
        state_requests.clear();
        EXPECT_EQ(run(c.words, c.typed), c.code);
        EXPECT_EQ(out().substr(0, c.question.size()), c.question);
        EXPECT_EQ(state_requests.size(), c.code == 0 ? 1u : 0u);
    }
    EXPECT_THAT(out(), Not(HasSubstr("disabled")));

    state_requests.clear();
    EXPECT_EQ(run({"disable-zones", "zone1", "2", "zone3"}, "\n"), 0);
    EXPECT_THAT(out(), HasSubstr("Disabling zone1, zone2, zone3"));
    EXPECT_THAT(out(), EndsWith("Zones disabled: zone1, zone2, zone3\n"));
    EXPECT_THAT(zones_of(state_requests.last()), ElementsAre("zone1", "zone2", "zone3"));
}

TEST_F(ZonesCommandsTest, EnablingNeverAsks)
{
    term.live = true;
    EXPECT_EQ(run({"enable-zones", "zone1"}, "no\n"), 0);
    EXPECT_THAT(out(), Not(HasSubstr("(Yes/no)")));
    EXPECT_EQ(state_requests.size(), 1u);
}

TEST_F(ZonesCommandsTest, FailedCallsAreReportedUnderTheirOwnNames)
{
    service.on_zones_state =
        answer(state_requests, {}, {grpc::StatusCode::INTERNAL, "cannot switch"});
    EXPECT_EQ(run({"enable-zones", "zone1"}), 2);
    EXPECT_EQ(err(), "enable-zones failed: cannot switch\n");

    service.on_zones = answer(zones_requests, {}, {grpc::StatusCode::INTERNAL, "no list"});
    EXPECT_EQ(run({"disable-zones", "--force", "--all"}), 2);
    EXPECT_EQ(err(), "normalize-zone-names failed: no list\n");
    EXPECT_EQ(state_requests.size(), 1u);
}
} // namespace
