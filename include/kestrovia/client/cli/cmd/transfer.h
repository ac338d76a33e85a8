// `transfer` (also `copy-files`): files and folders copied over SFTP between the host and
// instances, or between an instance and the client's standard input or output. The daemon only
// hands out each instance's SSH details; the copying is the client's own.
#pragma once

#include <kestrovia/client/cli/argparser.h>
#include <kestrovia/client/cli/command.h>
#include <kestrovia/ssh/sftp_client.h>

#include <QString>
#include <QStringList>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestrovia::cmd
{
class Transfer final : public Command
{
public:
    using Command::Command;

    ReturnCodeVariant run(ArgParser* parser) override;
    std::string name() const override;
    std::vector<std::string> aliases() const override;
    QString short_help() const override;
    QString description() const override;

private:
    // Every source in an instance, the destination on the host.
    struct PullFromInstances
    {
        // Instance name to path, in command-line order among equal names.
        std::multimap<std::string, std::filesystem::path> sources;
        std::filesystem::path target;
    };
    // Every source on the host, the destination in one instance.
    struct PushToInstance
    {
        std::vector<std::filesystem::path> sources;
        std::filesystem::path target;
    };
    struct StreamFromStdin
    {
        std::filesystem::path target;
    };
    struct StreamToStdout
    {
        std::filesystem::path source;
    };
    // An argument split into its instance (empty for the host) and its path.
    using Location = std::pair<std::string, std::filesystem::path>;

    ParseCode parse_args(ArgParser* parser);
    std::vector<Location> split_transfer_arguments(const QStringList& arguments);
    std::optional<ParseCode> parse_standard_stream_arguments(const QStringList& source_texts,
                                                             const QString& destination_text,
                                                             const std::vector<Location>& sources,
                                                             const Location& destination);
    ParseCode parse_file_copy_arguments(const std::vector<Location>& sources,
                                        const Location& destination);
    // Copies with one SFTP client per instance of the reply; false when anything failed.
    bool copy(const SSHInfoReply& reply);
    void copy_in_instance(const std::string& instance, const SSHInfo& info, bool& success);

    SSHInfoRequest request;
    std::variant<PullFromInstances, PushToInstance, StreamFromStdin, StreamToStdout> arguments;
    TransferFlags flags{TransferFlags::none};
};
} // namespace kestrovia::cmd
