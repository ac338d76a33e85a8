// The daemon's request handlers over the fake backend: calls made as the RPC server makes them
// (request, stream, context), instances whose SSH, zone and directory answer sensibly, and
// instance databases written from a few words.
#pragma once

#include "daemon_test_fixture.h"
#include "mocks/fake_daemon_rpc_context.h"
#include "mocks/fake_server_reader_writer.h"
#include "mocks/mock_mount_handler.h"
#include "mocks/mock_snapshot.h"

#include <kestrovia/platform/backends/shared/stub_availability_zone_manager.h>

#include <QThreadPool>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia::test
{
// One call of a handler: its request, the stream it writes to and the context it completes.
template <typename Request, typename Reply>
struct HandlerCall
{
    Request request;
    FakeServerReaderWriter<Reply, Request> stream;
    FakeDaemonRpcContext context;

    bool done() const { return context.status().has_value(); }
    // The call's status once it has one (turning the event loop until then).
    grpc::Status status()
    {
        EXPECT_TRUE(spin_until([this] { return done(); })) << "the call never completed";
        return context.status().value_or(grpc::Status{grpc::StatusCode::UNKNOWN, "never"});
    }
    std::vector<Reply> replies() const { return stream.replies(); }
};

struct HandlerTest : DaemonTest
{
    // Out of line (daemon_test_fixture.cpp), as the daemon fixture's are.
    HandlerTest();
    ~HandlerTest() override;

    // A database of these instances (name, state, deleted), with distinct MAC addresses; the
    // instance objects start in those states. Running ones are recorded as stopped, so that the
    // start-up repair leaves them alone.
    struct Instance
    {
        std::string name;
        State state = State::stopped;
        bool deleted = false;
    };
    TestDaemon& start_with(const std::vector<Instance>& instances)
    {
        std::string text = "{";
        int index = 0;
        for (const auto& instance : instances)
        {
            if (index)
                text += ", ";
            ++index;
            text += "\"" + instance.name + "\": " +
                    record(fmt::format("52:54:00:00:00:{:02x}", index),
                           recorded_state(instance.state), instance.deleted);
            initial_states[instance.name] = instance.state;
        }
        write_database(text + "}");
        return start_daemon();
    }

    static int recorded_state(State state)
    {
        return static_cast<int>(is_running(state) ? State::stopped : state);
    }

    bool database_mentions(const std::string& name)
    {
        return std::filesystem::exists(database_file()) &&
               boost::json::parse(read_file(database_file())).as_object().contains(name);
    }

    const AvailabilityZone& zone() { return stub_zones.get_zone("zone1"); }

    static constexpr const char* private_key = "LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0tc2VjcmV0";

    StubAvailabilityZoneManager stub_zones;
    std::map<std::string, State> initial_states;
    // More behaviour for each instance object, after the defaults above.
    std::function<void(MockVirtualMachine&)> extra_setup;
    int hosts = 0;
};
} // namespace kestrovia::test
