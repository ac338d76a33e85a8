#include "guest_queries.h"

#include "daemon_calls.h"
#include "daemon_status.h"
#include "runtime_instance_info_helper.h"

#include <kestrovia/daemon/daemon_tables.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/utils/hand_over.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/virtual_machine.h>

#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <utility>

namespace kestrovia
{
namespace
{
constexpr auto category = "daemon";
// How long a call waits for its guests, which are asked at the same time. A query on the kept
// shell of a guest that runs takes well under a second, also under load; a guest that is frozen
// (its emulator stopped or paused) would otherwise hold every call for the SSH layer's own limits.
constexpr std::chrono::seconds guest_answer_limit{5};
// Its workers mostly wait for guests to answer over SSH: many may wait at once.
constexpr int guest_query_threads = 128;

// One call waiting for its guests, on the event loop.
struct WaitingCall
{
    DaemonRpcContext* context{nullptr};
    std::function<grpc::Status()> finish;
    std::vector<std::string> names;
    std::vector<bool> answered;
    std::size_t outstanding{0};
    bool done{false};
};

// The queries of one guest, by what they ask.
std::string guest_answer_key(const std::string& name, bool runtime, bool parallel)
{
    return name + (!runtime ? "/addresses" : parallel ? "/runtime-parallel" : "/runtime");
}
} // namespace

GuestQueries::GuestQueries(DaemonTables& tables, QObject& loop) : tables{tables}, loop{loop}
{
    guest_query_pool.setMaxThreadCount(guest_query_threads);
    guest_query_pool.setExpiryTimeout(QThreadPool::globalInstance()->expiryTimeout());
}

void GuestQueries::ask_guest(const std::shared_ptr<VirtualMachine>& vm, const GuestQuery& query,
                             GuestAnswerHandler on_answer)
{
    const auto key = guest_answer_key(vm->vm_name(), query.runtime, query.parallel);
    // A call that comes while the guest is asked shares the answer; one that comes after it
    // came asks again, so that every answer is measured after its call began.
    if (const auto running = guest_queries.find(key); running != guest_queries.end())
    {
        running->second.push_back(std::move(on_answer));
        return;
    }
    guest_queries[key].push_back(std::move(on_answer));
    guest_query_pool.start(hand_over::carried(
        [this, vm, query, key]() mutable
        {
            // Only the instance object is touched here, under its own lock.
            GuestAnswer answer;
            try
            {
                if (query.runtime)
                    RuntimeInstanceInfoHelper::populate_runtime_info(
                        *vm, answer.figures, query.fallback_release, query.parallel);
                else
                    for (const auto& address : vm->get_all_ipv4())
                        answer.addresses.push_back(address.as_string());
            }
            catch (const std::exception& e)
            {
                answer = {};
                answer.failure = e.what();
            }
            // The instance object goes back with the answer: one deleted meanwhile is released
            // on the event loop, like every other.
            QMetaObject::invokeMethod(
                &loop,
                hand_over::carried(
                    [this, key, answer = std::move(answer), vm = std::move(vm)]
                    {
                        const auto waiting = guest_queries.find(key);
                        if (waiting == guest_queries.end())
                            return;
                        const auto handlers = std::move(waiting->second);
                        guest_queries.erase(waiting);
                        if (answer.failure.empty())
                            tables.silent_guests.erase(vm->vm_name());
                        for (const auto& handler : handlers)
                            top_catch_all(category, [&] { handler(answer); });
                    }),
                Qt::QueuedConnection);
        }));
}

void GuestQueries::finish_after_guests(DaemonRpcContext* context,
                                       std::vector<GuestCallQuery> queries,
                                       std::function<grpc::Status()> finish)
{
    // A guest that stayed silent past a call's limit is still asked, so that its answer ends its
    // silence, but no call waits for it again meanwhile: it costs its own figures only.
    std::erase_if(queries,
                  [this](GuestCallQuery& query)
                  {
                      if (!tables.silent_guests.contains(query.vm->vm_name()))
                          return false;
                      logging::log_debug(category,
                                         "Not waiting for {}, which did not answer the last time",
                                         query.vm->vm_name());
                      ask_guest(query.vm, query.query, [](const GuestAnswer&) {});
                      return true;
                  });
    if (queries.empty())
    {
        context->set_status(finish());
        return;
    }

    auto call = std::make_shared<WaitingCall>();
    call->context = context;
    call->finish = std::move(finish);
    call->outstanding = queries.size();
    call->answered.assign(queries.size(), false);
    for (const auto& query : queries)
        call->names.push_back(query.vm->vm_name());
    ++calls_waiting_for_guests;

    const auto complete = [this](WaitingCall& waiting)
    {
        waiting.done = true;
        --calls_waiting_for_guests;
        grpc::Status status;
        try
        {
            status = waiting.finish();
        }
        catch (...)
        {
            status = status_of_current(failures::precondition);
        }
        waiting.context->set_status(status);
    };

    // The limit holds from now for all of them: they are asked at the same time.
    QTimer::singleShot(guest_answer_limit, &loop,
                       [this, call, complete]
                       {
                           if (call->done)
                               return;
                           for (std::size_t i = 0; i < call->names.size(); ++i)
                               if (!call->answered[i])
                               {
                                   tables.silent_guests.insert(call->names[i]);
                                   logging::log_warning(
                                       category,
                                       "Cannot retrieve the runtime information of {}: no answer "
                                       "within {} s",
                                       call->names[i], guest_answer_limit.count());
                               }
                           complete(*call);
                       });

    for (std::size_t i = 0; i < queries.size(); ++i)
    {
        auto& query = queries[i];
        ask_guest(query.vm, query.query,
                  [call, i, complete, apply = std::move(query.apply)](const GuestAnswer& answer)
                  {
                      if (call->done)
                          return;
                      call->answered[i] = true;
                      apply(answer);
                      if (--call->outstanding == 0)
                          complete(*call);
                  });
    }
}
} // namespace kestrovia
