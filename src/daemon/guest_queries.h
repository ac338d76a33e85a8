// The guest queries of `info` and `list`. A handler puts its reply together on the event loop,
// asks the guests of the running instances it reports all at once on a pool of their own, and
// completes its call on the event loop once every guest answered or the time limit passed: so the
// SSH round trips of one call hold up no other request, and N guests cost about one. A worker gets
// the instance object and what the handler read for it; its answer comes back through a queued
// completion, which alone applies it to the reply.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <QThreadPool>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace grpc
{
class Status;
} // namespace grpc

class QObject;

namespace kestrovia
{
class DaemonRpcContext;
struct DaemonTables;
class VirtualMachine;

struct GuestQuery
{
    // The runtime figures and every address (`info`), or the addresses alone (`list`).
    bool runtime{false};
    // The runtime measurements run at the same time (instances with more than one CPU).
    bool parallel{false};
    std::string fallback_release;
};

// What a guest answered.
struct GuestAnswer
{
    // For `info`: the runtime fields and addresses that RuntimeInstanceInfoHelper filled in.
    DetailedInfoItem figures;
    // For `list`: every address the guest reports, in its order.
    std::vector<std::string> addresses;
    // Why the guest gave no answer; empty when it answered.
    std::string failure;
};

// What a call does with one guest's answer (or its failure), on the event loop.
using GuestAnswerHandler = std::function<void(const GuestAnswer&)>;

struct GuestCallQuery
{
    std::shared_ptr<VirtualMachine> vm;
    GuestQuery query;
    GuestAnswerHandler apply;
};

class GuestQueries : private DisabledCopyMove
{
public:
    // `loop` is the daemon's object on the event loop, to which the answers and the time limits
    // are queued; `tables.silent_guests` are the guests no call waits for.
    GuestQueries(DaemonTables& tables, QObject& loop);

    // Asks each guest of `queries` at once, hands each answer that comes in time to its `apply`,
    // then, on the event loop, `finish` writes the reply and gives the call's status. A guest
    // that does not answer within the limit is logged ("Cannot retrieve the runtime information
    // of ...") and left out. With nothing to ask, finishes at once.
    void finish_after_guests(DaemonRpcContext* context, std::vector<GuestCallQuery> queries,
                             std::function<grpc::Status()> finish);

    // The calls of `info` and `list` waiting for guests; the daemon ends only once they are done.
    std::size_t calls_waiting() const { return calls_waiting_for_guests; }
    // The workers that ask the guests, which the daemon's end waits for with its others.
    QThreadPool& workers() { return guest_query_pool; }

private:
    // Starts the query of one guest, or joins the same query of it under way: calls that ask
    // while it runs share its answer. `on_answer` runs on the event loop.
    void ask_guest(const std::shared_ptr<VirtualMachine>& vm, const GuestQuery& query,
                   GuestAnswerHandler on_answer);

    DaemonTables& tables;
    QObject& loop;
    // The guest queries under way, by instance and kind, with the handlers waiting for each.
    std::unordered_map<std::string, std::vector<GuestAnswerHandler>> guest_queries;
    std::size_t calls_waiting_for_guests{0};
    // Last: it goes first, once its workers end, while what their completions use still exists.
    QThreadPool guest_query_pool;
};
} // namespace kestrovia
