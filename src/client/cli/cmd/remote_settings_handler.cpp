/*
 * Reads and changes the settings that live in the daemon, one RPC for each operation, and turns
 * failed calls into RemoteHandlerException. keys() tolerates an unreachable daemon, while get()
 * and set() do not. set() is the involved one: it shows progress, may ask the user for consent on
 * the open stream, sends the change again if a restarting daemon refused it, and finally waits
 * until the daemon answers. get() and set() check the key's prefix before they send anything.
 */
#include <kestrovia/client/cli/cmd/animated_spinner.h>
#include <kestrovia/client/cli/cmd/remote_settings_handler.h>
#include <kestrovia/client/cli/dispatch.h>
#include <kestrovia/client/cli/remote_handler_exception.h>
#include <kestrovia/client/common/prompter.h>
#include <kestrovia/client/common/terminal.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/rpc/daemon_answer.h>
#include <kestrovia/settings/specs/settings_exception.h>

#include <chrono>
#include <ostream>
#include <string>

namespace kestrovia
{
namespace
{
constexpr auto category = "remote settings";
// Used for two separate waits in set(): one budget shared by all resends, then a fresh one for the
// restart that applies the change.
constexpr auto restart_deadline = std::chrono::minutes{2};
constexpr auto not_back_message =
    "the change is stored, but the daemon did not answer again after restarting to apply it";

// Has the shape of a failure handler, hence the return type, but leaves by exception, so code
// after a failed dispatch does not run.
[[noreturn]] ReturnCode throw_remote_failure(const grpc::Status& status)
{
    throw RemoteHandlerException{status};
}

// The daemon's own texts end with a line end; one is added where it is missing.
void write_line(std::ostream& stream, const std::string& text)
{
    // "Done" and "Done" with a line end both print one line; an empty text prints an empty line.
    stream << text;
    if (text.empty() || text.back() != '\n')
        stream << '\n';
    stream << std::flush;
}

// A key naming a bridged network: its change may need the user's consent to make a switch.
bool is_bridging_key(const QString& key)
{
    // "local.bridged" and "local.web.bridged" match, "local.web.cpus" does not.
    return key.startsWith(QStringLiteral("local")) && key.endsWith(QStringLiteral("bridged"));
}
} // namespace

RemoteSettingsHandler::RemoteSettingsHandler(QString key_prefix, Rpc::StubInterface& stub,
                                             Terminal* term, int verbosity)
    : key_prefix{std::move(key_prefix)}, stub{stub}, term{term}, verbosity{verbosity}
{
}

void RemoteSettingsHandler::check_prefix(const QString& key) const
{
    // With the prefix "local.", the key "client.primary-name" throws here, before any request is
    // built.
    if (!key.startsWith(key_prefix))
        throw UnrecognizedSettingException{key.toStdString()};
}

std::set<QString> RemoteSettingsHandler::keys() const
{
    KeysRequest request;
    request.set_verbosity_level(verbosity);

    std::set<QString> keys;
    cmd::dispatch(
        stub, &Rpc::StubInterface::keys, request,
        [&keys](const KeysReply& reply)
        {
            for (const auto& key : reply.settings_keys())
                keys.insert(QString::fromStdString(key));
            return ReturnCode::Ok;
        },
        [](const grpc::Status& status)
        {
            // Listing keys goes on without the daemon's: the client's own are still there.
            if (status.error_code() != grpc::StatusCode::UNAVAILABLE)
                throw_remote_failure(status);
            logging::log_error(category, "Could not reach daemon.");
            return ReturnCode::Ok;
        },
        cmd::log_line_writer(term->cerr()));
    return keys;
}

QString RemoteSettingsHandler::get(const QString& key) const
{
    check_prefix(key);

    GetRequest request;
    request.set_key(key.toStdString());
    request.set_verbosity_level(verbosity);

    QString value;
    cmd::dispatch(
        stub, &Rpc::StubInterface::get, request,
        [&value](const GetReply& reply)
        {
            value = QString::fromStdString(reply.value());
            return ReturnCode::Ok;
        },
        throw_remote_failure, cmd::log_line_writer(term->cerr()));
    return value;
}

void RemoteSettingsHandler::set(const QString& key, const QString& value)
{
    check_prefix(key);

    SetRequest request;
    request.set_key(key.toStdString());
    request.set_val(value.toStdString());
    request.set_verbosity_level(verbosity);
    // Consent starts as refused; only the user's answer to the daemon's question can send true.
    request.set_authorized(false);

    using Stream = grpc::ClientReaderWriterInterface<SetRequest, SetReply>;
    auto& cout = term->cout();
    auto& cerr = term->cerr();
    // The spinner draws on cerr, which keeps cout for the daemon's summaries and messages.
    AnimatedSpinner spinner{cerr, term->output_is_live()};

    // Runs for the replies that arrive during the call. A log line is shown first, whatever else
    // the reply holds; after that one kind of content is handled, in the order phase, summary,
    // message. A reply with both a phase and a summary shows just the phase.
    const auto on_reply = [&](SetReply& reply, Stream* stream)
    {
        if (!reply.log_line().empty())
        {
            spinner.print(cerr, reply.log_line());
            reply.clear_log_line();
        }

        const auto& report = reply.hcs_migration_report();
        if (!report.phase().empty())
        {
            spinner.stop();
            spinner.start(report.phase());
        }
        else if (!report.summary().empty())
        {
            spinner.stop();
            write_line(cout, report.summary());
        }
        else if (reply.needs_authorization() || !reply.reply_message().empty())
        {
            // The spinner has to stop before a question or message is written, or its animation
            // would mix with the text.
            spinner.stop();
            if (reply.needs_authorization() && is_bridging_key(key))
            {
                // The answer travels on the same stream as the original request, so it carries the
                // consent alone and not the key or value again.
                SetRequest answer;
                answer.set_authorized(prompt_for_bridging(term, {reply.reply_message()}));
                stream->Write(answer);
            }
            else
            {
                write_line(cout, reply.reply_message());
            }
        }
    };

    const auto wait_for_restart = [this, &spinner](std::chrono::steady_clock::duration deadline)
    {
        const bool answered = wait_until_daemon_answers(
            stub, std::chrono::duration_cast<std::chrono::milliseconds>(deadline),
            [&spinner] { spinner.start("Waiting for the daemon to restart"); });
        spinner.stop();
        return answered;
    };

    // A daemon that restarts for another change (another client's, set at the same time) refuses
    // this one unserved: it is sent again once the daemon is back.
    const auto end = std::chrono::steady_clock::now() + restart_deadline;
    // Starts as true only to enter the loop. Each turn clears it, and the failure handler sets it
    // again only when the daemon refused the change while shutting down and then came back.
    for (bool refused = true; refused;)
    {
        refused = false;
        cmd::dispatch(
            stub, &Rpc::StubInterface::set, request, [](const SetReply&) { return ReturnCode::Ok; },
            [&](const grpc::Status& status)
            {
                spinner.stop();
                // The order matters: an ordinary failure throws at once without waiting. The time
                // left counts from the first attempt, so if one wait took 90 seconds, the next may
                // take at most about 30.
                if (!refused_while_shutting_down(status) ||
                    !wait_for_restart(end - std::chrono::steady_clock::now()))
                    return throw_remote_failure(status);
                logging::log_debug(category,
                                   "The daemon restarted before it took {}: sending it "
                                   "again",
                                   key.toStdString());
                refused = true;
                // The loop looks at the flag and ignores this code; the handler merely has to
                // return something.
                return ReturnCode::DaemonFail;
            },
            on_reply);
    }

    // A change that the daemon restarts for is in force once the restarted daemon answers; the
    // daemon that restarts refuses calls before it acknowledges the change.
    if (!wait_for_restart(restart_deadline))
        throw_remote_failure({grpc::StatusCode::UNAVAILABLE, not_back_message});
}
} // namespace kestrovia
