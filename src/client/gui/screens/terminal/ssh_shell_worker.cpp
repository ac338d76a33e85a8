#include <kestrovia/client/gui/gui_logger.h>
#include <kestrovia/client/gui/screens/terminal/ssh_shell_worker.h>
#include <kestrovia/ssh/libssh_handles.h>
#include <kestrovia/ssh/plain_ssh_session.h>
#include <kestrovia/ssh/ssh_client_key_provider.h>
#include <kestrovia/ssh/ssh_exception.h>
#include <kestrovia/ssh/throw_on_error.h>

#include <QMetaObject>
#include <QStringDecoder>

#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace kestrovia::gui
{
namespace
{
std::atomic<int> live_worker_count{0};

constexpr auto terminal_type = "xterm-256color";

bool is_integer(const QVariant& value)
{
    switch (value.typeId())
    {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}
} // namespace

// The mailbox and the way back: the only things both threads touch, each under the lock.
struct SshShellWorker::Shared
{
    Shared() : wake_fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)} {}
    ~Shared()
    {
        if (wake_fd >= 0)
            ::close(wake_fd);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    void wake() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof one);
    }
    void clear_wake() const
    {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(wake_fd, &count, sizeof count);
    }

    // Runs `deliver` on the GUI thread with the handle, unless the handle was killed or is gone
    // by then (a handle's destruction drops the calls still queued for it).
    void post(std::function<void(SshShellWorker&)> deliver)
    {
        std::lock_guard lock{mutex};
        if (!receiver)
            return;
        QMetaObject::invokeMethod(
            receiver,
            [handle = receiver, deliver = std::move(deliver)]
            {
                if (!handle->killed())
                    deliver(*handle);
            },
            Qt::QueuedConnection);
    }

    std::deque<QVariant> take_inbox()
    {
        std::lock_guard lock{mutex};
        return std::exchange(inbox, {});
    }

    const int wake_fd;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    SshShellWorker* receiver = nullptr;
    std::deque<QVariant> inbox;
};

namespace
{
class ShellLoop
{
public:
    ShellLoop(std::shared_ptr<SshShellWorker::Shared> shared, SshShellInfo info)
        : shared{std::move(shared)}, info{std::move(info)}
    {
    }

    void run()
    {
        try
        {
            if (serve())
                shared->post([](SshShellWorker& handle) { emit handle.ended(); });
        }
        catch (const std::exception& e)
        {
            shared->post([error = QString::fromStdString(e.what()),
                          stack = QString::fromStdString(current_stack_trace())](
                             SshShellWorker& handle) { emit handle.failed(error, stack); });
        }
        shared->post([](SshShellWorker& handle) { emit handle.exited(); });
    }

private:
    // Answers whether the session ended by itself (false after a kill).
    bool serve()
    {
        auto& lib = Libssh::instance();
        SSHClientKeyProvider key{info.ssh.priv_key_base64()};
        if (!key.private_key())
            throw SSHException{"the instance's private key could not be read"};
        if (shared->stop)
            return false;

        std::optional<std::filesystem::path> pin;
        if (!info.host_key_file.empty())
            pin = info.host_key_file;
        PlainSSHSession session{info.ssh.host(), info.ssh.port(), info.ssh.username(), key, pin};
        auto* ssh = session.native_handle();
        SSHChannelUPtr channel{lib.ssh_channel_new(ssh)};
        if (!channel)
            throw SSHException{"could not allocate a channel"};
        auto* shell = channel.get();
        SSH::throw_on_error(ssh, "could not open a session channel",
                            &Libssh::ssh_channel_open_session, shell);
        SSH::throw_on_error(ssh, "could not open a pseudo-terminal",
                            &Libssh::ssh_channel_request_pty_size, shell, terminal_type,
                            info.columns, info.rows);
        SSH::throw_on_error(ssh, "could not start a shell", &Libssh::ssh_channel_request_shell,
                            shell);

        const auto socket = lib.ssh_get_fd(ssh);
        while (!shared->stop)
        {
            for (const auto& message : shared->take_inbox())
            {
                if (shared->stop)
                    return false;
                handle(shell, message);
            }
            if (!relay_output(shell))
                break;
            if (lib.ssh_channel_is_closed(shell) || lib.ssh_channel_is_eof(shell) ||
                !lib.ssh_is_connected(ssh))
                break;

            pollfd watched[] = {{socket, POLLIN, 0}, {shared->wake_fd, POLLIN, 0}};
            if (::poll(watched, 2, 1000) < 0 && errno != EINTR)
                break;
            if (watched[1].revents)
                shared->clear_wake();
        }
        if (shared->stop)
            return false;
        relay_output(shell);
        return true;
    }

    void handle(ssh_channel shell, const QVariant& message)
    {
        auto& lib = Libssh::instance();
        if (message.typeId() == QMetaType::QString)
        {
            const auto bytes = message.toString().toUtf8();
            if (!bytes.isEmpty())
                lib.ssh_channel_write(shell, bytes.constData(),
                                      static_cast<std::uint32_t>(bytes.size()));
            return;
        }
        if (message.typeId() != QMetaType::QVariantList)
            return;
        const auto list = message.toList();
        if (list.size() != 4 || !std::all_of(list.begin(), list.end(), is_integer))
            return;
        // libssh's window-change request carries the character size only; the pixel size of a
        // cell goes out as 0 by 0.
        lib.ssh_channel_change_pty_size(shell, list[0].toInt(), list[1].toInt());
    }

    // Sends what the shell has written so far; answers false once the channel is done.
    bool relay_output(ssh_channel shell)
    {
        auto& lib = Libssh::instance();
        bool open = true;
        for (int is_stderr : {0, 1})
        {
            auto& decoder = is_stderr ? error_decoder : output_decoder;
            for (;;)
            {
                const int count =
                    lib.ssh_channel_read_nonblocking(shell, buffer, sizeof buffer, is_stderr);
                if (count < 0)
                {
                    open = false;
                    break;
                }
                if (count == 0)
                    break;
                QString text = decoder.decode(QByteArrayView{buffer, count});
                if (!text.isEmpty())
                    shared->post([text = std::move(text)](SshShellWorker& handle)
                                 { emit handle.output(text); });
            }
        }
        return open;
    }

    std::shared_ptr<SshShellWorker::Shared> shared;
    SshShellInfo info;
    QStringDecoder output_decoder{QStringDecoder::Utf8};
    QStringDecoder error_decoder{QStringDecoder::Utf8};
    char buffer[16384];
};
} // namespace

SshShellWorker::SshShellWorker(SshShellInfo info, QObject* parent)
    : QObject{parent}, shared{std::make_shared<Shared>()}
{
    shared->receiver = this;
    ++live_worker_count;
    std::thread{[shared = shared, info = std::move(info)]() mutable
                {
                    ShellLoop{std::move(shared), std::move(info)}.run();
                    --live_worker_count;
                }}
        .detach();
}

SshShellWorker::~SshShellWorker()
{
    kill();
}

void SshShellWorker::send(const QVariant& message)
{
    if (was_killed)
        return;
    {
        std::lock_guard lock{shared->mutex};
        shared->inbox.push_back(message);
    }
    shared->wake();
}

void SshShellWorker::kill()
{
    if (was_killed)
        return;
    was_killed = true;
    {
        std::lock_guard lock{shared->mutex};
        shared->receiver = nullptr;
        shared->inbox.clear();
    }
    shared->stop = true;
    shared->wake();
}

int SshShellWorker::live_workers()
{
    return live_worker_count;
}
} // namespace kestrovia::gui
