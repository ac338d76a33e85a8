// Text handed out by a compute-service table double, in the form the tables release (std::free).
#pragma once

#include <kestrovia/platform/windows_types.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

namespace kestrovia::test
{
inline hyperv::PWSTR allocate_wide_text(std::u16string_view text)
{
    auto* copy = static_cast<hyperv::PWSTR>(std::malloc((text.size() + 1) * sizeof(char16_t)));
    if (!copy)
        throw std::bad_alloc{};
    std::memcpy(copy, text.data(), text.size() * sizeof(char16_t));
    copy[text.size()] = u'\0';
    return copy;
}
} // namespace kestrovia::test
