// The failure type of the SFTP transfer code. Its message is built with fmt from a format text and
// its arguments; paths are passed as text ("{}" plain, "{:?}" quoted and escaped).
#pragma once

#include <kestrovia/utils/formatted_exception_base.h>

#include <stdexcept>

namespace kestrovia
{
class SFTPError : public FormattedExceptionBase<std::runtime_error>
{
public:
    using FormattedExceptionBase<std::runtime_error>::FormattedExceptionBase;
};
} // namespace kestrovia
