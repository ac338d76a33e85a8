// The error of the differencing-disk snapshots and of the disk-chain rebuild: a message with the
// code of the failed step.
#pragma once

#include <kestrovia/utils/formatted_exception_base.h>

#include <system_error>

namespace kestrovia::hyperv::virtdisk
{
struct VirtdiskSnapshotError : FormattedExceptionBase<std::system_error>
{
    using FormattedExceptionBase<std::system_error>::FormattedExceptionBase;
};
} // namespace kestrovia::hyperv::virtdisk
