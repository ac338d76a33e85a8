#include <kestrovia/cert/cert_provider.h>
#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/client.h>
#include <kestrovia/client/cli/client_platform.h>
#include <kestrovia/client/cli/remote_handler_exception.h>
#include <kestrovia/client/common/client_settings.h>
#include <kestrovia/client/common/terminal.h>
#include <kestrovia/logging/held_logger.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/ssh/libssh_initializer.h>
#include <kestrovia/utils/top_catch_all.h>

#include <QCoreApplication>
#include <fmt/format.h>
#include <google/protobuf/stubs/common.h>
#include <openssl/crypto.h>

#include <algorithm>

namespace kestrovia
{
namespace
{
constexpr auto category = "client";

// Takes the handler out of the registry on every way out of a run.
class ScopedSettingsHandler
{
public:
    explicit ScopedSettingsHandler(std::unique_ptr<SettingsHandler> handler)
        : handler{handler ? Settings::instance().register_handler(std::move(handler)) : nullptr}
    {
    }
    ~ScopedSettingsHandler()
    {
        if (handler)
            call_guarded(category, false,
                         [this]
                         {
                             Settings::instance().unregister_handler(handler);
                             return true;
                         });
    }
    ScopedSettingsHandler(const ScopedSettingsHandler&) = delete;
    ScopedSettingsHandler& operator=(const ScopedSettingsHandler&) = delete;

private:
    SettingsHandler* handler;
};

// The logger chosen by the command line's verbosity in place of a held one: what was logged before
// the choice is filtered by the same level as what follows.
void install_standard_logger(logging::Level level)
{
    const auto held = std::dynamic_pointer_cast<logging::HeldLogger>(logging::get_logger());
    client::set_standard_logger(level);
    if (held)
        held->hand_on(*logging::get_logger());
}

// Holds what is logged until Client::run knows the verbosity; a way out before that (an exception
// while the client is built) shows it as a run without verbosity options would.
class HeldLogging
{
public:
    HeldLogging() : held{std::make_shared<logging::HeldLogger>()} { logging::set_logger(held); }
    ~HeldLogging()
    {
        if (logging::get_logger() == held)
            install_standard_logger(logging::Level::error);
    }
    HeldLogging(const HeldLogging&) = delete;
    HeldLogging& operator=(const HeldLogging&) = delete;

private:
    std::shared_ptr<logging::HeldLogger> held;
};

int run_client(int argc, char* argv[], const CommandSet& command_set)
{
    const HeldLogging held_logging;
    QCoreApplication app{argc, argv};
    // The per-user locations of the client's files follow this name.
    QCoreApplication::setApplicationName(QStringLiteral("kestrovia"));

    const auto term = Terminal::create();
    client::register_settings_handlers();

    ClientConfig config{client::server_address(), client::make_cert_provider(), term.get()};
    Client client{config, command_set};
    // Paths and command words reach the instance and the host as their bytes, UTF-8 or not.
    return exit_code(client.run(arguments_of(argc, argv)));
}
} // namespace

Client::Client(ClientConfig& config, const CommandSet& command_set)
    : stub{Rpc::NewStub(client::make_channel(config.server_address, *config.cert_provider))},
      term{config.term}, aliases{config.term, default_aliases_path()},
      make_remote_settings_handler{command_set.make_remote_settings_handler}
{
    if (command_set.settle_aliases)
        command_set.settle_aliases(*stub, term, aliases);
    if (command_set.make_commands)
        commands = command_set.make_commands(*stub, term, aliases);
    std::sort(commands.begin(), commands.end(),
              [](const auto& a, const auto& b) { return a->name() < b->name(); });

    cli::platform::Platform::instance().enable_virtual_terminal();
}

ReturnCodeVariant Client::run(const QStringList& arguments)
{
    const auto description = QStringLiteral(
        "Create, control and connect to cloud instances.\n\nThis is a command line utility for "
        "kestrovia, a\nservice that manages cloud instances.");

    ArgParser parser{arguments, commands, term->cout(), term->cerr()};
    parser.setApplicationDescription(description);

    ReturnCodeVariant result = ReturnCode::Ok;
    const auto parse_result = parser.parse(std::optional<AliasDict>{aliases});

    // Messages of the start (the settling of an interrupted purge, say) were held until now.
    if (const auto logger = logging::get_logger();
        !logger || dynamic_cast<const logging::HeldLogger*>(logger.get()))
        install_standard_logger(static_cast<logging::Level>(parser.verbosityLevel()));

    {
        const ScopedSettingsHandler remote_settings{
            make_remote_settings_handler
                ? make_remote_settings_handler(QStringLiteral("local."), *stub, term,
                                               parser.verbosityLevel())
                : nullptr};

        if (parse_result != ParseCode::Ok)
        {
            result = parser.returnCodeFrom(parse_result);
        }
        else
        {
            auto* command = parser.chosenCommand();
            try
            {
                result = command->run(&parser);
            }
            catch (const RemoteHandlerException& e)
            {
                result = cmd::standard_failure_handler_for(command->name(), term->cerr(),
                                                           e.get_status(), "");
            }
        }
    }

    platform::sync_winterm_profiles();
    return result;
}

int client::client_main(int argc, char* argv[], const CommandSet& command_set)
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;

    // No clean-up handler of OpenSSL's own at exit: the client's threads may still use it then.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1)
        return 1;

    const LibsshInitializer libssh;
    return call_guarded(category, 1, run_client, argc, argv, command_set);
}
} // namespace kestrovia
