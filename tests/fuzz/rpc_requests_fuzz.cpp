// The daemon's requests as any local client may send them: each record of the input is one call,
// "byte kind, uint16 length, that many bytes of the request message" (the kind, modulo the
// number of calls, names the call; bytes that do not decode as its message are dropped, as the
// RPC library drops them). The calls go, one after the other, through the RPC server's signals
// to the handlers of a daemon over the fake backend, vault and settings of the handler tests,
// made afresh for each input with a running, a stopped and a deleted instance.
//
// A crash besides the sanitizers': a call that completes twice, or that does not complete.
#include "../daemon/handler_test_fixture.h"
#include "fuzz_input.h"

#include <kestrovia/daemon/daemon_requests.h>
#include <kestrovia/ssh/ssh_exception.h>
#include <kestrovia/virtual_machine_exceptions.h>

#include <QCoreApplication>
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>

using namespace kestrovia;
using namespace kestrovia::test;

namespace
{
constexpr std::size_t most_calls = 4;
constexpr auto call_deadline = std::chrono::seconds{10};

// The context of one call: its completion is counted.
class CountingContext : public DaemonRpcContext
{
public:
    void set_status(const grpc::Status&) override
    {
        if (completions.fetch_add(1) != 0)
        {
            std::fprintf(stderr, "a call completed twice\n");
            std::abort();
        }
    }
    bool done() const { return completions.load() != 0; }

private:
    std::atomic<int> completions{0};
};

struct FuzzedDaemon : HandlerTest
{
    FuzzedDaemon()
    {
        // The instances' SSH leads nowhere: a port of this machine that nobody serves. They keep
        // no snapshots, and say so as a real instance does.
        extra_setup = [](MockVirtualMachine& vm)
        {
            using testing::_;
            using testing::An;
            ON_CALL(vm, ssh_hostname).WillByDefault(testing::Return("127.0.0.1"));
            ON_CALL(vm, ssh_port).WillByDefault(testing::Return(1));
            ON_CALL(vm, new_ssh_session)
                .WillByDefault(testing::Throw(SSHException{"Connection refused"}));
            ON_CALL(vm, ssh_exec_process)
                .WillByDefault(testing::Throw(SSHException{"Connection refused"}));
            const auto missing = [&vm](auto key) -> std::shared_ptr<Snapshot> {
                throw NoSuchSnapshotException{vm.name, fmt::format("{}", key)};
            };
            ON_CALL(vm, get_snapshot(An<int>())).WillByDefault(missing);
            ON_CALL(vm, get_snapshot(An<const std::string&>())).WillByDefault(missing);
            ON_CALL(testing::Const(vm), get_snapshot(An<int>())).WillByDefault(missing);
            ON_CALL(testing::Const(vm), get_snapshot(An<const std::string&>()))
                .WillByDefault(missing);
            ON_CALL(vm, take_snapshot)
                .WillByDefault(testing::Throw(std::runtime_error{"no room for snapshots"}));
            ON_CALL(vm, rename_snapshot)
                .WillByDefault(
                    [&vm](const std::string& name, const std::string&) {
                        throw NoSuchSnapshotException{vm.name, name};
                    });
            ON_CALL(vm, delete_snapshot)
                .WillByDefault(
                    [&vm](const std::string& name) {
                        throw NoSuchSnapshotException{vm.name, name};
                    });
            ON_CALL(vm, restore_snapshot)
                .WillByDefault(
                    [&vm](const std::string& name, VMSpecs&) {
                        throw NoSuchSnapshotException{vm.name, name};
                    });
        };
        start_with({{"running-one", State::running},
                    {"stopped-one", State::stopped},
                    {"deleted-one", State::stopped, true}});
    }
    void TestBody() override {}
};

struct QuietAfter
{
    ~QuietAfter() { fuzz::quiet_logging(); }
};

template <typename Request, typename Reply, typename Signal>
std::function<void(FuzzedDaemon&, std::string_view)> call(Signal signal)
{
    return [signal](FuzzedDaemon& fixture, std::string_view bytes)
    {
        Request request;
        if (!request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
            return;
        FakeServerReaderWriter<Reply, Request> stream;
        CountingContext context;
        fixture.daemon->rpc.deliver(signal, &request, &stream, &context);
        if (!spin_until([&context] { return context.done(); }, call_deadline))
        {
            std::fprintf(stderr, "a %s never completed\n", request.GetTypeName().c_str());
            std::abort();
        }
    };
}

// One entry per request, in the order of the daemon's list: a fuzzed input picks its call by that
// index, so the corpus keeps its meaning while requests are only added at the end.
#define KESTROVIA_FUZZ_CALL(method, Type, signal, gate, admission)                                 \
    call<Type##Request, Type##Reply>(DaemonRpc::signal),

const auto& calls()
{
    static const std::array table{KESTROVIA_DAEMON_REQUESTS(KESTROVIA_FUZZ_CALL)};
    return table;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static int app_argc = 1;
    static char* app_argv[] = {(*argv)[0], nullptr};
    (void)argc;
    new QCoreApplication{app_argc, app_argv};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto input = fuzz::text_of(data, size);
    // The fixture's logger goes with it; what still logs after it stays quiet too.
    const QuietAfter quiet_after;
    FuzzedDaemon fixture;
    for (std::size_t made = 0; made < most_calls && input.size() >= 3; ++made)
    {
        const auto kind = static_cast<unsigned char>(input[0]);
        const auto length = std::min<std::size_t>((static_cast<unsigned char>(input[1]) << 8) |
                                                      static_cast<unsigned char>(input[2]),
                                                  input.size() - 3);
        const auto bytes = input.substr(3, length);
        input.remove_prefix(3 + length);
        calls()[kind % calls().size()](fixture, bytes);
    }
    return 0;
}
