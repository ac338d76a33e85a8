/*
 * Turns the launch command line into a request, shows the daemon's streamed replies on a spinner,
 * and mounts folders into the new instance. run resets the per-run members, reads the primary name
 * and parses; send_launch_request then dispatches with on_reply, on_success and on_failure as
 * handlers. on_success settles the instance name that the alias, workspace and mount steps depend
 * on. on_failure may send the same request again once the user agrees to bridging. The mount
 * routes are worked through only after the launch itself succeeded.
 */
#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/define_alias.h>
#include <kestrovia/client/cli/cmd/launch.h>
#include <kestrovia/client/cli/common_cli.h>
#include <kestrovia/client/common/prompter.h>
#include <kestrovia/client/common/terminal.h>
#include <kestrovia/client/common/update_notice.h>
#include <kestrovia/network/url_downloader.h>
#include <kestrovia/rpc/status_details.h>
#include <kestrovia/settings/settings.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/memory_size.h>
#include <kestrovia/utils/standard_paths.h>
#include <kestrovia/utils/tolv_utils.h>
#include <kestrovia/utils/validation.h>
#include <kestrovia/utils/validation_exception.h>

#include <QCommandLineOption>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUrl>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;

namespace kestrovia
{
namespace
{
// The target of the home mount in the primary instance. run also compares user routes with it, so
// a --mount to exactly this target replaces the default one.
const auto home_target = std::string{"Home"};
const auto network_troubleshooting_url =
    std::string{"https://kestrovia.invalid/docs/troubleshoot-networking"};

std::string lower(const QString& text)
{
    return text.toLower().toStdString();
}

// on_reply puts a percentage after the label, so "Retrieving image: " becomes "Retrieving image:
// 42%". A type without a label gives an empty string.
std::string progress_text(LaunchProgress::ProgressType type)
{
    switch (type)
    {
    case LaunchProgress::IMAGE:
        return "Retrieving image: ";
    case LaunchProgress::EXTRACT:
        return "Extracting image: ";
    case LaunchProgress::VERIFY:
        return "Verifying image";
    case LaunchProgress::WAITING:
        return "Preparing image: ";
    default:
        return {};
    }
}

// The first-boot data as the YAML emitter writes it again.
std::string emitted_yaml(const YAML::Node& node)
{
    YAML::Emitter emitter;
    // What is sent is the parsed document and not the user's own bytes: comments and layout are
    // not part of the node.
    emitter << node;
    // The emitter owns this buffer. The return type copies it into a string before the emitter is
    // destroyed.
    return emitter.c_str();
}

// Takes "-" as the whole of the terminal's input, an http or https prefix as a download, and
// anything else as a local path. YAML errors are left to the caller, which words them for the
// user.
YAML::Node load_bootquill(const std::string& source, Terminal* term)
{
    if (source == "-")
        return YAML::Load(term->read_all_input());

    if (source.starts_with("http://") || source.starts_with("https://"))
    {
        URLDownloader downloader{std::chrono::milliseconds{60000}};
        return YAML::Load(downloader.download(QUrl{QString::fromStdString(source)}).toStdString());
    }

    // A missing file is a status, not an error: it is refused below as a bad file.
    const auto status = fs::status(source);
    // A fifo is let through so that a pipe named as a path, as from shell process substitution,
    // can be read. A directory or a device is refused with the same exception type that LoadFile
    // uses for a file it cannot open.
    if (!fs::is_regular_file(status) && !fs::is_fifo(status))
        throw YAML::BadFile{source};
    return YAML::LoadFile(source);
}

// The user's home folder where the package system puts it, else the platform's.
QString user_home_folder()
{
    if (utils::in_own_tolv())
        return QString::fromUtf8(utils::tolv_real_home_dir());
    return StandardPaths::instance().writable_location(QStandardPaths::HomeLocation);
}

// A workspace the daemon names becomes a folder below ~/kestrovia: only a plain folder name may
// say which, so that the daemon cannot make the client share any other host folder.
bool plain_folder_name(const std::string& name)
{
    // "notes" passes. ".." would lead back to the home folder itself, and "a/b" or "a\b" holds a
    // separator; both kinds of slash are refused without asking which platform this is.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string::npos;
}

ReturnCode return_code_of(const ReturnCodeVariant& result)
{
    // A variant that holds a remote exit status has no ReturnCode to hand on, so it counts as a
    // failure whatever its number.
    if (const auto* code = std::get_if<ReturnCode>(&result))
        return *code;
    return ReturnCode::CommandFail;
}
} // namespace

// Reads "name=eth0,mode=manual" as the id "eth0" with manual mode, and a lone "eth0" as the id
// alone. "eth0,mode=manual" is refused, since a bare name may not stand beside other fields. A
// field given twice keeps its last value, and errors are thrown as ValidationException.
LaunchRequest::NetworkOptions cmd::parse_network_spec(const std::string& spec)
{
    LaunchRequest::NetworkOptions options;
    // Empty pieces vanish, so a trailing comma does no harm. An empty specification yields no
    // pieces and is caught by the id check at the end.
    const auto pieces = QString::fromStdString(spec).split(',', Qt::SkipEmptyParts);

    for (const auto& piece : pieces)
    {
        const auto parts = piece.split('=', Qt::SkipEmptyParts);
        if (parts.size() == 2)
        {
            // Only the key is folded to lower case: "NAME=Eth0" sets the id "Eth0". The mode value
            // is folded separately below, while a MAC address is checked and stored as typed.
            const auto key = lower(parts[0]);
            const auto value = parts[1].toStdString();
            if (key == "name")
            {
                options.set_id(value);
            }
            else if (key == "mode")
            {
                const auto mode = lower(parts[1]);
                if (mode == "auto")
                    options.set_mode(LaunchRequest::NetworkOptions::AUTO);
                else if (mode == "manual")
                    options.set_mode(LaunchRequest::NetworkOptions::MANUAL);
                else
                    throw ValidationException{
                        fmt::format("Bad network mode '{}', need 'auto' or 'manual'", mode)};
            }
            else if (key == "mac")
            {
                if (!utils::valid_mac_address(value))
                    throw ValidationException{fmt::format("Invalid MAC address: {}", value)};
                options.set_mac_address(value);
            }
            else
            {
                throw ValidationException{fmt::format("Bad network field: {}", key)};
            }
        }
        // A bare name is a shortcut only when it is the whole specification.
        else if (parts.size() == 1 && pieces.size() == 1)
        {
            options.set_id(parts[0].toStdString());
        }
        else
        {
            throw ValidationException{
                fmt::format("Bad network field definition: {}", piece.toStdString())};
        }
    }

    if (options.id().empty())
        throw ValidationException{"Bad network definition, need at least a 'name' field"};
    return options;
}

cmd::Launch::Launch(Rpc::StubInterface& stub, Terminal* term, const AliasDict& aliases)
    : Command{stub, term}, aliases{aliases}
{
}

std::string cmd::Launch::name() const
{
    return "launch";
}

QString cmd::Launch::short_help() const
{
    return QStringLiteral("Create and start a cloud instance");
}

QString cmd::Launch::description() const
{
    return QStringLiteral("Create and start a new instance.");
}

ReturnCodeVariant cmd::Launch::run(ArgParser* parser)
{
    // A command may run more than once in one process (start runs launch): each run is afresh.
    request.Clear();
    mount_routes.clear();
    instance_name.clear();

    // Before parsing: the help text of --name shows it.
    primary_name = Settings::instance().get(QStringLiteral("client.primary-name")).toStdString();

    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    // on_success runs inside this call and sets instance_name, so the comparison with the primary
    // name must come after it.
    auto result = send_launch_request(parser);
    if (result != ReturnCode::Ok)
        return result;

    // An empty primary name means that there is no primary instance, and then no launch gets a
    // home mount. With the primary name "primary", launching an instance of that name does, even
    // without a --mount option.
    const bool mount_home = !primary_name.empty() && instance_name == primary_name;
    if (!mount_home && mount_routes.empty())
        return result;

    // Asked only when there is something to mount. A disabled feature leaves the launch a success,
    // because the instance already exists.
    if (!Settings::instance().get_as<bool>(QStringLiteral("local.privileged-mounts")))
    {
        cout << "Skipping mount due to disabled mounts feature\n";
        return result;
    }

    // With "--mount /srv/data:Home" the user has already filled that target, so no second route to
    // it is added. Otherwise the home folder goes last, after the routes from the command line.
    if (mount_home && std::none_of(mount_routes.begin(), mount_routes.end(),
                                   [](const auto& route) { return route.second == home_target; }))
    {
        QString home;
        try
        {
            // The package's idea of the home folder is tried first; the platform's location is
            // used only if that lookup throws.
            home = QString::fromUtf8(utils::tolv_real_home_dir());
        }
        catch (const TolvEnvironmentException&)
        {
            home = QDir::toNativeSeparators(
                StandardPaths::instance().writable_location(QStandardPaths::HomeLocation));
        }
        mount_routes.emplace_back(home.toStdString(), home_target);
    }

    // Every mount is tried; the first failure is the result.
    for (const auto& [source, target] : mount_routes)
    {
        const auto mounted = mount_into_instance(parser, source, target);
        if (result == ReturnCode::Ok)
            result = mounted;
    }
    return result;
}

ParseCode cmd::Launch::parse_args(ArgParser* parser)
{
    parser->addPositionalArgument(
        QStringLiteral("image"),
        QString::fromUtf8(
            "Optional image to launch. If omitted, then the latest Orlena LTS will be used.\n"
            "<remote> can be either ‘release’ or ‘daily‘. If <remote> is omitted, ‘release’ "
            "will be used.\n<image> can be a partial image hash or an Orlena release version, "
            "codename or alias.\n<url> is a custom image URL that is in http://, https://, or "
            "file:// format.\n"),
        QStringLiteral("[[<remote:>]<image> | <url>]"));

    const auto valid_names = QStringLiteral(
        "Valid names must consist of letters, numbers, or hyphens, must start with a letter, and "
        "must end with an alphanumeric character.");
    // The three-argument form of arg fills all places in one pass, so a "%2" or "%3" inside the
    // configured name is not taken for a placeholder.
    const auto name_help =
        primary_name.empty()
            ? QStringLiteral("Name for the instance.\n%1").arg(valid_names)
            : QStringLiteral("Name for the instance. If it is '%1' (the configured primary "
                             "instance name), the user's home directory is mounted inside the "
                             "newly launched instance, in '%2'.\n%3")
                  .arg(QString::fromStdString(primary_name), QString::fromStdString(home_target),
                       valid_names);

    const QCommandLineOption cpus{
        {QStringLiteral("c"), QStringLiteral("cpus")},
        QStringLiteral("Number of CPUs to allocate.\nMinimum: %1, default: %2.").arg("1", "1"),
        QStringLiteral("cpus"),
        QStringLiteral("1")};
    const QCommandLineOption disk{
        {QStringLiteral("d"), QStringLiteral("disk")},
        QStringLiteral("Disk space to allocate. Positive integers, in bytes, or decimals, with K, "
                       "M, G suffix.\nMinimum: %1, default: %2.")
            .arg("1G", "5G"),
        QStringLiteral("disk"),
        QStringLiteral("5G")};
    const QCommandLineOption memory{
        {QStringLiteral("m"), QStringLiteral("memory")},
        QStringLiteral("Amount of memory to allocate. Positive integers, in bytes, or decimals, "
                       "with K, M, G suffix.\nMinimum: %1, default: %2.")
            .arg("512M", "1G"),
        QStringLiteral("memory"),
        QStringLiteral("1G")};
    const QCommandLineOption name_option{
        {QStringLiteral("n"), QStringLiteral("name")}, name_help, QStringLiteral("name")};
    const QCommandLineOption bootquill{
        QStringLiteral("bootquill"),
        QStringLiteral("Path or URL to a user-data bootquill configuration, or '-' for stdin."),
        QStringLiteral("file> | <url")};
    const QCommandLineOption network{
        QStringLiteral("network"),
        QStringLiteral(
            "Add a network interface to the instance, where <spec> is in the "
            "\"key=value,key=value\" format, with the following keys available:\n  name: the "
            "network to connect to (required), use the networks command for a list of possible "
            "values, or use 'bridged' to use the interface configured via `kestrovia set "
            "local.bridged-network`.\n  mode: auto|manual (default: auto)\n  mac: hardware "
            "address (default: random).\nYou can also use a shortcut of \"<name>\" to mean "
            "\"name=<name>\"."),
        QStringLiteral("spec")};
    const QCommandLineOption bridged{QStringLiteral("bridged"),
                                     QStringLiteral("Adds one `--network bridged` network.")};
    const QCommandLineOption zone{QStringLiteral("zone"),
                                  QStringLiteral("The zone in which to launch the instance."),
                                  QStringLiteral("zone")};
    const QCommandLineOption mount{
        QStringLiteral("mount"),
        QStringLiteral("Mount a local directory inside the instance. If <target> is omitted, the "
                       "mount point will be under %1/<source-dir>, where <source-dir> is the name "
                       "of the <source> directory.")
            .arg(QStringLiteral("/home/orlena")),
        QStringLiteral("source>:<target")};

    // All options have to be known before commandParse. The objects are local to this method, so
    // send_launch_request later asks for "zone" by its name.
    parser->addOptions({cpus, disk, memory, name_option, bootquill, network, bridged, zone, mount});
    add_timeout(parser);

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    const auto positional = parser->positionalArguments();
    if (positional.size() > 1)
    {
        cerr << "Too many arguments supplied\n";
        return ParseCode::CommandLineError;
    }

    if (positional.size() == 1)
    {
        const auto image = positional.first().toStdString();
        if (image.starts_with("file://"))
        {
            // Relative to the working directory, links left as they are.
            request.set_image("file://" + fs::absolute(image.substr(7)).string());
        }
        else if (image.starts_with("http://") || image.starts_with("https://"))
        {
            request.set_image(image);
        }
        else
        {
            const auto colons = std::count(image.begin(), image.end(), ':');
            if (colons > 1)
            {
                cerr << "Invalid remote and source image name supplied\n";
                return ParseCode::CommandLineError;
            }
            // "daily:abc" gives the remote "daily" and the image "abc". Without a colon the remote
            // name stays unset and the whole text is the image.
            if (colons == 1)
            {
                const auto colon = image.find(':');
                request.set_remote_name(image.substr(0, colon));
                request.set_image(image.substr(colon + 1));
            }
            else
            {
                request.set_image(image);
            }
        }
    }

    // Left unset when the option is missing, which is how on_success knows to take the name from
    // the reply.
    if (parser->isSet(name_option))
        request.set_instance_name(parser->value(name_option).toStdString());

    // isSet is true only for an option the user typed, while value would also return the default.
    // The same holds for memory and disk, so an untouched option leaves its request field unset
    // instead of sending the default shown in the help.
    if (parser->isSet(cpus))
    {
        bool ok = false;
        const auto count = parser->value(cpus).toInt(&ok, 10);
        // ok is false for "2x", an empty value or a number too large for an int. "0" and "-1" do
        // convert, and are stopped by the second test.
        if (!ok || count < 1)
        {
            cerr << fmt::format("Error: invalid CPU count '{}', need a positive integer value.\n",
                                parser->value(cpus).toStdString());
            return ParseCode::CommandLineError;
        }
        request.set_num_cores(count);
    }

    // The sizes are checked here and sent as typed; a bad one ends the command by its exception.
    if (parser->isSet(memory))
    {
        const auto value = parser->value(memory).toStdString();
        MemorySize{value};
        request.set_mem_size(value);
    }
    if (parser->isSet(disk))
    {
        const auto value = parser->value(disk).toStdString();
        MemorySize{value};
        request.set_disk_space(value);
    }

    if (parser->isSet(mount))
    {
        static const QRegularExpression drive_letter{QStringLiteral("^[A-Za-z]:[\\\\/].*")};
        for (const auto& value : parser->values(mount))
        {
            // The colon after a drive letter belongs to the path, so the split is made at the
            // second one. "C:\data:/x" has colons at 1 and 7 and gives "C:\data" and "/x";
            // "/srv/data:work" is split at its first, index 9. The loop stops early when a search
            // finds nothing.
            const auto colon_count = drive_letter.match(value).hasMatch() ? 2 : 1;
            auto colon = -1;
            for (auto i = 0; i < colon_count && (i == 0 || colon >= 0); ++i)
                colon = value.indexOf(':', colon + 1);

            // Without a separating colon the whole value is the source and the target is empty.
            // "C:\data" ends up here too, because the search for its second colon gives -1.
            const auto source = colon < 0 ? value : value.left(colon);
            const auto target = colon < 0 ? QString{} : value.mid(colon + 1);

            const QFileInfo info{source};
            const auto& file_ops = FileOps::instance();
            // The tests run from the most basic to the most specific, and the first that fails is
            // reported. Each text begins with the quotation mark that closes the path in the
            // message below.
            const char* problem = !file_ops.exists(info)        ? "\" does not exist\n"
                                  : !file_ops.is_dir(info)      ? "\" is not a directory\n"
                                  : !file_ops.is_readable(info) ? "\" is not readable\n"
                                                                : nullptr;
            if (problem)
            {
                cerr << "Mount source path \"" << source.toStdString() << problem;
                return ParseCode::CommandLineError;
            }
            // Routes are only collected here. run does the mounting, because the instance and its
            // final name do not exist yet.
            mount_routes.emplace_back(source.toStdString(), target.toStdString());
        }
    }

    if (parser->isSet(bootquill))
    {
        // BadFile is derived from YAML::Exception, so its handler must stay first or the advice
        // about reading the file would never be printed.
        try
        {
            request.set_bootquill_user_data(
                emitted_yaml(load_bootquill(parser->value(bootquill).toStdString(), term)));
        }
        catch (const YAML::BadFile& e)
        {
            cerr << fmt::format("Could not load bootquill configuration: {}\nPlease ensure that "
                                "Kestrovia can read it.\n",
                                e.what());
            return ParseCode::CommandLineError;
        }
        catch (const YAML::Exception& e)
        {
            cerr << fmt::format("Could not load bootquill configuration: {}\n", e.what());
            return ParseCode::CommandLineError;
        }
    }

    try
    {
        // --bridged comes before the --network values whatever the order on the command line, so
        // "--network eth1 --bridged" sends "bridged" and then "eth1".
        if (parser->isSet(bridged))
            *request.add_network_options() = parse_network_spec("bridged");
        for (const auto& value : parser->values(network))
            *request.add_network_options() = parse_network_spec(value.toStdString());
    }
    catch (const ValidationException& e)
    {
        cerr << "error: " << e.what() << "\n";
        return ParseCode::CommandLineError;
    }

    // These are filled in last, after the checks above have passed. send_launch_request reads the
    // timeout back from the request.
    request.set_timeout(parse_timeout(parser));
    request.set_time_zone(QTimeZone::systemTimeZoneId().toStdString());
    request.set_verbosity_level(parser->verbosityLevel());
    return ParseCode::Ok;
}

ReturnCode cmd::Launch::send_launch_request(ArgParser* parser)
{
    // Made once and kept for a second attempt. The timer below receives a plain pointer to this
    // spinner, so it must not be replaced while that timer exists.
    if (!spinner)
        spinner = std::make_unique<AnimatedSpinner>(cout, term->output_is_live());

    if (parser->isSet(QStringLiteral("zone")))
    {
        // Trimming comes first, so a zone of blanks only is refused as empty. The zone enters the
        // request only after normalize_zone_name has answered Ok; any other code ends the attempt
        // before the daemon is asked to launch.
        auto zone = parser->value(QStringLiteral("zone")).trimmed().toStdString();
        if (zone.empty())
        {
            cerr << "Error: Empty zone specified with --zone option\n";
            return ReturnCode::CommandLineError;
        }
        if (const auto code = normalize_zone_name(stub, zone, cerr); code != ReturnCode::Ok)
            return code;
        request.set_zone(zone);
    }

    // A timer already there was paused by a reply handler, as when on_failure asks about bridging
    // and then calls this method again. It is resumed so that the attempts share one timer. A
    // timeout of zero or less makes none.
    if (timer)
    {
        timer->resume();
    }
    else if (request.timeout() > 0)
    {
        timer = make_timer(request.timeout(), spinner.get(), cerr,
                           "Timed out waiting for instance launch.");
        timer->start();
    }

    // The handlers capture the parser pointer because both the mounts of workspaces and a second
    // attempt need it. The result of such an attempt comes back through on_failure as the result
    // of this dispatch.
    return return_code_of(dispatch(
        &Rpc::StubInterface::launch, request,
        [this, parser](const LaunchReply& reply) { return on_success(parser, reply); },
        [this, parser](const grpc::Status& status, const LaunchReply& reply)
        { return on_failure(parser, status, reply); },
        [this](const LaunchReply& reply) { on_reply(reply); }));
}

void cmd::Launch::on_reply(const LaunchReply& reply)
{
    // Log lines go through the spinner to the error stream, apart from the status text, so a reply
    // can carry both.
    if (!reply.log_line().empty())
        spinner->print(cerr, reply.log_line());

    // At most one status text is taken from a reply: launch progress first, then the create
    // message, then the general reply message.
    if (reply.has_launch_progress())
    {
        const auto& progress = reply.launch_progress();
        const auto text = progress_text(progress.type());
        // The percentage arrives as text, and "-1" stands for none: the spinner is restarted with
        // the label alone. Otherwise "42" during image retrieval shows as "Retrieving image: 42%".
        if (progress.percent_complete() == "-1")
        {
            spinner->stop();
            spinner->start(text);
        }
        else
        {
            spinner->show_progress(fmt::format("{}{}%", text, progress.percent_complete()));
        }
    }
    else if (reply.create_oneof_case() == LaunchReply::kCreateMessage)
    {
        spinner->stop();
        spinner->start(reply.create_message());
    }
    else if (!reply.reply_message().empty())
    {
        spinner->stop();
        spinner->start(reply.reply_message());
    }
}

ReturnCode cmd::Launch::on_success(ArgParser* parser, const LaunchReply& reply)
{
    // The spinner stops before ordinary output is written. The timer is paused because the launch
    // is over, and the aliases and mounts that follow are not part of what it times.
    spinner->stop();
    if (timer)
        timer->pause();

    // This must come before the two calls below: the alias step is given this name, and the mount
    // step builds its target from it. A name the user asked for wins over the one in the reply.
    instance_name =
        request.instance_name().empty() ? reply.vm_instance_name() : request.instance_name();

    create_aliases(reply);
    create_workspaces(parser, reply);

    // The name the instance has, whichever side chose it.
    cout << "Launched: " << instance_name;
    if (!reply.zone().empty())
        cout << " in " << reply.zone();
    cout << "\n";

    if (term->is_live() && update_available(reply.update_info()))
        cout << update_notice(reply.update_info());
    return ReturnCode::Ok;
}

void cmd::Launch::create_aliases(const LaunchReply& reply)
{
    // A failed alias does not undo or fail the launch. The names are gathered so that one warning
    // covers them, for example "unable to create aliases a, b".
    std::vector<std::string> failed;
    for (const auto& alias : reply.aliases_to_be_created())
    {
        const AliasDefinition definition{alias.instance(), alias.command(),
                                         alias.working_directory()};
        if (define_alias(aliases, alias.name(), definition, cout, cerr, instance_name) !=
            ReturnCode::Ok)
            failed.push_back(alias.name());
    }

    if (!failed.empty())
        cerr << fmt::format("Warning: unable to create {} {}.\n",
                            failed.size() == 1 ? "alias" : "aliases", fmt::join(failed, ", "));
}

void cmd::Launch::create_workspaces(ArgParser* parser, const LaunchReply& reply)
{
    for (const auto& workspace : reply.workspaces_to_be_created())
    {
        const auto folder =
            (user_home_folder() + QStringLiteral("/kestrovia/") + QString::fromStdString(workspace))
                .toStdString();
        // Refused before the file system is touched, and only this workspace is skipped; the loop
        // goes on with the next.
        if (!plain_folder_name(workspace))
        {
            cerr << fmt::format("Refusing workspace '{}': not a plain folder name. Not mounting.\n",
                                workspace);
            continue;
        }

        const auto& file_ops = FileOps::instance();
        std::error_code error;
        // An existing folder is reported but still mounted, so a workspace can be used again by a
        // later instance. Only a folder that is missing and cannot be created is left out.
        if (file_ops.exists(folder, error))
        {
            cerr << fmt::format("Folder \"{}\" already exists.\n", folder);
        }
        else if (!file_ops.create_directories(folder, error) || error)
        {
            cerr << fmt::format("Error creating folder {}. Not mounting.\n", folder);
            continue;
        }

        // The workspace name serves twice, as the folder below kestrovia in the user's home and as
        // the mount target. "notes" in the instance "dev" is mounted at "dev:notes". A failure is
        // only reported, and on_success still returns Ok.
        if (mount_into_instance(parser, folder, workspace) != ReturnCode::Ok)
            cerr << fmt::format("Error mounting folder {}.\n", folder);
    }
}

ReturnCode cmd::Launch::on_failure(ArgParser* parser, const grpc::Status& status,
                                   const LaunchReply& reply)
{
    spinner->stop();
    // The timer stands still while the user thinks about the bridging question.
    if (timer)
        timer->pause();

    std::string explanation;
    // Without launch details in the status the explanation stays empty, and the standard handler
    // is left with the status alone.
    if (const auto error = parse_status_details<LaunchError>(status))
    {
        // Each known code overwrites the explanation, so with several codes the last known one is
        // shown. The values quoted are the ones this client sent, read back from the request.
        for (const auto code : error->error_codes())
        {
            switch (code)
            {
            case LaunchError::INVALID_MEM_SIZE:
                explanation =
                    fmt::format("Invalid memory size value supplied: {}.", request.mem_size());
                break;
            case LaunchError::INVALID_DISK_SIZE:
                explanation =
                    fmt::format("Invalid disk size value supplied: {}.", request.disk_space());
                break;
            case LaunchError::INVALID_HOSTNAME:
                explanation =
                    fmt::format("Invalid instance name supplied: {}", request.instance_name());
                break;
            case LaunchError::INVALID_NETWORK:
                // The user is asked only if the reply lists networks that need bridging. Consent
                // is stored in the request and the launch is sent again at once, without looking
                // at the remaining codes. A refusal falls through to the explanation below.
                if (!reply.nets_need_bridging().empty() && confirm_bridging(reply))
                {
                    request.set_permission_to_bridge(true);
                    return send_launch_request(parser);
                }
                explanation =
                    "Invalid network options. To troubleshoot, see " + network_troubleshooting_url;
                break;
            case LaunchError::ZONE_UNAVAILABLE:
                explanation = fmt::format("Unavailable zone name supplied: {}", request.zone());
                break;
            default:
                break;
            }
        }
    }

    return standard_failure_handler_for(name(), cerr, status, explanation);
}

bool cmd::Launch::confirm_bridging(const LaunchReply& reply)
{
    const std::vector<std::string> networks{reply.nets_need_bridging().begin(),
                                            reply.nets_need_bridging().end()};
    return prompt_for_bridging(term, networks);
}

// Runs the client's own mount command instead of calling the daemon here, so a mount made by
// launch takes the same path as one typed by the user. instance_name must already be set. The
// mount's code is returned, and each caller decides whether it affects the launch.
ReturnCode cmd::Launch::mount_into_instance(ArgParser* parser, const std::string& source,
                                            const std::string& target)
{
    // For the instance "primary" and the home mount this gives "primary:Home".
    const auto full_target = fmt::format("{}:{}", instance_name, target);
    const auto code = return_code_of(
        run_cmd({QStringLiteral("kestrovia"), QStringLiteral("mount"),
                 QString::fromStdString(source), QString::fromStdString(full_target)},
                parser, cout, cerr));
    if (code == ReturnCode::Ok)
        cout << fmt::format("Mounted '{}' into '{}'\n", source, full_target);
    return code;
}
} // namespace kestrovia
