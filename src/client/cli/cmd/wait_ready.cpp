#include "instance_commands.h"

#include <kestrovia/client/cli/cmd/wait_ready.h>
#include <kestrovia/utils/validation_exception.h>

#include <chrono>
#include <thread>

namespace kestrovia
{
namespace
{
// The daemon is not there (yet): anything that answers is either ready or has something to say.
bool daemon_unreachable(const grpc::Status& status)
{
    return status.error_code() == grpc::StatusCode::UNAVAILABLE &&
           status.error_message() != "kestrovia socket access denied";
}
} // namespace

std::string cmd::WaitReady::name() const
{
    return "wait-ready";
}

QString cmd::WaitReady::short_help() const
{
    return QStringLiteral("Wait for the Kestrovia daemon to be ready");
}

QString cmd::WaitReady::description() const
{
    return QStringLiteral(
        "Wait for the Kestrovia daemon to be ready. This command will block until the\ndaemon has "
        "initialized, fetched up-to-date image information, and is ready to\naccept requests. Its "
        "main use is to prevent failures caused by incomplete\ninitialization in batch "
        "operations. An optional timeout aborts the command if\nreached.");
}

ParseCode cmd::WaitReady::parse_args(ArgParser* parser)
{
    request.Clear();
    add_plain_timeout(parser);
    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    try
    {
        parse_timeout(parser);
    }
    catch (const ValidationException& e)
    {
        cerr << "error: " << e.what() << "\n";
        return ParseCode::CommandLineError;
    }
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::WaitReady::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    AnimatedSpinner spinner{cout, term->output_is_live()};
    spinner.start("Waiting for the Kestrovia daemon to be ready");

    std::unique_ptr<utils::Timer> timer;
    if (const auto timeout = parse_timeout(parser); timeout > 0)
    {
        timer = make_timer(timeout, &spinner, cerr,
                           "Timed out waiting for the Kestrovia daemon to be ready.");
        timer->start();
    }

    request.set_verbosity_level(parser->verbosityLevel());

    const auto finish = [&timer, &spinner]
    {
        if (timer)
            timer->stop();
        spinner.stop();
    };

    ReturnCodeVariant result;
    do
    {
        result = dispatch(
            &Rpc::StubInterface::wait_ready, request,
            [&finish](const WaitReadyReply&)
            {
                finish();
                return ReturnCode::Ok;
            },
            [this, &finish](const grpc::Status& status)
            {
                if (daemon_unreachable(status))
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds{500});
                    return ReturnCode::Retry;
                }
                finish();
                return standard_failure_handler_for(name(), cerr, status);
            },
            log_line_writer(cerr));
    } while (result == ReturnCodeVariant{ReturnCode::Retry});
    return result;
}
} // namespace kestrovia
