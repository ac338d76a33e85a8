/*
 * Turns a source directory, one or more targets and optional id maps into a mount request, then
 * sends it while a spinner runs. parse_args checks the argument count, the source, the id maps and
 * the mount type in that order, and the first problem ends it with a message and CommandLineError.
 * The helpers parse_id and parse_mount_type throw on bad text; their callers catch that and turn
 * it into the message. run dispatches only after parsing returned Ok.
 */
#include "instance_commands.h"

#include <kestrovia/client/cli/client_platform.h>
#include <kestrovia/client/cli/cmd/mount.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/mount_targets.h>
#include <kestrovia/utils/validation_exception.h>

#include <QCommandLineOption>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace mpl = kestrovia::logging;

namespace kestrovia
{
namespace
{
constexpr auto category = "mount cmd";

// A base-10 number that fits a signed 32-bit integer.
std::int32_t parse_id(const QString& text)
{
    // The pointers given to from_chars point into this string, so it has to outlive the parse. It
    // also supplies the text of the error.
    const auto bytes = text.toStdString();
    std::int64_t value = 0;
    const auto* const end = bytes.data() + bytes.size();
    const auto [rest, error] = std::from_chars(bytes.data(), end, value);
    // rest must reach the end, so `12x` is refused although 12 was read. Reading into 64 bits lets
    // the range test catch 2147483648, one above the 32-bit maximum; a number too long even for 64
    // bits is reported through error.
    if (bytes.empty() || error != std::errc{} || rest != end ||
        value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        throw std::runtime_error{bytes + " is an invalid id"};
    return static_cast<std::int32_t>(value);
}

// The match is exact and case-sensitive, so `Classic` throws. When the option is left out,
// parse_args passes its default, `classic`, so that case needs no handling here.
MountRequest::MountType parse_mount_type(const QString& text)
{
    if (text == QStringLiteral("classic"))
        return MountRequest::CLASSIC;
    if (text == QStringLiteral("native"))
        return MountRequest::NATIVE;
    throw ValidationException{fmt::format("Bad mount type '{}' specified, please use '{}' or '{}'",
                                          text.toStdString(), "classic", "native")};
}

// Appends the maps of the option, or the one default map of the account the client runs as.
// False (with the message written) when a value is refused.
bool add_id_maps(ArgParser* parser, const QString& option, const char* kind, int host_default,
                 const char* default_message, google::protobuf::RepeatedPtrField<IdMap>& maps,
                 std::ostream& cerr)
{
    // A missing option is not a failure: one entry is still added. With a host_default of 1000 the
    // list gains host 1000 mapped to instance -1.
    if (!parser->isSet(option))
    {
        mpl::LocatedCategory{category}.log_debug("{}", default_message);
        auto* map = maps.Add();
        map->set_host_id(host_default);
        map->set_instance_id(-1);
        return true;
    }

    // Checking the shape first guarantees that the split below gives exactly two parts, so ids[0]
    // and ids[1] exist. Only digits get through, so parse_id never sees a sign from here. Being
    // static, the pattern is built once and shared by later calls.
    static const QRegularExpression form{QStringLiteral("^([0-9]+[:][0-9]+)$")};
    for (const auto& value : parser->values(option))
    {
        if (!form.match(value).hasMatch())
        {
            cerr << "Invalid " << kind << " map given: " << value.toStdString() << "\n";
            return false;
        }
        const auto ids = value.split(':');
        try
        {
            // Both halves are parsed before an entry is added, so a bad one leaves no half-filled
            // map behind. `1000:99999999999` fits the pattern but is refused here, because the
            // second number is out of range for parse_id.
            const auto host = parse_id(ids[0]);
            const auto instance = parse_id(ids[1]);
            auto* map = maps.Add();
            map->set_host_id(host);
            map->set_instance_id(instance);
        }
        catch (const std::runtime_error& e)
        {
            cerr << e.what() << "\n";
            return false;
        }
    }
    return true;
}
} // namespace

std::string cmd::Mount::name() const
{
    return "mount";
}

QString cmd::Mount::short_help() const
{
    return QStringLiteral("Mount a local directory in the instance");
}

QString cmd::Mount::description() const
{
    return QStringLiteral("Mount a local directory inside the instance. If the instance is\nnot "
                          "currently running, the directory will be mounted\nautomatically on "
                          "next boot.");
}

ParseCode cmd::Mount::parse_args(ArgParser* parser)
{
    // Targets and id maps are appended to this member, so without the reset a second parse on the
    // same object would add to the entries of the first.
    request.Clear();
    parser->addPositionalArgument(QStringLiteral("source"),
                                  QStringLiteral("Path of the local directory to mount"),
                                  QStringLiteral("<source>"));
    parser->addPositionalArgument(
        QStringLiteral("target"),
        QStringLiteral("Target mount points, in <name>[:<path>] format, where <name> is an "
                       "instance name, and optional <path> is the mount point. If omitted, the "
                       "mount point will be under %1/<source-dir>, where <source-dir> is the "
                       "name of the <source> directory.")
            .arg(QString::fromLatin1(utils::instance_home)),
        QStringLiteral("<target> [<target> ...]"));

    // The %1 is filled in twice below, with "group" and with "user", so both options share one
    // help text.
    const auto map_help = QStringLiteral(
        "A mapping of %1 IDs for use in the mount. File and folder ownership will be mapped from "
        "<host> to <instance> inside the instance. Can be used multiple times. Mappings can only "
        "be specified as a one-to-one relationship.");
    // Qt puts angle brackets around the value name when it prints help, so this text with its
    // inner brackets shows up as <host>:<instance>.
    const QCommandLineOption gid_map{{QStringLiteral("g"), QStringLiteral("gid-map")},
                                     map_help.arg(QStringLiteral("group")),
                                     QStringLiteral("host>:<instance")};
    const QCommandLineOption uid_map{{QStringLiteral("u"), QStringLiteral("uid-map")},
                                     map_help.arg(QStringLiteral("user")),
                                     QStringLiteral("host>:<instance")};
    const QCommandLineOption type{
        {QStringLiteral("t"), QStringLiteral("type")},
        QStringLiteral("Specify the type of mount to use.\nClassic mounts use technology built "
                       "into Kestrovia.\nNative mounts use hypervisor and/or platform specific "
                       "mounts.\nValid types are: 'classic' (default) and 'native'"),
        QStringLiteral("type"),
        QStringLiteral("classic")};
    parser->addOptions({gid_map, uid_map, type});

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    const auto arguments = parser->positionalArguments();
    // Two is the minimum: the source and at least one target.
    if (arguments.size() < 2)
    {
        cerr << "Not enough arguments given\n";
        return ParseCode::CommandLineError;
    }

    const auto& source = arguments[0];
    const QFileInfo source_info{source};
    // The order matters: a missing path also fails isDir and isReadable, so existence has to be
    // tested first to get the right message. Each text begins with the quote that closes the one
    // opened in the output below.
    const char* problem = !source_info.exists()       ? "\" does not exist\n"
                          : !source_info.isDir()      ? "\" is not a directory\n"
                          : !source_info.isReadable() ? "\" is not readable\n"
                                                      : nullptr;
    if (problem)
    {
        cerr << "Source path \"" << source.toStdString() << problem;
        return ParseCode::CommandLineError;
    }
    // A relative source is resolved here, against the working directory of the client, so the
    // request does not depend on where its receiver runs.
    request.set_source_path(QDir{source}.absolutePath().toStdString());

    for (const auto& argument : arguments.mid(1))
    {
        // The first part is the instance name and the rest is joined again, so a path may contain
        // colons: `primary:/data:old` gives `primary` and `/data:old`. With `primary` alone the
        // joined path is empty.
        auto sections = argument.split(':', Qt::SkipEmptyParts);
        auto* target = request.add_target_paths();
        if (sections.isEmpty())
            continue;
        target->set_instance_name(sections.takeFirst().toStdString());
        target->set_target_path(sections.join(':').toStdString());
    }

    auto& maps = *request.mutable_mount_maps();
    // The || stops at the first refused option, so a bad UID map is reported and the GID maps are
    // not looked at. Entries added before the failure stay in request, but run does not send it
    // after an error.
    if (!add_id_maps(parser, QStringLiteral("uid-map"), "UID", cli::platform::host_user_id(),
                     "adding default uid mapping", *maps.mutable_uid_mappings(), cerr) ||
        !add_id_maps(parser, QStringLiteral("gid-map"), "GID", cli::platform::host_group_id(),
                     "adding default gid mapping", *maps.mutable_gid_mappings(), cerr))
        return ParseCode::CommandLineError;

    try
    {
        request.set_mount_type(parse_mount_type(parser->value(type)));
    }
    catch (const ValidationException& e)
    {
        cerr << "error: " << e.what() << "\n";
        return ParseCode::CommandLineError;
    }
    return ParseCode::Ok;
}

ReturnCodeVariant cmd::Mount::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    // Both handlers and the progress handler use this object by reference, so it has to stay alive
    // until dispatch has returned.
    AnimatedSpinner spinner{cout, term->output_is_live()};
    request.set_verbosity_level(parser->verbosityLevel());
    return dispatch(
        &Rpc::StubInterface::mount, request,
        [&spinner](const MountReply&)
        {
            spinner.stop();
            return ReturnCode::Ok;
        },
        [this, &spinner](const grpc::Status& status)
        {
            // Stopped before the error is written, so that the animation does not mix with the
            // message.
            spinner.stop();
            return standard_failure_handler_for(name(), cerr, status);
        },
        progress_reply_handler<MountRequest, MountReply>(spinner, cerr, term));
}
} // namespace kestrovia
