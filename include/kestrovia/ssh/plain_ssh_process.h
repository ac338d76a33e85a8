// The exec-channel realisation of SSHProcess. It holds the session's lock from its creation
// until its exit status has been read, so the commands of one session run one after the other;
// by then it has read the rest of the output and freed its channel, so that nothing it does
// afterwards touches the session another command may be using.
#pragma once

#include <kestrovia/ssh/libssh_handles.h>
#include <kestrovia/ssh/ssh_process.h>

#include <exception>
#include <mutex>
#include <string>
#include <variant>

namespace kestrovia
{
class PlainSSHProcess : public SSHProcess
{
public:
    PlainSSHProcess(ssh_session session, const std::string& cmd,
                    std::unique_lock<std::mutex> session_lock);
    ~PlainSSHProcess() override;

    bool exit_status_known(std::chrono::milliseconds timeout) override;
    int exit_status(std::chrono::milliseconds timeout) override;
    std::string read_stdout() override;
    std::string read_stderr() override;
    const std::string& command() const override;
    ssh_channel native_channel() override;

private:
    enum class StreamType
    {
        out,
        err
    };

    void make_channel();
    // With the session locked, after the exit status: the rest of each stream is kept for
    // read_stdout and read_stderr (a failure to read it is given by the first of them).
    void keep_output();
    void release_channel();
    // The stream from the channel while it is there, afterwards what keep_output kept of it.
    std::string read_kept_or(StreamType type, std::string& kept);
    void read_exit_status(std::chrono::milliseconds timeout, bool save_failure);
    // Reads the stream into `output` until it ends (or nothing comes for `timeout` ms).
    void read_stream(StreamType type, std::string& output, int timeout = -1);
    // Keeps what was read up to the bound of a guest's output; the rest is dropped.
    void keep_read(std::string& kept, const char* data, std::size_t size);
    static void on_exit_status(ssh_session, ssh_channel, int status, void* userdata);

    std::unique_lock<std::mutex> session_lock;
    ssh_session session;
    std::string cmd;
    // The exit-status callback stays registered for the channel's whole life, so a status that
    // arrives while nobody waits for it (during a read of output, say) is kept.
    ssh_channel_callbacks_struct callbacks{};
    bool callbacks_registered{false};
    SSHChannelUPtr channel;
    std::variant<std::monostate, int, std::exception_ptr> exit_result;
    bool released{false};
    // What was read of each stream and not yet handed out, at most guest_output_limit bytes.
    std::string kept_stdout;
    std::string kept_stderr;
    bool output_cut{false};
    std::exception_ptr output_failure;
};
} // namespace kestrovia
