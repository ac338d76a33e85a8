// Throwing forms of the file-system operations, built on their error-code forms so that each error
// carries the name of its operation and the path, whatever the standard library would call it.
#pragma once

#include <filesystem>
#include <system_error>
#include <type_traits>
#include <utility>

namespace kestrovia::detail
{
template <typename Query>
auto or_throw(const char* name, const std::filesystem::path& path, Query&& query)
{
    std::error_code err;
    if constexpr (std::is_void_v<decltype(query(err))>)
    {
        std::forward<Query>(query)(err);
        if (err)
            throw std::filesystem::filesystem_error(name, path, err);
    }
    else
    {
        auto result = std::forward<Query>(query)(err);
        if (err)
            throw std::filesystem::filesystem_error(name, path, err);
        return result;
    }
}
} // namespace kestrovia::detail
