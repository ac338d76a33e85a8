/*
 * Repeats a daemon request while it answers Retry, and runs one piece of work over an SSH session,
 * turning exceptions into an exit status.
 */
#include "instance_session.h"

#include <kestrovia/client/cli/ssh_client.h>
#include <kestrovia/client/common/terminal.h>

#include <exception>
#include <ostream>

namespace kestrovia::cmd
{
namespace
{
// Whatever went wrong on the way to the instance or inside the session.
constexpr int session_failure = 255;

bool is_retry(const ReturnCodeVariant& result)
{
    // get_if gives null when the variant holds the exit status of a remote program, so no such
    // number is mistaken for Retry.
    const auto* code = std::get_if<ReturnCode>(&result);
    return code && *code == ReturnCode::Retry;
}
} // namespace

ReturnCodeVariant send_until_settled(const std::function<ReturnCodeVariant()>& send)
{
    auto result = send();
    while (is_retry(result))
        result = send();
    return result;
}

ReturnCodeVariant run_in_instance(const std::string& command, const SSHInfo& info, Terminal* term,
                                  const std::function<int(SSHClient&)>& work)
try
{
    // Built inside the function's try block, so a failed connection and an exception from the work
    // end in the same handler.
    SSHClient client{info.host(), info.port(), info.username(), info.priv_key_base64(),
                     [term](ssh_channel channel) { return term->create_console(channel); }};
    return VMReturnCode{work(client)};
}
catch (const std::exception& e)
{
    term->cerr() << command << " failed: " << e.what() << "\n";
    return VMReturnCode{session_failure};
}
} // namespace kestrovia::cmd
