/*
 * Turns the daemon's argument list into a DaemonConfigBuilder, leaving a setting whose option is
 * absent as the builder had it. Qt's parser splits the arguments; the level and logger values are
 * then checked here, and an unknown one throws, while the address passes through as unchecked
 * text. The overload that takes the application fetches its arguments and delegates to the one
 * that takes a list.
 */
#include "daemon_command_line.h"

#include <kestrovia/logging/standard_logger.h>
#include <kestrovia/platform/platform.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <utility>

namespace kestrovia
{
// The match is case-sensitive and takes no abbreviations: "debug" is found, while "Debug" and ""
// run through the table and throw. A level added to the table also has to be added to the message
// below and to the value hint of the verbosity option, since both spell the names out by hand.
logging::Level parse_verbosity_level(const QString& value)
{
    static const std::pair<const char*, logging::Level> levels[] = {
        {"error", logging::Level::error},
        {"warning", logging::Level::warning},
        {"info", logging::Level::info},
        {"debug", logging::Level::debug},
        {"trace", logging::Level::trace}};
    for (const auto& [name, level] : levels)
        if (value == QLatin1String(name))
            return level;
    throw std::runtime_error{fmt::format(
        "invalid logging verbosity: {}. Valid levels are: error|warning|info|debug|trace.",
        value.toStdString())};
}

DaemonConfigBuilder parse_daemon_arguments(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("kestrovia service daemon"));
    parser.addHelpOption();
    parser.addVersionOption();

    const QCommandLineOption logger_option{QStringLiteral("logger"),
                                           QStringLiteral("specifies which logger to use"),
                                           QStringLiteral("platform|stderr")};
    const QCommandLineOption verbosity_option{
        {QStringLiteral("V"), QStringLiteral("verbosity")},
        QStringLiteral("specifies the logging verbosity level"),
        QStringLiteral("error|warning|info|debug|trace")};
    const QCommandLineOption address_option{
        QStringLiteral("address"),
        QStringLiteral("specifies which address to use for the kestroviad service; a socket can "
                       "be specified using unix:<socket_file>"),
        QStringLiteral("server_name:port")};
    parser.addOption(logger_option);
    parser.addOption(verbosity_option);
    parser.addOption(address_option);
    // Options have to be registered before this call, or the parser would reject them as unknown.
    // For an option given twice the last value counts: "-V info -V trace" yields trace.
    parser.process(arguments);

    DaemonConfigBuilder builder;
    // The level comes first, so that the logger gets it whatever the order of the options.
    if (parser.isSet(verbosity_option))
        builder.verbosity_level = parse_verbosity_level(parser.value(verbosity_option));

    if (parser.isSet(logger_option))
    {
        const auto choice = parser.value(logger_option);
        if (choice == QLatin1String("platform"))
            builder.logger = platform::make_platform_logger(builder.verbosity_level);
        else if (choice == QLatin1String("stderr"))
            builder.logger = std::make_unique<logging::StandardLogger>(builder.verbosity_level);
        else
            throw std::runtime_error{
                fmt::format("invalid logger option '{}'", choice.toStdString())};
    }

    // An empty value leaves the address empty, which DaemonConfigBuilder::build() treats as not
    // given and replaces with the platform's default.
    if (parser.isSet(address_option))
        builder.server_address = parser.value(address_option).toStdString();
    return builder;
}

DaemonConfigBuilder parse_daemon_arguments(const QCoreApplication&)
{
    return parse_daemon_arguments(QCoreApplication::arguments());
}
} // namespace kestrovia
