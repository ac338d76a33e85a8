// The one place where child processes come into being. Every child leads a process group of its
// own and is killed when the daemon dies, however it dies; `terminate` asks the whole group to end.
//
// The death signal (PR_SET_PDEATHSIG) comes when the thread that forked the child ends, so the
// factory's processes are forked on one launcher thread that lives as long as the process,
// whatever thread calls `start`: a child started from a pool worker outlives the worker's
// retirement. `terminate` sends SIGTERM to the group and `kill` SIGKILL. Utils's host commands
// (platform/utils.h) do not come through here: they fork on the calling thread, which waits for
// them, and kill their group when the call returns.
#pragma once

#include <kestrovia/process/process.h>
#include <kestrovia/process/process_spec.h>
#include <kestrovia/utils/singleton.h>

#include <QString>
#include <QStringList>

#include <memory>

namespace kestrovia
{
class ProcessFactory : public Singleton<ProcessFactory>
{
public:
    explicit ProcessFactory(const Singleton<ProcessFactory>::Pass& pass);

    // The process is returned not started.
    virtual std::unique_ptr<Process> create_process(std::unique_ptr<ProcessSpec>&& spec) const;

    // Wraps the command in a simple spec and goes through the virtual overload, so that a
    // replacement factory sees these calls too.
    std::unique_ptr<Process> create_process(const QString& command,
                                            const QStringList& arguments = {}) const;
};

// The text of the calling thread's last system error (errno), empty when there is none.
QString last_error_message();
} // namespace kestrovia
