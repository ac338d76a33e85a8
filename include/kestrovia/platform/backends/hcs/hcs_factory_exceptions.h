// The failures of the HCS factory that are particular to this backend: zone networks and bridges,
// image conversion and resizing, and the host feature the backend needs.
#pragma once

#include <kestrovia/utils/formatted_exception_base.h>

#include <stdexcept>

namespace kestrovia::hyperv
{
struct CreateNetworkException : FormattedExceptionBase<std::runtime_error>
{
    using FormattedExceptionBase<std::runtime_error>::FormattedExceptionBase;
};

// A handler of CreateNetworkException receives this one too.
struct CreateBridgeException : CreateNetworkException
{
    using CreateNetworkException::CreateNetworkException;
};

struct ImageConversionException : FormattedExceptionBase<std::runtime_error>
{
    using FormattedExceptionBase<std::runtime_error>::FormattedExceptionBase;
};

struct ImageResizeException : FormattedExceptionBase<std::runtime_error>
{
    using FormattedExceptionBase<std::runtime_error>::FormattedExceptionBase;
};

struct WindowsFeatureNotEnabledException : FormattedExceptionBase<std::runtime_error>
{
    using FormattedExceptionBase<std::runtime_error>::FormattedExceptionBase;
};
} // namespace kestrovia::hyperv
