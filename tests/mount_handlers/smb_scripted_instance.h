// An instance for the native mount's tests: every command run in it is recorded and answered from
// a table (exit status, output, error output, or no exit status at all), whether it runs on a
// session of the handler's own or on the instance's cached one; files sent to it over SFTP are
// recorded too. Without answers of their own, its cifs mounts behave as the guest's do: a mount
// shows from its success until its target is unmounted, and a second mount of what shows is
// refused as busy.
#pragma once

#include "mocks/mock_ssh_session.h"
#include "mocks/mock_virtual_machine.h"

#include <kestrovia/ssh/instance_commands.h>
#include <kestrovia/ssh/sftp_client.h>
#include <kestrovia/ssh/sftp_utils.h>

#include <gmock/gmock.h>

#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovia::test
{
struct GuestAnswer
{
    int exit_status{0};
    std::string standard_output;
    std::string standard_error;
    bool times_out{false};
};

class ScriptedInstance
{
public:
    static constexpr auto default_private_dir = "/tmp/tmp.Pr1vate";
    // The start of every script run as the instance's administrator.
    static constexpr auto preparation = "sudo /bin/bash -c ";

    explicit ScriptedInstance(testing::NiceMock<MockVirtualMachine>& vm)
    {
        using testing::_;
        using testing::Return;
        answers["dpkg-query --show --showformat='${db:Status-Status}' cifs-utils"] = {0,
                                                                                      "installed"};
        answers["mktemp -d"] = {0, std::string{default_private_dir} + "\n"};
        // The target's preparation: its deepest existing folder is the user's home, which is
        // what it is, and the missing rest is made and given to the user (1000:1000).
        by_prefix[preparation] = {0, "/home/orlena/\n"};
        by_prefix[std::string{preparation} + "readlink"] = {0, "/home/orlena\n"};
        by_prefix[std::string{preparation} + "cd\\ "] = {};
        answers["echo ~"] = {0, "/home/orlena\n"};
        answers["id -u"] = {0, "1000\n"};
        answers["id -g"] = {0, "1000\n"};
        ON_CALL(vm, ssh_username).WillByDefault(Return("orlena"));
        ON_CALL(vm, ssh_hostname).WillByDefault(Return("127.0.0.1"));
        ON_CALL(vm, ssh_port).WillByDefault(Return(2222));
        ON_CALL(vm, new_ssh_session).WillByDefault([this] { return session(); });
        ON_CALL(vm, ssh_exec_process)
            .WillByDefault([this](const std::string& command, bool) { return run(command); });
        ON_CALL(vm, ssh_exec)
            .WillByDefault(
                [this](const std::string& command, bool)
                {
                    const auto answer = answer_for(command);
                    record(command);
                    if (answer.times_out)
                        throw SSHProcessTimeoutException{command, std::chrono::milliseconds{5000}};
                    if (answer.exit_status != 0)
                        throw SSHExecFailure{"failed to run '" + command + "', error message: '" +
                                                 answer.standard_error + "'",
                                             answer.exit_status};
                    return answer.standard_output;
                });
    }

    std::unique_ptr<SSHSession> session()
    {
        auto session = std::make_unique<testing::NiceMock<MockSSHSession>>();
        ON_CALL(*session, exec)
            .WillByDefault([this](const std::string& command, bool) { return run(command); });
        ON_CALL(*session, is_connected).WillByDefault(testing::Return(true));
        return session;
    }

    std::unique_ptr<SSHProcess> run(const std::string& command)
    {
        const auto answer = answer_for(command);
        record(command);
        auto process = std::make_unique<testing::NiceMock<MockSSHProcess>>();
        ON_CALL(*process, exit_status)
            .WillByDefault(
                [answer, command](std::chrono::milliseconds limit)
                {
                    if (answer.times_out)
                        throw SSHProcessTimeoutException{command, limit};
                    return answer.exit_status;
                });
        ON_CALL(*process, read_stdout).WillByDefault(testing::Return(answer.standard_output));
        ON_CALL(*process, read_stderr).WillByDefault(testing::Return(answer.standard_error));
        const std::string* named = nullptr;
        {
            std::lock_guard lock{mutex};
            named = commands_run.emplace_back(std::make_unique<std::string>(command)).get();
        }
        ON_CALL(*process, command).WillByDefault(testing::ReturnRef(*named));
        return process;
    }

    void set(const std::string& command, GuestAnswer answer)
    {
        std::lock_guard lock{mutex};
        answers[command] = std::move(answer);
    }

    // The answer to every command that starts with `prefix` and has no answer of its own; the
    // longest prefix wins.
    void set_prefix(const std::string& prefix, GuestAnswer answer)
    {
        std::lock_guard lock{mutex};
        by_prefix[prefix] = std::move(answer);
    }

    std::vector<std::string> commands() const
    {
        std::lock_guard lock{mutex};
        return ran;
    }

    // The commands without those that prepare the target.
    std::vector<std::string> commands_after_preparation() const
    {
        std::vector<std::string> kept;
        for (const auto& command : commands())
            if (!command.starts_with(preparation) && command != "echo ~" && command != "id -u" &&
                command != "id -g")
                kept.push_back(command);
        return kept;
    }

    // What a reboot of the guest does to its mounts.
    void forget_mounts()
    {
        std::lock_guard lock{mutex};
        mounted.clear();
    }

    void forget_commands()
    {
        std::lock_guard lock{mutex};
        ran.clear();
    }

private:
    GuestAnswer answer_for(const std::string& command)
    {
        std::lock_guard lock{mutex};
        const auto answer = given_answer(command);
        const auto shown = cifs_mount_named(command);
        if (!shown)
            return answer ? *answer : GuestAnswer{};
        const auto& [kind, named] = *shown;
        if (kind == CifsCommand::check)
            return answer ? *answer : GuestAnswer{mounted.contains(named) ? 0 : 1};
        if (kind == CifsCommand::mount)
        {
            if (!answer && mounted.contains(named))
                return {32, "", "mount error(16): Device or resource busy"};
            if (!answer || (answer->exit_status == 0 && !answer->times_out))
                mounted.insert(named);
            return answer ? *answer : GuestAnswer{};
        }
        if (!answer || (answer->exit_status == 0 && !answer->times_out))
            std::erase_if(mounted, [&](const auto& one) { return one.ends_with(" " + named); });
        return answer ? *answer : GuestAnswer{};
    }

    std::optional<GuestAnswer> given_answer(const std::string& command) const
    {
        if (const auto answer = answers.find(command); answer != answers.end())
            return answer->second;
        const GuestAnswer* longest = nullptr;
        std::size_t length = 0;
        for (const auto& [prefix, answer] : by_prefix)
            if (command.starts_with(prefix) && prefix.size() >= length)
            {
                longest = &answer;
                length = prefix.size();
            }
        return longest ? std::optional{*longest} : std::nullopt;
    }

    enum class CifsCommand
    {
        mount,
        check,
        unmount
    };

    // What a cifs command of the handler names: "<source> <target>" for a mount and a check, the
    // target for an unmount.
    static std::optional<std::pair<CifsCommand, std::string>>
    cifs_mount_named(const std::string& command)
    {
        const auto between = [&](std::string_view start, std::string_view end)
        {
            const auto until = command.find(end, start.size());
            return command.substr(start.size(), until == std::string::npos ? std::string::npos
                                                                           : until - start.size());
        };
        constexpr std::string_view mount{"sudo mount -t cifs "};
        constexpr std::string_view check{"findmnt --types cifs --noheadings --source "};
        constexpr std::string_view unmount{"if mountpoint -q "};
        if (command.starts_with(mount))
            return std::pair{CifsCommand::mount, between(mount, " -o ")};
        if (command.starts_with(check))
        {
            auto named = command.substr(check.size());
            if (const auto at = named.find(" --mountpoint "); at != std::string::npos)
                named.replace(at, 14, " ");
            return std::pair{CifsCommand::check, named};
        }
        if (command.starts_with(unmount))
            return std::pair{CifsCommand::unmount, between(unmount, "; then")};
        return std::nullopt;
    }

    void record(const std::string& command)
    {
        std::lock_guard lock{mutex};
        ran.push_back(command);
    }

    mutable std::mutex mutex;
    std::map<std::string, GuestAnswer> answers;
    std::map<std::string, GuestAnswer> by_prefix;
    std::vector<std::string> ran;
    std::set<std::string> mounted;
    // Outlive the processes that name them.
    std::vector<std::unique_ptr<std::string>> commands_run;
};

struct Upload
{
    std::string host;
    int port;
    std::string user;
    std::string key;
    std::string content;
    std::string target;
    bool make_parent;
    mode_t mode;
    std::optional<std::filesystem::path> known_host_key_file;
};

// SFTP clients that record what they are given to upload instead of connecting.
class RecordingSFTPUtils : public SFTPUtils
{
public:
    using SFTPUtils::SFTPUtils;

    std::unique_ptr<SFTPClient>
    make_client(const std::string& host, int port, const std::string& username,
                const std::string& key,
                const std::optional<std::filesystem::path>& known_host_key_file) override
    {
        return std::make_unique<Client>(
            *this, Upload{host, port, username, key, {}, {}, false, 0, known_host_key_file});
    }

    std::vector<Upload> uploads() const
    {
        std::lock_guard lock{mutex};
        return done;
    }

    bool fail_uploads{false};

private:
    class Client : public SFTPClient
    {
    public:
        Client(RecordingSFTPUtils& owner, Upload upload) : owner{owner}, upload{std::move(upload)}
        {
        }

        void upload_stream(std::istream& input, const std::filesystem::path& remote_target,
                           bool make_parent, mode_t mode) override
        {
            if (owner.fail_uploads)
                throw std::runtime_error{"the SFTP upload broke"};
            upload.content.assign(std::istreambuf_iterator<char>{input},
                                  std::istreambuf_iterator<char>{});
            upload.target = remote_target.string();
            upload.make_parent = make_parent;
            upload.mode = mode;
            std::lock_guard lock{owner.mutex};
            owner.done.push_back(upload);
        }

    private:
        RecordingSFTPUtils& owner;
        Upload upload;
    };

    mutable std::mutex mutex;
    std::vector<Upload> done;
};
} // namespace kestrovia::test
