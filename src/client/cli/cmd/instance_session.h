// What shell and exec share: asking the daemon again after a nested start or launch, and one
// SSH session to the instance the daemon's reply names, joined to the user's terminal.
#pragma once

#include <kestrovia/client/common/return_code.h>
#include <kestrovia/rpc/kestrovia.pb.h>

#include <functional>
#include <string>

namespace kestrovia
{
class SSHClient;
class Terminal;

namespace cmd
{
// Calls `send` again for as long as it answers Retry (a nested command succeeded); an exit
// status of a program in the instance never repeats it.
ReturnCodeVariant send_until_settled(const std::function<ReturnCodeVariant()>& send);

// Connects to the instance with the details and key of `info`, with the terminal's console,
// and returns what `work` makes of the session as the remote exit status. A failed connection
// or request writes "<command> failed: <text>" and gives 255.
ReturnCodeVariant run_in_instance(const std::string& command, const SSHInfo& info, Terminal* term,
                                  const std::function<int(SSHClient&)>& work);
} // namespace cmd
} // namespace kestrovia
