#include "authentication_throttle.h"

#include <algorithm>

namespace kestrovia::daemon
{
namespace
{
// An account whose hold-off ended this long ago is forgotten.
constexpr auto memory_span = std::chrono::minutes{10};

std::chrono::seconds ceil_seconds(AuthenticationThrottle::Clock::duration duration)
{
    return std::chrono::ceil<std::chrono::seconds>(duration);
}
} // namespace

AuthenticationThrottle::AuthenticationThrottle(std::function<Clock::time_point()> now)
    : now{std::move(now)}
{
}

std::optional<std::chrono::seconds> AuthenticationThrottle::hold_off(const std::string& client)
{
    const std::lock_guard lock{mutex};
    const auto found = accounts.find(client);
    if (found == accounts.end())
        return std::nullopt;
    const auto at = now();
    if (found->second.held_until <= at)
        return std::nullopt;
    return ceil_seconds(found->second.held_until - at);
}

AuthenticationThrottle::Failure AuthenticationThrottle::failed(const std::string& client)
{
    const std::lock_guard lock{mutex};
    const auto at = now();
    forget_old_accounts(at);
    auto& account = accounts[client];
    ++account.failures;
    account.last_failure = at;
    Failure failure{account.failures, std::nullopt};
    if (account.failures <= free_failures)
        return failure;
    const int doublings = std::min(account.failures - free_failures - 1, 6);
    const auto wait =
        std::min<std::chrono::seconds>(std::chrono::seconds{1 << doublings}, longest_hold_off);
    account.held_until = at + wait;
    failure.hold_off = wait;
    return failure;
}

void AuthenticationThrottle::succeeded(const std::string& client)
{
    const std::lock_guard lock{mutex};
    accounts.erase(client);
}

void AuthenticationThrottle::forget_old_accounts(Clock::time_point at)
{
    std::erase_if(accounts,
                  [at](const auto& entry)
                  {
                      const auto& account = entry.second;
                      return std::max(account.held_until, account.last_failure) + memory_span < at;
                  });
    while (accounts.size() >= remembered_clients)
    {
        const auto oldest =
            std::min_element(accounts.begin(), accounts.end(),
                             [](const auto& a, const auto& b)
                             { return a.second.last_failure < b.second.last_failure; });
        accounts.erase(oldest);
    }
}
} // namespace kestrovia::daemon
