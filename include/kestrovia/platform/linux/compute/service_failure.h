// A failure inside the Linux compute service that a table call answers with a code and an error
// record: thrown where the fault is found, turned into the call's result at the table's edge.
#pragma once

#include <kestrovia/platform/windows_types.h>
#include <kestrovia/utils/formatted_exception_base.h>

#include <stdexcept>

namespace kestrovia::hyperv
{
class ServiceFailure : public FormattedExceptionBase<std::runtime_error>
{
public:
    template <typename... Args>
    ServiceFailure(HRESULT code, fmt::format_string<Args...> format, Args&&... args)
        : FormattedExceptionBase<std::runtime_error>{format, std::forward<Args>(args)...}, result{
                                                                                               code}
    {
    }

    HRESULT code() const noexcept { return result; }

private:
    HRESULT result;
};
} // namespace kestrovia::hyperv
