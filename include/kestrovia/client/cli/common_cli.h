// What many client commands share while they parse their arguments and run: instance names and
// --all, instance.snapshot pairs, --timeout and the timer that enforces it, --format, zone
// names, the help text on common settings keys, and running another command line.
#pragma once

#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/client_platform.h>
#include <kestrovia/client/common/return_code.h>
#include <kestrovia/rpc/kestrovia.grpc.pb.h>
#include <kestrovia/utils/timer.h>

#include <QString>
#include <QStringList>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kestrovia
{
class Formatter;
class Terminal;

namespace cmd
{
// "Cannot specify name(s) when --all option set" with names and --all; "Name argument or --all
// is required" with neither, unless an empty list is allowed.
ParseCode check_for_name_and_all_option_conflict(const ArgParser* parser, std::ostream& cerr,
                                                 bool allow_empty = false);
// The formatter named by --format; "Invalid format type given." when there is none.
ParseCode handle_format_option(const ArgParser* parser, Formatter** chosen_formatter,
                               std::ostream& cerr);
// The whole parse of a command whose one option is --format (with this help text, "table" by
// default): the command line, then "This command takes no arguments" for any positional
// argument, then the formatter.
ParseCode parse_format_only(ArgParser* parser, Command* command, const QString& format_help,
                            Formatter** chosen_formatter, std::ostream& cerr);

// One name per positional argument, in order.
InstanceNames add_instance_names(const ArgParser* parser);
// The same; with neither names nor --all, the default name alone.
InstanceNames add_instance_names(const ArgParser* parser, const std::string& default_name);
// "instance" or "instance.snapshot", split at the first ".": "a.b.c" is snapshot "b.c" of "a",
// and "a." names a snapshot with an empty name.
std::vector<InstanceSnapshotPair> parse_instance_snapshot_pairs(const ArgParser* parser);
// The action followed by "all instances", the one name, or "requested instances".
std::string instance_action_message(const InstanceNames& instance_names, const std::string& action);

// The option --timeout, with the note on the default limits of instance start-up.
void add_timeout(ArgParser* parser);
// The option --timeout without the note.
void add_plain_timeout(ArgParser* parser);
// The seconds of --timeout, -1 without it; throws ValidationException "--timeout value has to be
// a positive integer".
int parse_timeout(const ArgParser* parser);

// Ends the process with ReturnCode::Timeout from the timer's thread. The command's thread is
// still inside a call, so the process ends without the destructors of static objects, which
// would pull the libraries away from under it; the standard streams are flushed first and the
// terminal is put back as it was.
[[noreturn]] void exit_on_timeout();

// A timer, not yet started, that after `timeout` seconds stops the spinner (when there is one),
// writes the message and a line end to the stream and ends the process with ReturnCode::Timeout.
template <typename Spinner>
std::unique_ptr<utils::Timer> make_timer(int timeout, Spinner* spinner, std::ostream& cerr,
                                         const std::string& message)
{
    return std::make_unique<utils::Timer>(std::chrono::seconds{timeout},
                                          [spinner, &cerr, message]
                                          {
                                              if (spinner)
                                                  spinner->stop();
                                              cerr << message << std::endl;
                                              exit_on_timeout();
                                          });
}
std::unique_ptr<utils::Timer> make_timer(int timeout, std::nullptr_t, std::ostream& cerr,
                                         const std::string& message);

// Asks the daemon for its zones and checks the name (a 1-based position is replaced by that
// zone's name): "No AZ with name: <name>" when there is no such zone.
ReturnCode normalize_zone_name(Rpc::StubInterface& stub, std::string& zone_name,
                               std::ostream& cerr);
bool resolve_zone(std::string& zone_name, const ZonesReply& reply);

// For the descriptions of the settings commands.
QString describe_common_settings_keys();

// Runs another complete command line (program word, command word, arguments) in this process,
// with the commands and the verbosity of `parser` and without aliases.
ReturnCodeVariant run_cmd(const QStringList& args, const ArgParser* parser, std::ostream& cout,
                          std::ostream& cerr);
// The same; a success (or any exit status of a program in an instance) becomes Retry, so that
// the caller sends its own request again.
ReturnCode run_cmd_and_retry(const QStringList& args, const ArgParser* parser, std::ostream& cout,
                             std::ostream& cerr);

// Writes on the open call a request of the same type carrying only the user's password.
template <typename Request, typename Reply>
void handle_password(grpc::ClientReaderWriterInterface<Request, Reply>* client, Terminal* term)
{
    Request request;
    request.set_password(cli::platform::Platform::instance().windows_mount_password(term));
    client->Write(request);
}
} // namespace cmd
} // namespace kestrovia
