// The SSH side of one terminal session: a thread of its own that connects to an instance, opens
// a shell on a pseudo-terminal and relays text both ways. The GUI thread and the worker share no
// data but a locked mailbox: messages to the worker are copied into it, and what the worker has
// to say reaches the GUI thread as queued signals of the handle. The worker runs over a
// PlainSSHSession with an "xterm-256color" pseudo-terminal and is woken through an eventfd; input
// and sizes wait in the mailbox until the shell is open.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>

#include <QObject>
#include <QString>
#include <QVariant>

#include <filesystem>
#include <memory>

namespace kestrovia::gui
{
// What a worker is started with.
struct SshShellInfo
{
    int columns = 80;
    int rows = 24;
    SSHInfo ssh;
    // Where the host key of this instance at this address is pinned: the key seen at the first
    // login is kept there, and a server that later shows another key is refused.
    std::filesystem::path host_key_file;
};

class SshShellWorker : public QObject
{
    Q_OBJECT
public:
    // Starts the worker at once.
    explicit SshShellWorker(SshShellInfo info, QObject* parent = nullptr);
    // Kills the worker: nothing more is heard from it.
    ~SshShellWorker() override;

    // Hands a message to the worker. A text goes to the shell's input as UTF-8; a list of exactly
    // four integers [columns, rows, pixel width, pixel height] resizes the pseudo-terminal; any
    // other message is ignored. Messages sent before the shell is open wait for it, so that early
    // typing is not lost and the shell learns the latest size.
    void send(const QVariant& message);

    // Ends the worker before it handles its next event and stops every signal; killing an ended
    // worker does nothing.
    void kill();
    bool killed() const noexcept { return was_killed; }

    // How many worker threads of the process have not ended yet (they end by themselves soon
    // after a kill; tests wait for none).
    static int live_workers();

signals:
    // Output of the shell (standard output and error), decoded as UTF-8 across chunk borders,
    // invalid bytes as U+FFFD.
    void output(const QString& text);
    // The shell channel, the SSH session or the connection has ended.
    void ended();
    // The connection or the login failed: the error's text and where it happened.
    void failed(const QString& error, const QString& stack_trace);
    // The worker's thread is done; after ended() or failed().
    void exited();

public:
    struct Shared;

private:
    std::shared_ptr<Shared> shared;
    bool was_killed = false;
};
} // namespace kestrovia::gui
