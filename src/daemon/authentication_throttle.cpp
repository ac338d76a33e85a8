/*
 * Makes repeated wrong guesses at an account cost growing waits. A call to guess either reports
 * the wait still due or counts a failure in advance for each name. The caller then reports the
 * outcome: succeeded forgets the names, not_judged takes that one failure back, and a wrong guess
 * needs no further call. The account map is shared, and each of these calls holds the mutex
 * throughout.
 */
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
    // Rounded up, so that 1.2 s left is told as 2 s and the hold-off is over once that time has
    // passed.
    return std::chrono::ceil<std::chrono::seconds>(duration);
}
} // namespace

AuthenticationThrottle::AuthenticationThrottle(std::function<Clock::time_point()> now)
    : now{std::move(now)}
{
}

std::optional<std::chrono::seconds> AuthenticationThrottle::hold_off_for(int failures)
{
    if (failures <= free_failures)
        return std::nullopt;
    // The first failure past the free ones gives 1 s, the next 2 s, then 4 s, up to 64 s from the
    // seventh on, unless longest_hold_off is lower. The cap also keeps the shift small.
    const int doublings = std::min(failures - free_failures - 1, 6);
    return std::min<std::chrono::seconds>(std::chrono::seconds{1 << doublings}, longest_hold_off);
}

AuthenticationThrottle::Guess AuthenticationThrottle::guess(const Accounts& names)
{
    const std::lock_guard lock{mutex};
    const auto at = now();
    Guess guess;
    for (const auto& name : names)
        if (const auto found = accounts.find(name);
            found != accounts.end() && found->second.held_until > at)
            guess.wait = std::max(guess.wait.value_or(std::chrono::seconds{0}),
                                  ceil_seconds(found->second.held_until - at));
    // One held account refuses the whole guess, and nothing is counted for any name.
    if (guess.wait)
        return guess;

    forget_old_accounts(at);
    for (const auto& name : names)
    {
        auto& account = accounts[name];
        ++account.failures;
        account.last_failure = at;
        const auto hold_off = hold_off_for(account.failures);
        if (hold_off)
            account.held_until = at + *hold_off;
        // What the caller is told is what its most burdened account costs it.
        if (account.failures > guess.if_wrong.in_a_row)
            guess.if_wrong = {account.failures, hold_off};
    }
    return guess;
}

void AuthenticationThrottle::succeeded(const Accounts& names)
{
    const std::lock_guard lock{mutex};
    for (const auto& name : names)
        accounts.erase(name);
}

void AuthenticationThrottle::not_judged(const Accounts& names)
{
    const std::lock_guard lock{mutex};
    for (const auto& name : names)
    {
        const auto found = accounts.find(name);
        // The entry may be gone already, for instance after a success on the same name.
        if (found == accounts.end())
            continue;
        auto& account = found->second;
        // A hold-off that this guess began is taken back with it; one that it only lengthened
        // stands, as a wrong guess before it earned the most of it.
        if (hold_off_for(account.failures) && !hold_off_for(account.failures - 1))
            account.held_until = account.last_failure;
        if (--account.failures <= 0)
            accounts.erase(found);
    }
}

// Takes no lock itself: the caller must hold the mutex.
void AuthenticationThrottle::forget_old_accounts(Clock::time_point at)
{
    std::erase_if(accounts,
                  [at](const auto& entry)
                  {
                      const auto& account = entry.second;
                      // The later of the two times counts, so an account without a hold-off ages
                      // from its last failure.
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
