// Reading the UTF-16 text that the wrappers hand to a table double.
#pragma once

#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/platform.h>

#include <gmock/gmock.h>

#include <string>

namespace kestrovia::test
{
inline std::string narrow(hyperv::PCWSTR text)
{
    return platform::to_narrow(hyperv::wide_view(text));
}

// A non-null wide text that reads as the expected UTF-8 text.
MATCHER_P(WideTextIs, expected, "")
{
    return arg && narrow(arg) == std::string{expected};
}
} // namespace kestrovia::test
