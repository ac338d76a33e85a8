// One mount of a host folder into an instance: the base of the SSHFS and the native handlers.
// Starts and stops are serialised by the handler's own lock and tracked by its active flag, so a
// caller may ask for either at any time.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>
#include <kestrovia/utils/disabled_copy_move.h>
#include <kestrovia/utils/error_checking_mutex.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/vm_mount.h>

#include <fmt/format.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>

namespace kestrovia
{
class SSHKeyProvider;
class VirtualMachine;

// The stream of the call that caused a start, for messages to the client; a null pointer means
// there is none.
using ReplyChannel = std::variant<grpc::ServerReaderWriterInterface<StartReply, StartRequest>*,
                                  grpc::ServerReaderWriterInterface<LaunchReply, LaunchRequest>*,
                                  grpc::ServerReaderWriterInterface<MountReply, MountRequest>*,
                                  grpc::ServerReaderWriterInterface<RestartReply, RestartRequest>*>;

class MountHandler : private DisabledCopyMove
{
public:
    // Throws std::runtime_error when the source is not a readable directory; no handler exists
    // then.
    MountHandler(VirtualMachine* vm, const SSHKeyProvider* ssh_key_provider, VMMount mount_spec,
                 const std::string& target)
        : vm{vm}, ssh_key_provider{ssh_key_provider}, mount_spec{std::move(mount_spec)},
          target{target}, source{this->mount_spec.get_source_path()}
    {
        check_source();
    }
    virtual ~MountHandler() = default;

    virtual bool is_active() const { return active; }
    // A handler for which this holds is kept alive by the backend itself, whatever the
    // instance's state: the daemon neither starts nor stops it with the instance.
    virtual bool is_instance_independent() const { return false; }
    // Active, but not serving now: its server ended and is being started again. May be asked from
    // any thread, without the lock.
    virtual bool is_down() const { return false; }
    // The mount as it was when the handler was made.
    const VMMount& get_mount_spec() const noexcept { return mount_spec; }

    // Runs start_impl unless the handler is active; an active handler's mount, which may have
    // gone down with its instance, is made to serve again instead (serve_again_impl). An
    // exception leaves the handler as it was. Taking the lock again from the thread that holds it
    // throws std::system_error.
    void start(ReplyChannel channel, std::chrono::milliseconds timeout)
    {
        std::lock_guard lock{active_mutex};
        if (!is_active())
            start_impl(channel, timeout);
        else
            serve_again_impl(timeout);
        active = true;
    }

    // Runs stop_impl if the handler is active; an exception leaves it active.
    void stop(bool force = false)
    {
        std::lock_guard lock{active_mutex};
        if (is_active())
            stop_impl(force);
        active = false;
    }

protected:
    virtual void start_impl(ReplyChannel channel, std::chrono::milliseconds timeout) = 0;
    virtual void stop_impl(bool force) = 0;
    // Returns once an active mount serves, within the time limit; a mount that its backend keeps
    // has nothing to do.
    virtual void serve_again_impl(std::chrono::milliseconds /*timeout*/) {}

    // Tells the client of the call, if there is one, that the instance is being made ready for
    // mounts. A client that has gone is no failure.
    static void send_enabling_support_message(ReplyChannel channel)
    {
        std::visit(
            [](auto* stream)
            {
                if (!stream)
                    return;
                using Stream = std::remove_pointer_t<decltype(stream)>;
                typename ReplyOf<Stream>::type reply;
                reply.set_reply_message("Enabling support for mounting");
                stream->Write(reply, grpc::WriteOptions{});
            },
            channel);
    }

    VirtualMachine* vm;
    const SSHKeyProvider* ssh_key_provider;
    const VMMount mount_spec;
    const std::string target;
    const std::string& source;
    // Changed under active_mutex; read without it (queries ask while a start or stop runs).
    std::atomic<bool> active{false};
    ErrorCheckingMutex active_mutex;

private:
    template <typename Stream>
    struct ReplyOf;
    template <typename Reply, typename Request>
    struct ReplyOf<grpc::ServerReaderWriterInterface<Reply, Request>>
    {
        using type = Reply;
    };

    void check_source() const
    {
        std::error_code error;
        const auto status = FileOps::instance().status(source, error);
        if (status.type() == std::filesystem::file_type::not_found)
            throw std::runtime_error{
                fmt::format("Mount source path \"{}\" does not exist.", source)};
        if (error)
            throw std::runtime_error{fmt::format("Mount source path \"{}\" is not accessible: {}.",
                                                 source, error.message())};
        if (status.type() != std::filesystem::file_type::directory)
            throw std::runtime_error{
                fmt::format("Mount source path \"{}\" is not a directory.", source)};
        if (status.permissions() != std::filesystem::perms::unknown &&
            (status.permissions() & std::filesystem::perms::owner_read) ==
                std::filesystem::perms::none)
            throw std::runtime_error{
                fmt::format("Mount source path \"{}\" is not readable.", source)};
    }
};
} // namespace kestrovia
