#include "daemon_command_line.h"
#include "support/exception_message.h"

#include <kestrovia/logging/standard_logger.h>

#include <gtest/gtest.h>

namespace kestrovia
{
namespace
{
using logging::Level;

DaemonConfigBuilder parse(QStringList arguments)
{
    arguments.prepend(QStringLiteral("kestroviad"));
    return parse_daemon_arguments(arguments);
}

TEST(DaemonCommandLine, verbosityReachesTheLoggerInEitherOrder)
{
    for (const auto& arguments : {QStringList{"--verbosity", "debug", "--logger", "stderr"},
                                  QStringList{"--logger", "stderr", "--verbosity", "debug"},
                                  QStringList{"--logger", "stderr", "-V", "debug"}})
    {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const auto builder = parse(arguments);
        EXPECT_EQ(builder.verbosity_level, Level::debug);
        ASSERT_NE(dynamic_cast<logging::StandardLogger*>(builder.logger.get()), nullptr);
        EXPECT_EQ(builder.logger->logging_level, Level::debug);
    }
}

TEST(DaemonCommandLine, withoutOptionsTheBuilderChooses)
{
    const auto builder = parse({});
    EXPECT_EQ(builder.verbosity_level, Level::info);
    EXPECT_EQ(builder.logger, nullptr);
    EXPECT_EQ(builder.server_address, "");
    EXPECT_EQ(builder.days_to_expire, 14);
    EXPECT_EQ(builder.image_refresh_timer, std::chrono::hours{6});
}

TEST(DaemonCommandLine, addressIsTakenAsGiven)
{
    for (const auto* address : {"unix:/run/kestrovia socket", "localhost:25051", "nonsense"})
        EXPECT_EQ(parse({"--address", address}).server_address, address);
}

TEST(DaemonCommandLine, levelsAreMatchedExactly)
{
    const std::pair<const char*, Level> known[] = {{"error", Level::error},
                                                   {"warning", Level::warning},
                                                   {"info", Level::info},
                                                   {"debug", Level::debug},
                                                   {"trace", Level::trace}};
    for (const auto& [name, level] : known)
        EXPECT_EQ(parse_verbosity_level(name), level);

    for (const auto* unknown : {"Info", "INFO", "", "verbose", "2", " info"})
        EXPECT_EQ(test::message_of<std::runtime_error>(
                      [&] {
                          parse({"--verbosity", unknown});
                      }),
                  std::string{"invalid logging verbosity: "} + unknown +
                      ". Valid levels are: error|warning|info|debug|trace.");
}

TEST(DaemonCommandLine, unknownLoggerIsRefused)
{
    for (const auto* unknown : {"Platform", "STDERR", "syslog"})
        EXPECT_EQ(test::message_of<std::runtime_error>(
                      [&] {
                          parse({"--logger", unknown});
                      }),
                  std::string{"invalid logger option '"} + unknown + "'");
}
} // namespace
} // namespace kestrovia
