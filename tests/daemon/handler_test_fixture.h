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
    HandlerTest()
    {
        if (QThreadPool::globalInstance()->maxThreadCount() < 16)
            QThreadPool::globalInstance()->setMaxThreadCount(16);
        // Every image is small, so the check of free space passes on any machine.
        ON_CALL(factory(), image_virtual_size).WillByDefault(testing::Return(MemorySize{"1M"}));
        ON_CALL(vault(), all_info_for)
            .WillByDefault(testing::Return(
                std::vector<std::pair<std::string, VMImageInfo>>{{"release", VMImageInfo{}}}));
        ON_CALL(*keys, private_key_as_text).WillByDefault(testing::Return(private_key));

        on_instance_made = [this](MockVirtualMachine& vm)
        {
            using testing::Return;
            ON_CALL(vm, get_zone).WillByDefault(testing::ReturnRef(zone()));
            ON_CALL(vm, ssh_hostname).WillByDefault(Return("10.0.0." + std::to_string(++hosts)));
            ON_CALL(vm, ssh_port).WillByDefault(Return(22));
            ON_CALL(vm, ssh_username).WillByDefault(Return("orlena"));
            ON_CALL(vm, instance_directory)
                .WillByDefault(Return(QDir{QString::fromStdString(storage.path().string())}));
            ON_CALL(vm, shutdown)
                .WillByDefault([&vm](ShutdownPolicy) { vm.change_state(State::stopped); });
            ON_CALL(vm, suspend).WillByDefault([&vm] { vm.change_state(State::suspended); });
            ON_CALL(vm, view_snapshots).WillByDefault(Return(VirtualMachine::SnapshotVista{}));
            const auto initial = initial_states.find(vm.name);
            if (initial != initial_states.end())
                vm.change_state(initial->second);
            if (extra_setup)
                extra_setup(vm);
        };
    }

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
