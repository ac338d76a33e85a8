// The abstract instance, as far as the records and snapshot descriptions need it: the states an
// instance passes through (persisted by their number) and the directory that holds its files.
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>

#include <QDir>

#include <cstdint>

namespace kestrovia
{
class VirtualMachine : public DisabledCopyMove
{
public:
    // Stored by number in instance records and snapshot descriptions: never renumber.
    enum class State : std::int32_t
    {
        off = 0,
        stopped = 1,
        starting = 2,
        restarting = 3,
        running = 4,
        delayed_shutdown = 5,
        suspending = 6,
        suspended = 7,
        unknown = 8,
        unavailable = 9,
    };

    virtual ~VirtualMachine() = default;

    // A copy of the handle of the directory that holds the instance's files, among them its
    // first-boot seed "bootquill-config.iso".
    virtual QDir instance_directory() const = 0;
};
} // namespace kestrovia
