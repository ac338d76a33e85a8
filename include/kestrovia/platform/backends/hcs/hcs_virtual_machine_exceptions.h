// The failures of an HCS instance's compute-system operations. Each carries nothing but its
// formatted message; the operation that throws tells what happened around it.
#pragma once

#include <kestrovia/utils/formatted_exception_base.h>

#include <stdexcept>

namespace kestrovia::hyperv
{
// Inheritance is public here, so a handler of FormattedExceptionBase<std::runtime_error> receives
// this type and its siblings below, while a handler of one sibling never receives another.
struct CreateComputeSystemException : FormattedExceptionBase<std::runtime_error>
{
    using FormattedExceptionBase<std::runtime_error>::FormattedExceptionBase;
};

// Not a kind of CreateComputeSystemException: code that opens or else creates must catch both
// types, or their common base.
struct OpenComputeSystemException : FormattedExceptionBase<std::runtime_error>
{
    using FormattedExceptionBase<std::runtime_error>::FormattedExceptionBase;
};

struct StartComputeSystemException : FormattedExceptionBase<std::runtime_error>
{
    using FormattedExceptionBase<std::runtime_error>::FormattedExceptionBase;
};

struct SaveComputeSystemException : FormattedExceptionBase<std::runtime_error>
{
    using FormattedExceptionBase<std::runtime_error>::FormattedExceptionBase;
};

struct ShutdownComputeSystemException : FormattedExceptionBase<std::runtime_error>
{
    using FormattedExceptionBase<std::runtime_error>::FormattedExceptionBase;
};

// Unrelated by type to ImageResizeException, so a handler of one misses the other.
struct ResizeDiskException : FormattedExceptionBase<std::runtime_error>
{
    using FormattedExceptionBase<std::runtime_error>::FormattedExceptionBase;
};

// Unlike CreateBridgeException, this does not derive from CreateNetworkException; a handler of
// that type lets it pass.
struct CreateEndpointException : FormattedExceptionBase<std::runtime_error>
{
    using FormattedExceptionBase<std::runtime_error>::FormattedExceptionBase;
};

// Adds no data to its base, so catching by base reference loses only the distinction of type.
struct ComputeSystemStateException : FormattedExceptionBase<std::runtime_error>
{
    using FormattedExceptionBase<std::runtime_error>::FormattedExceptionBase;
};
} // namespace kestrovia::hyperv
