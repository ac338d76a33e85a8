/*
 * Serves the four settings calls: get and keys answer at once, authenticate checks a passphrase on
 * a small pool, and set runs in a turn of the request runner. A set passes the driver transition's
 * guard, migrates instances if the transition calls for it, and is then stored. When storing is
 * refused because a bridge needs the user's consent, the turn ends, the question goes out on the
 * reply stream and a yes starts a new turn. Consent travels through tables.bridge_authorizations:
 * the set paths put a network there for the time of one store, and add_bridged_interface looks for
 * it.
 */
#include "settings_requests.h"

#include "bridge_exceptions.h"
#include "daemon_calls.h"
#include "daemon_status.h"
#include "driver_transition.h"
#include "instance_creation.h"

#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/daemon/daemon_settings.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/settings/instance_settings_handler.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/utils/fault_point.h>
#include <kestrovia/utils/hand_over.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/utils/validation.h>
#include <kestrovia/vm_factory.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace kestrovia
{
namespace
{
constexpr auto category = "daemon";
// A passphrase's digest takes a core and tens of megabytes for a tenth of a second.
constexpr int authentication_threads = 2;
constexpr auto update_operation = "Cannot update instance settings";
// Stands for the passphrase digest wherever a value would be shown or logged.
constexpr auto passphrase_mask = "********";
constexpr auto no_passphrase_message =
    "Incorrect passphrase. No passphrase is set.\n\nTo authenticate, first ask an authenticated "
    "user to set a passphrase and share it with you, provided they trust you. To set a "
    "passphrase, use the command 'kestrovia set local.passphrase'. Note that only the user who "
    "installs Kestrovia is automatically authenticated.";

bool is_passphrase(const QString& key)
{
    return key == QString::fromLatin1(daemon::passphrase_key);
}

// The value as it may appear in a log line or a reply: never the passphrase digest.
std::string shown_value(const QString& key, const QString& value)
{
    // An empty value is shown as it is, so a reader can still tell that no passphrase is set; a
    // digest of whatever length becomes the same eight asterisks.
    if (is_passphrase(key) && !value.isEmpty())
        return passphrase_mask;
    return value.toStdString();
}

// Throws when the setting is empty, so code after a call to it can rely on a name that is not
// empty.
std::string get_bridged_interface_name()
{
    const auto name = Settings::instance().get(QString::fromLatin1(daemon::bridged_network_key));
    if (name.isEmpty())
        throw std::runtime_error{
            fmt::format("You have to `kestrovia set {}=<name>` to use the \"bridged\" shortcut.",
                        daemon::bridged_network_key)};
    return name.toStdString();
}

// Compares with the network and also with the bridge found for it, because preparing an interface
// may replace its id. If the bridge found for "eth0" is "br-eth0", an interface recorded under
// either id counts as bridged.
bool has_bridged_interface(const VMSpecs& specs, const std::vector<NetworkInterfaceInfo>& networks,
                           const std::string& network)
{
    const auto bridge = utils::find_bridge_with(
        networks, network, platform::Platform::instance().bridge_nomenclature());
    return std::any_of(specs.extra_interfaces.begin(), specs.extra_interfaces.end(),
                       [&](const NetworkInterface& interface) {
                           return interface.id == network || (bridge && interface.id == bridge->id);
                       });
}

// Takes constant and mutable tables alike and returns a reference into the table, so changes made
// through it reach the stored entry. A missing name throws; operator[] would insert an empty entry
// instead.
template <typename Table>
auto& lookup(Table& table, const std::string& name)
{
    const auto found = table.find(name);
    if (found == table.end())
        throw std::out_of_range{"invalid unordered_map<K, T> key"};
    return found->second;
}

// Holds a network among the authorized ones until the call is over.
class BridgeAuthorization
{
public:
    // The set keeps no count of holders: of two objects for the same network, the first to end
    // would withdraw the authorization for both, so their lifetimes must not overlap.
    BridgeAuthorization(std::unordered_set<std::string>& authorizations, std::string network)
        : authorizations{authorizations}, network{std::move(network)}
    {
        // Reads the member, since the parameter of the same name has been moved from by now.
        authorizations.insert(this->network);
    }
    // An exception that left a destructor would end the program, hence the wrapper around the
    // erase.
    ~BridgeAuthorization()
    {
        top_catch_all(category, [this] { authorizations.erase(network); });
    }
    // A copy would erase the network at its own end while the original still counts on it.
    BridgeAuthorization(const BridgeAuthorization&) = delete;
    BridgeAuthorization& operator=(const BridgeAuthorization&) = delete;

private:
    std::unordered_set<std::string>& authorizations;
    // A copy of its own, as callers may pass a temporary string and the destructor needs the name
    // again.
    const std::string network;
};
} // namespace

SettingsRequests::SettingsRequests(DaemonTables& tables, const DaemonConfig& config,
                                   RequestRunner& runner, std::atomic_bool& migration_in_progress,
                                   DaemonRpc& rpc)
    : tables{tables}, config{config}, runner{runner},
      migration_in_progress{migration_in_progress}, rpc{rpc}
{
    // With two threads, a third passphrase offered at the same time waits in the pool's queue
    // until one of the first two digests is done.
    authentication_pool.setMaxThreadCount(authentication_threads);
    authentication_pool.setExpiryTimeout(QThreadPool::globalInstance()->expiryTimeout());
}

void SettingsRequests::get(const GetRequest* request, ServerStream<GetReply, GetRequest>* server,
                           DaemonRpcContext* context)
{
    try
    {
        const auto key = QString::fromStdString(request->key());
        // Masked here, before the value goes anywhere, so that the log line and the reply below
        // share the one masked text.
        const auto value = shown_value(key, Settings::instance().get(key));
        logging::log_debug(category, "Returning setting {}={}", key.toStdString(), value);

        GetReply reply;
        reply.set_value(value);
        // The reply goes out before the status is set, because the status completes the call.
        server->Write(reply);
        context->set_status(grpc::Status::OK);
    }
    catch (...)
    {
        // The current exception is what gets translated, so this call has to stay inside the
        // handler.
        context->set_status(status_of_current(failures::get));
    }
}

void SettingsRequests::keys(const KeysRequest*, ServerStream<KeysReply, KeysRequest>* server,
                            DaemonRpcContext* context)
{
    try
    {
        KeysReply reply;
        // Only names are listed, so nothing here needs the passphrase mask.
        for (const auto& key : Settings::instance().keys())
            reply.add_settings_keys(key.toStdString());
        logging::log_debug(category, "Returning {} settings keys", reply.settings_keys_size());
        server->Write(reply);
        context->set_status(grpc::Status::OK);
    }
    catch (...)
    {
        context->set_status(status_of_current(failures::internal));
    }
}

void SettingsRequests::authenticate(const AuthenticateRequest* request,
                                    ServerStream<AuthenticateReply, AuthenticateRequest>*,
                                    DaemonRpcContext* context)
{
    try
    {
        const auto stored = Settings::instance().get(QString::fromLatin1(daemon::passphrase_key));
        // Has a status code of its own, so that a client can tell a missing passphrase
        // (FAILED_PRECONDITION) from a wrong one (INVALID_ARGUMENT).
        if (stored.isEmpty())
        {
            context->set_status(
                grpc::Status{grpc::StatusCode::FAILED_PRECONDITION, no_passphrase_message});
            return;
        }

        // The digest costs time and memory by design: it is made on a small pool of its own, so
        // that guesses hold up no other request, and no more than its few threads at once.
        auto verdict = std::make_shared<grpc::Status>();
        // The verdict starts as OK and the worker overwrites it only on a mismatch or an error.
        // Both lambdas share its ownership, so it lives until the callback has read it.
        auto* watcher = runner.watch_async_operation([context, verdict](const AsyncOperationStatus&)
                                                     { context->set_status(*verdict); });
        // The future is set after the callback is registered, so that a digest finished early is
        // still noticed. The worker gets copies of the stored digest and of the offered passphrase
        // and does not touch the request.
        watcher->setFuture(hand_over::run(
            authentication_pool, watcher,
            [stored, offered = QString::fromStdString(request->passphrase()),
             verdict]() -> AsyncOperationStatus
            {
                // Caught on the worker, so that a failure of the check reaches the client as an
                // INTERNAL verdict.
                try
                {
                    if (!daemon::passphrase_matches(stored, offered))
                        *verdict = grpc::Status{grpc::StatusCode::INVALID_ARGUMENT,
                                                "Passphrase is not correct. Please try again."};
                }
                catch (const std::exception& e)
                {
                    *verdict = grpc::Status{grpc::StatusCode::INTERNAL, e.what()};
                }
                // The verdict completes the call; the operation itself changed nothing.
                return {grpc::Status::OK, nullptr};
            }));
    }
    catch (...)
    {
        context->set_status(status_of_current(failures::internal));
    }
}

// The lambda given to the runner returns a status when the call is decided, or nullopt when a
// later step will decide it. The request, server and context are plain pointers that those later
// steps still use, so they must stay valid until the status is set.
void SettingsRequests::set(const SetRequest* request, ServerStream<SetReply, SetRequest>* server,
                           DaemonRpcContext* context)
{
    // A setting may change any instance (its resources, a snapshot's name, the driver): it waits
    // for every operation under way.
    runner.request_in_turn(
        {}, context, failures::settings,
        [this, request, server, context](const TurnPtr& turn) -> TurnOutcome
        {
            const auto key = QString::fromStdString(request->key());
            auto value = QString::fromStdString(request->val());
            // Interpreted before anything else uses it, so that the guard, the stored setting and
            // the log lines all see the same driver value.
            if (key == QString::fromLatin1(daemon::driver_key))
                value = daemon::interpret_driver(value);

            // Shared, because the migration step and its continuation use the transition after
            // this lambda has returned.
            auto transition = std::make_shared<DriverTransition>(
                config, tables.instance_specs, tables.operative_instances, tables.deleted_instances,
                migration_in_progress, tables.preparing_instances);
            if (auto guarded = transition->guard_setting_change(key, value); !guarded.ok())
                return set_outcome(guarded);
            // Without a migration the setting is stored in this same turn, and OK is the status
            // reported if the store succeeds.
            if (!transition->migrates())
                return store_setting(*request, server, context, turn, key, value, transition,
                                     grpc::Status::OK);

            // The migration streams its progress to the client from a worker, every
            // turn held; the setting is stored after it, however it went, unless it
            // failed outright.
            auto failure = std::make_shared<std::exception_ptr>();
            runner.run_turn_step(
                turn, context, failures::settings,
                [transition, server, failure]
                {
                    // Keeps a thrown exception apart from a returned status. If complete returns
                    // an error status, the setting is still stored and that status is reported; if
                    // it throws, the continuation finds the exception in failure and stores
                    // nothing.
                    try
                    {
                        return transition->complete(server);
                    }
                    catch (...)
                    {
                        *failure = std::current_exception();
                        return grpc::Status::OK;
                    }
                },
                [this, request, server, context, turn, key, value, transition,
                 failure](const grpc::Status& migrated) -> TurnOutcome
                {
                    if (*failure)
                        return set_outcome(status_of(*failure, failures::settings));
                    return store_setting(*request, server, context, turn, key, value, transition,
                                         migrated);
                });
            // The outcome is not known yet: the continuation above supplies it.
            return std::nullopt;
        });
}

// Stores the value and returns the given status, which may be a migration's error, as the call's
// outcome. Only the missing bridge consent is handled here; other exceptions pass to the caller.
SettingsRequests::TurnOutcome SettingsRequests::store_setting(
    const SetRequest& request, ServerStream<SetReply, SetRequest>* server,
    DaemonRpcContext* context, const TurnPtr& turn, const QString& key, const QString& value,
    const std::shared_ptr<DriverTransition>& transition, const grpc::Status& status)
{
    try
    {
        // Declared inside the try block so that it covers the store and no more: when the store
        // throws, the authorization is withdrawn before the handler below runs.
        std::optional<BridgeAuthorization> authorization;
        // The client may send its consent along with the request, which saves the question.
        if (request.authorized())
        {
            const auto network =
                Settings::instance().get(QString::fromLatin1(daemon::bridged_network_key));
            // With no bridged network configured there is nothing to authorize, and the store goes
            // ahead without it.
            if (!network.isEmpty())
                authorization.emplace(tables.bridge_authorizations, network.toStdString());
        }

        logging::log_trace(category, "Trying to set {}={}", key.toStdString(),
                           shown_value(key, value));
        Settings::instance().set(key, value);
        utils::fault_point("set.applied");
        logging::log_debug(category, "Succeeded setting {}={}", key.toStdString(),
                           shown_value(key, value));
        // Comes after the store, so a setting that could not be stored is never acknowledged.
        transition->acknowledge();
        return set_outcome(status);
    }
    catch (const NonAuthorizedBridgeSettingsException&)
    {
        // The refusal is turned into a status while its exception is still being handled, and kept
        // as the answer for a user who declines.
        return ask_to_bridge(server, context, turn, key, value,
                             status_of_current(failures::settings));
    }
}

SettingsRequests::TurnOutcome
SettingsRequests::ask_to_bridge(ServerStream<SetReply, SetRequest>* server,
                                DaemonRpcContext* context, const TurnPtr& turn, const QString& key,
                                const QString& value, const grpc::Status& refusal)
{
    logging::log_debug(category, "Asking for user authorization to set {}={}", key.toStdString(),
                       shown_value(key, value));
    // The name is fixed here for both the question and the retry. If the user agrees to "eth0" and
    // the setting becomes "eth1" meanwhile, the retry authorizes "eth0" alone, and
    // add_bridged_interface still refuses "eth1" if that needs consent.
    const auto network = get_bridged_interface_name();
    SetReply question;
    question.set_needs_authorization(true);
    question.set_reply_message(network);
    server->Write(question);

    // The answer takes as long as the user does: no turn is held meanwhile, and once it comes the
    // setting is tried afresh in a turn of its own, against the instances as they are then.
    runner.end_turn(turn);
    // Written by the worker that reads the answer and read by the callback once that worker is
    // done; it stays false unless a yes arrives.
    auto authorized = std::make_shared<bool>(false);
    auto* watcher = runner.watch_async_operation(
        [this, context, key, value, network, refusal, authorized](const AsyncOperationStatus&)
        {
            if (!*authorized)
            {
                logging::log_debug(category, "User did not authorize, cancelling");
                context->set_status(refusal);
                return;
            }
            // Taken with the same empty list as the first turn. The retry does not catch a renewed
            // refusal, so the user is asked at most once per call.
            runner.request_in_turn(
                {}, context, failures::settings,
                [this, key, value, network](const TurnPtr&) -> TurnOutcome
                {
                    const BridgeAuthorization authorization{tables.bridge_authorizations, network};
                    Settings::instance().set(key, value);
                    logging::log_debug(category, "Succeeded setting {}={}", key.toStdString(),
                                       shown_value(key, value));
                    return set_outcome(grpc::Status::OK);
                });
        });
    // Read blocks until the client answers, so it runs on a worker. A failed read, as when the
    // client has gone, counts as a no, because && then skips the answer.
    watcher->setFuture(hand_over::run(watcher,
                                      [server, authorized]() -> AsyncOperationStatus
                                      {
                                          SetRequest answer;
                                          *authorized =
                                              server->Read(&answer) && answer.authorized();
                                          return {grpc::Status::OK, nullptr};
                                      }));
    // The call stays open: its status comes from the callback, or from the retry's turn.
    return std::nullopt;
}

// Passes the status through unchanged. The check for a restart is made only for an OK status,
// since && stops at the first false.
grpc::Status SettingsRequests::set_outcome(const grpc::Status& status)
{
    // A change that restarts the daemon is acknowledged only once this daemon takes no more
    // calls, so that the caller's next call reaches the restarted one.
    if (status.ok() && daemon::restart_if_settings_changed())
        rpc.refuse_new_calls();
    return status;
}

// Throws when no bridged network is set or when the name is unknown, so false means just that the
// instance lacks the interface.
bool SettingsRequests::is_bridged(const std::string& name)
{
    const auto network = get_bridged_interface_name();
    const auto networks = config.factory->networks();
    return has_bridged_interface(lookup(tables.instance_specs, name), networks, network);
}

// Changes three things in order: the set of allocated addresses, the instance's record, then the
// instance itself. The checks for an existing bridge, a valid network and consent all come before
// the first change, so a refusal there has nothing to undo.
void SettingsRequests::add_bridged_interface(const std::string& name)
{
    // A reference, not a copy: the interface added below has to land in the table's own record.
    auto& specs = lookup(tables.instance_specs, name);
    auto& vm = *lookup(tables.operative_instances, name);
    config.factory->check_extra_interfaces_supported();
    const auto networks = config.factory->networks();
    const auto network = get_bridged_interface_name();

    // Makes a repeated request harmless: the second one adds no interface and succeeds with a
    // warning.
    if (has_bridged_interface(specs, networks, network))
    {
        logging::log_warning(category, "{} is already bridged", name);
        return;
    }

    const auto host_network =
        std::find_if(networks.begin(), networks.end(),
                     [&network](const NetworkInterfaceInfo& info) { return info.id == network; });
    if (host_network == networks.end())
        throw std::runtime_error{
            fmt::format("Invalid network '{}' set as bridged interface, use `kestrovia set "
                        "{}=<name>` to correct. See `kestrovia networks` for valid names.",
                        network, daemon::bridged_network_key)};
    // Passes when the network needs no consent or when a BridgeAuthorization for it is alive.
    // Otherwise the exception leads store_setting to ask the user.
    if (host_network->needs_authorization && !tables.bridge_authorizations.contains(network))
        throw NonAuthorizedBridgeSettingsException{update_operation, name, network};

    NetworkInterface interface;
    interface.id = network;
    {
        // The lock is held only while the address is drawn; roll_back locks the same mutex, so it
        // must not be called from within this block.
        std::lock_guard lock{tables.allocated_macs_mutex};
        interface.mac_address = generate_unique_mac_address(tables.allocated_macs);
    }
    interface.auto_mode = true;
    logging::log_debug(category, "New interface {{\"{}\", \"{}\", {}}}", interface.id,
                       interface.mac_address, interface.auto_mode);

    // Whatever fails from here on leaves the record and the addresses as they were.
    const auto interfaces_before = specs.extra_interfaces;
    // Restores the whole list, since preparation is handed all the interfaces and not just the new
    // one. The address is released by the local interface's copy, which stays valid whatever
    // happened to the list.
    const auto roll_back = [&]
    {
        specs.extra_interfaces = interfaces_before;
        std::lock_guard lock{tables.allocated_macs_mutex};
        tables.allocated_macs.erase(interface.mac_address);
    };

    // The new interface has to be in the list before preparation, which works on the list and may
    // change the entry's id.
    specs.extra_interfaces.push_back(interface);
    try
    {
        logging::log_trace(category, "Prepare networking");
        config.factory->prepare_networking(specs.extra_interfaces);
    }
    catch (...)
    {
        roll_back();
        // Passed on as it came, unlike a failure of the instance below, which is reported as a
        // BridgeFailureException.
        throw;
    }
    // Copied after preparation to pick up the id it may have changed, and a copy because roll_back
    // replaces the list while the instance may still need this entry.
    const auto prepared = specs.extra_interfaces.back();
    logging::log_trace(category, "Done preparation, new interface id is now \"{}\"", prepared.id);

    try
    {
        logging::log_trace(category, "Adding new interface to instance");
        // The index is that of the entry just appended: with two extra interfaces before, the list
        // now holds three and the new one has index 2.
        vm.add_network_interface(static_cast<int>(specs.extra_interfaces.size()) - 1,
                                 specs.default_mac_address, prepared);
        logging::log_trace(category, "Done adding");
    }
    catch (const std::exception&)
    {
        logging::log_debug(category, "Failure adding interface to instance, rolling back");
        // What the instance changed before it failed (its seed) goes back too.
        top_catch_all(name, [&] { vm.take_back_network_interface(prepared); });
        // Runs after the instance has been asked to undo its part; the wrapper there keeps an
        // error in that step from skipping this one.
        roll_back();
        throw BridgeFailureException{update_operation, name, network};
    }
}

// The Daemon's slots of the family.

void Daemon::get(const GetRequest* request, ServerStream<GetReply, GetRequest>* server,
                 DaemonRpcContext* context)
{
    settings_requests->get(request, server, context);
}

void Daemon::keys(const KeysRequest* request, ServerStream<KeysReply, KeysRequest>* server,
                  DaemonRpcContext* context)
{
    settings_requests->keys(request, server, context);
}

void Daemon::authenticate(const AuthenticateRequest* request,
                          ServerStream<AuthenticateReply, AuthenticateRequest>* server,
                          DaemonRpcContext* context)
{
    // Returns before the digest is checked, so the context must outlive this slot.
    settings_requests->authenticate(request, server, context);
}

void Daemon::set(const SetRequest* request, ServerStream<SetReply, SetRequest>* server,
                 DaemonRpcContext* context)
{
    // The turn, a migration or the user's answer may all come after this returns; the status set
    // on the context marks the end of the call.
    settings_requests->set(request, server, context);
}
} // namespace kestrovia
