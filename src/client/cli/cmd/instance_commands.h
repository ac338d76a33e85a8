// What the commands that act on named instances, all of them, or the primary instance share:
// the primary name, the names argument and its checks, and the handling of progress replies.
#pragma once

#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/animated_spinner.h>
#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/client/common/terminal.h>
#include <kestrovia/client/common/update_notice.h>

#include <QString>
#include <grpcpp/grpcpp.h>

#include <ostream>
#include <string>

namespace kestrovia::cmd
{
// The client setting client.primary-name; empty when the primary instance is disabled.
std::string primary_name();

// The positional "name": optional with its text about the primary instance when there is one,
// required with the plain text otherwise.
void add_instance_names_argument(ArgParser* parser, const std::string& primary_name,
                                 const QString& text_with_primary, const QString& plain_text);

// Names against --all, with an empty list allowed when there is a primary instance to default
// to; when there is none and no name was given, a note says so.
ParseCode check_instance_names(const ArgParser* parser, std::ostream& cerr,
                               const std::string& primary_name);

// The streamed replies of start and restart: log lines through the spinner, the password the
// daemon asks for, and new progress texts.
template <typename Request, typename Reply>
auto progress_reply_handler(AnimatedSpinner& spinner, std::ostream& cerr, Terminal* term)
{
    return [&spinner, &cerr, term](Reply& reply,
                                   grpc::ClientReaderWriterInterface<Request, Reply>* client)
    {
        if (!reply.log_line().empty())
            spinner.print(cerr, reply.log_line());

        if (reply.password_requested())
        {
            spinner.stop();
            handle_password(client, term);
        }
        else if (!reply.reply_message().empty())
        {
            spinner.stop();
            spinner.start(reply.reply_message());
        }
    };
}

// Log lines through the spinner, nothing else.
inline auto spinner_log_writer(AnimatedSpinner& spinner, std::ostream& cerr)
{
    return [&spinner, &cerr](const auto& reply)
    {
        if (!reply.log_line().empty())
            spinner.print(cerr, reply.log_line());
    };
}

// The end of a successful start or restart: the update notice when a person is there to read
// it.
template <typename Reply>
ReturnCode finish_with_update_notice(AnimatedSpinner& spinner, Terminal* term, std::ostream& cout,
                                     const Reply& reply)
{
    spinner.stop();
    if (term->is_live() && update_available(reply.update_info()))
        cout << update_notice(reply.update_info());
    return ReturnCode::Ok;
}
} // namespace kestrovia::cmd
