// The base of every client command: what the client core gives each command (the daemon's stub
// and the terminal with its streams) and what it asks of each (its names, help texts and run).
#pragma once

#include <kestrovia/client/cli/dispatch.h>
#include <kestrovia/client/common/return_code.h>
#include <kestrovia/rpc/kestrovia.grpc.pb.h>
#include <kestrovia/utils/disabled_copy_move.h>

#include <QString>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia
{
class ArgParser;
class Terminal;

namespace cmd
{
class Command : private DisabledCopyMove
{
public:
    using UPtr = std::unique_ptr<Command>;

    // The stub and the terminal outlive every command.
    Command(Rpc::StubInterface& stub, Terminal* term);
    virtual ~Command() = default;

    // Adds the command's options and arguments, parses them (ArgParser::commandParse) and does
    // the work.
    virtual ReturnCodeVariant run(ArgParser* parser) = 0;
    // The command word.
    virtual std::string name() const = 0;
    // Every word that selects the command.
    virtual std::vector<std::string> aliases() const;
    virtual QString short_help() const = 0;
    virtual QString description() const = 0;

protected:
    // One call of the daemon; see cmd::dispatch. Without a reply handler, the replies' log
    // lines go to the error stream.
    template <typename Request, typename Reply, typename OnSuccess, typename OnFailure,
              typename OnReply>
    ReturnCodeVariant dispatch(StreamMethod<Request, Reply> method, const Request& request,
                               OnSuccess&& on_success, OnFailure&& on_failure, OnReply&& on_reply)
    {
        return cmd::dispatch(stub, method, request, std::forward<OnSuccess>(on_success),
                             std::forward<OnFailure>(on_failure), std::forward<OnReply>(on_reply));
    }

    template <typename Request, typename Reply, typename OnSuccess, typename OnFailure>
    ReturnCodeVariant dispatch(StreamMethod<Request, Reply> method, const Request& request,
                               OnSuccess&& on_success, OnFailure&& on_failure)
    {
        return cmd::dispatch(stub, method, request, std::forward<OnSuccess>(on_success),
                             std::forward<OnFailure>(on_failure), log_line_writer(cerr));
    }

    Rpc::StubInterface& stub;
    Terminal* term;
    std::ostream& cout;
    std::ostream& cerr;
};
} // namespace cmd
} // namespace kestrovia
