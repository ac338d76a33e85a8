#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/cmd/transfer.h>
#include <kestrovia/client/common/terminal.h>
#include <kestrovia/ssh/sftp_utils.h>
#include <kestrovia/ssh/transfer_interruption.h>
#include <kestrovia/utils/file_ops.h>

#include <QCommandLineOption>
#include <QRegularExpression>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <system_error>

namespace fs = std::filesystem;

namespace kestrovia::cmd
{
namespace
{
const QString standard_stream = QStringLiteral("-");

template <typename... Visitors>
struct Overloaded : Visitors...
{
    using Visitors::operator()...;
};
template <typename... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

std::runtime_error not_a_directory(const fs::path& target)
{
    return std::runtime_error{fmt::format("Target {:?} is not a directory", target.string())};
}

// The terminal's input as a copy reads it: a read of the process's standard input that fails
// ends the copy with the system's reason, where the stream itself would show only an end of the
// data, which a copy would take for the whole of it.
class CheckedInput : public std::streambuf
{
public:
    explicit CheckedInput(std::istream& input)
        : inner{*input.rdbuf()}, standard_input{&input == &std::cin}
    {
    }

protected:
    int_type underflow() override
    {
        const auto count = inner.sgetn(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (count <= 0)
        {
            if (standard_input && std::ferror(stdin))
                throw std::runtime_error{
                    fmt::format("cannot read the standard input: {}", std::strerror(errno))};
            return traits_type::eof();
        }
        setg(buffer.data(), buffer.data(), buffer.data() + count);
        return traits_type::to_int_type(buffer[0]);
    }

private:
    std::streambuf& inner;
    const bool standard_input;
    std::array<char, 64 * 1024> buffer{};
};

void upload_input(SFTPClient& client, std::istream& input, const fs::path& target, bool make_parent)
{
    CheckedInput checked{input};
    std::istream checked_input{&checked};
    checked_input.exceptions(std::ios::badbit);
    client.upload_stream(checked_input, target, make_parent);
}
} // namespace

std::string Transfer::name() const
{
    return "transfer";
}

std::vector<std::string> Transfer::aliases() const
{
    return {name(), "copy-files"};
}

QString Transfer::short_help() const
{
    return QStringLiteral("Transfer files between the host and instances");
}

QString Transfer::description() const
{
    return QStringLiteral("Copy files and directories between the host and instances.");
}

ParseCode Transfer::parse_args(ArgParser* parser)
{
    parser->addPositionalArgument(
        QStringLiteral("source"),
        QStringLiteral("One or more paths to transfer, prefixed with <name:> for paths inside the "
                       "instance, or '-' for stdin"),
        QStringLiteral("<source> [<source> ...]"));
    parser->addPositionalArgument(
        QStringLiteral("destination"),
        QStringLiteral("The destination path, prefixed with <name:> for a path inside the "
                       "instance, or '-' for stdout"),
        QStringLiteral("<destination>"));
    const QCommandLineOption recursive{{QStringLiteral("r"), QStringLiteral("recursive")},
                                       QStringLiteral("Recursively copy entire directories")};
    parser->addOption(recursive);
    const QCommandLineOption parents{{QStringLiteral("p"), QStringLiteral("parents")},
                                     QStringLiteral("Make parent directories as needed")};
    parser->addOption(parents);

    if (const auto code = parser->commandParse(this); code != ParseCode::Ok)
        return code;

    if (parser->isSet(recursive))
        flags = flags | TransferFlags::recursive;
    if (parser->isSet(parents))
        flags = flags | TransferFlags::make_parent;

    auto texts = parser->positionalArguments();
    if (texts.size() < 2)
    {
        cerr << "Not enough arguments given\n";
        return ParseCode::CommandLineError;
    }

    auto sources = split_transfer_arguments(texts);
    const auto destination = sources.back();
    sources.pop_back();
    const auto destination_text = texts.takeLast();

    if (const auto code =
            parse_standard_stream_arguments(texts, destination_text, sources, destination))
        return *code;
    return parse_file_copy_arguments(sources, destination);
}

std::vector<Transfer::Location> Transfer::split_transfer_arguments(const QStringList& arguments)
{
    // A letter, a colon and a backslash begin a host path with a drive letter.
    static const QRegularExpression drive_path{QStringLiteral("^[A-Za-z]:\\\\.*")};

    std::vector<Location> locations;
    for (const auto& argument : arguments)
    {
        // The path keeps the bytes it was typed with; the instance's name is text.
        std::string instance;
        std::string path = argument_bytes(argument);
        if (!drive_path.match(argument).hasMatch())
        {
            if (const auto colon = argument.indexOf(QChar{':'}); colon >= 0)
            {
                instance = argument.left(colon).toStdString();
                path = argument_bytes(argument.mid(colon + 1));
            }
        }

        if (!instance.empty())
            request.add_instance_name(instance);
        locations.emplace_back(std::move(instance), path.empty() ? fs::path{"."} : fs::path{path});
    }
    return locations;
}

std::optional<ParseCode> Transfer::parse_standard_stream_arguments(
    const QStringList& source_texts, const QString& destination_text,
    const std::vector<Location>& sources, const Location& destination)
{
    const auto streamed_sources = source_texts.count(standard_stream);
    const bool streamed_destination = destination_text == standard_stream;

    if (streamed_sources > 1 || (streamed_sources == 1 && streamed_destination))
    {
        cerr << fmt::format("Only one '{}' allowed\n", standard_stream.toStdString());
        return ParseCode::CommandLineError;
    }
    if (streamed_sources == 0 && !streamed_destination)
        return std::nullopt;

    if (sources.size() > 1)
    {
        cerr << fmt::format("Only two arguments allowed when using '{}'\n",
                            standard_stream.toStdString());
        return ParseCode::CommandLineError;
    }

    if (streamed_destination)
    {
        if (sources.front().first.empty())
        {
            cerr << "Source must be from inside an instance\n";
            return ParseCode::CommandLineError;
        }
        arguments = StreamToStdout{sources.front().second};
        return ParseCode::Ok;
    }

    if (destination.first.empty())
    {
        cerr << "Target must be inside an instance\n";
        return ParseCode::CommandLineError;
    }
    arguments = StreamFromStdin{destination.second};
    return ParseCode::Ok;
}

ParseCode Transfer::parse_file_copy_arguments(const std::vector<Location>& sources,
                                              const Location& destination)
{
    const auto names = static_cast<std::size_t>(request.instance_name_size());
    if (!destination.first.empty())
    {
        if (names > 1)
        {
            cerr << "Cannot specify an instance name for both source and destination\n";
            return ParseCode::CommandLineError;
        }
        PushToInstance push{{}, destination.second};
        for (const auto& source : sources)
            push.sources.push_back(source.second);
        arguments = std::move(push);
        return ParseCode::Ok;
    }

    if (names != sources.size())
    {
        cerr << (names == 0 ? "An instance name is needed for either source or destination\n"
                            : "All sources must be from inside an instance\n");
        return ParseCode::CommandLineError;
    }
    PullFromInstances pull{{}, destination.second};
    for (const auto& [instance, path] : sources)
        pull.sources.emplace(instance, path);
    arguments = std::move(pull);
    return ParseCode::Ok;
}

ReturnCodeVariant Transfer::run(ArgParser* parser)
{
    if (const auto code = parse_args(parser); code != ParseCode::Ok)
        return parser->returnCodeFrom(code);

    request.set_verbosity_level(parser->verbosityLevel());
    return dispatch(
        &Rpc::StubInterface::ssh_info, request,
        [this](const SSHInfoReply& reply)
        { return copy(reply) ? ReturnCode::Ok : ReturnCode::CommandFail; },
        [this](const grpc::Status& status)
        { return standard_failure_handler_for(name(), cerr, status); });
}

bool Transfer::copy(const SSHInfoReply& reply)
{
    bool success = true;
    {
        // An interruption stops the copies, which remove what they wrote, and then ends the
        // program as the signal would have.
        const TransferInterruption interruption;
        for (const auto& [instance, info] : reply.ssh_info())
        {
            if (TransferInterruption::requested())
                break;
            // One instance that cannot be reached or copied to leaves the others to be done.
            try
            {
                copy_in_instance(instance, info, success);
            }
            catch (const std::exception& e)
            {
                cerr << e.what() << "\n";
                success = false;
            }
        }
    }
    TransferInterruption::end_as_requested();
    return success;
}

void Transfer::copy_in_instance(const std::string& instance, const SSHInfo& info, bool& success)
{
    const auto client = SFTPUtils::instance().make_client(info.host(), info.port(), info.username(),
                                                          info.priv_key_base64());
    const auto copied = [&success](bool done)
    {
        if (!done)
            success = false;
    };

    std::visit(
        Overloaded{[&](const PullFromInstances& pull)
                   {
                       if (pull.sources.size() > 1)
                       {
                           std::error_code err;
                           const bool is_directory =
                               FileOps::instance().is_directory(pull.target, err);
                           if (err)
                               throw std::runtime_error{fmt::format(
                                   "Cannot access {:?}: {}", pull.target.string(), err.message())};
                           if (!is_directory)
                               throw not_a_directory(pull.target);
                       }
                       const auto [first, last] = pull.sources.equal_range(instance);
                       for (auto source = first; source != last; ++source)
                           copied(client->download(source->second, pull.target, flags));
                   },
                   [&](const PushToInstance& push)
                   {
                       if (push.sources.size() > 1 && !client->is_remote_directory(push.target))
                           throw not_a_directory(push.target);
                       for (const auto& source : push.sources)
                           copied(client->upload(source, push.target, flags));
                   },
                   [&](const StreamFromStdin& stream) {
                       upload_input(*client, term->cin(), stream.target,
                                    flags & TransferFlags::make_parent);
                   },
                   [&](const StreamToStdout& stream)
                   {
                       auto& output = term->cout();
                       client->download_stream(stream.source, output);
                       if (!output.flush())
                           throw std::runtime_error{"cannot write to the standard output"};
                   }},
        arguments);
}
} // namespace kestrovia::cmd
