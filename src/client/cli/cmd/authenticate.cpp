#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/authenticate.h>
#include <kestrovia/client/common/prompter.h>

namespace kestrovia
{
std::string cmd::Authenticate::name() const
{
    return "authenticate";
}

std::vector<std::string> cmd::Authenticate::aliases() const
{
    return {name(), "auth"};
}

QString cmd::Authenticate::short_help() const
{
    return QStringLiteral("Authenticate client");
}

QString cmd::Authenticate::description() const
{
    return QStringLiteral("Authenticate with the Kestrovia service.\nA system administrator should "
                          "provide you with a passphrase\nto allow use of the Kestrovia service.");
}

ParseCode cmd::Authenticate::parse_args(ArgParser* parser)
{
    parser->addPositionalArgument(
        QStringLiteral("passphrase"),
        QStringLiteral("Passphrase to register with the Kestrovia service. If omitted, a prompt "
                       "will be displayed for entering the passphrase."),
        QStringLiteral("[<passphrase>]"));

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    const auto arguments = parser->positionalArguments();
    if (arguments.size() > 1)
    {
        cerr << "Too many arguments given\n";
        return ParseCode::CommandLineError;
    }

    if (!arguments.isEmpty())
    {
        request.set_passphrase(arguments.front().toStdString());
        return ParseCode::Ok;
    }

    try
    {
        auto passphrase = PassphrasePrompter{term}.prompt("Please enter passphrase");
        if (passphrase.empty())
        {
            cerr << "No passphrase given\n";
            return ParseCode::CommandLineError;
        }
        request.set_passphrase(std::move(passphrase));
    }
    catch (const PromptException& e)
    {
        cerr << e.what() << "\n";
        return ParseCode::CommandLineError;
    }
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::Authenticate::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    request.set_verbosity_level(parser->verbosityLevel());
    const auto result = dispatch(
        &Rpc::StubInterface::authenticate, request,
        [](const AuthenticateReply&) { return ReturnCode::Ok; },
        [this](const grpc::Status& status)
        { return standard_failure_handler_for(name(), cerr, status); });
    // Not kept past the call.
    request.clear_passphrase();
    return result;
}
} // namespace kestrovia
