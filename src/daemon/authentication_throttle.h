// How often the passphrase may be guessed: the first few wrong guesses of an account cost
// nothing, every further one doubles the time the account must wait before its next guess is
// heard, up to a minute. A guess is made by several accounts at once (the caller's certificate and
// the place it calls from), and is heard only while none of them must wait, so that a guesser
// gains nothing by making a new certificate for each guess. A guess counts as wrong from the
// moment it is heard, so that guesses sent side by side are held back as those sent one after
// another are; a right one clears its accounts. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrovia::daemon
{
class AuthenticationThrottle
{
public:
    using Clock = std::chrono::steady_clock;
    using Accounts = std::vector<std::string>;
    static constexpr int free_failures = 3;
    static constexpr std::chrono::seconds longest_hold_off{60};
    // How many accounts are remembered at most; the longest forgotten go first.
    static constexpr std::size_t remembered_clients = 4096;

    explicit AuthenticationThrottle(std::function<Clock::time_point()> now = Clock::now);

    // A guess of the accounts: either how long they must still wait before one is heard, or,
    // when it is heard, what it costs them should it be wrong (it is counted as wrong already).
    struct Failure
    {
        int in_a_row{0};
        std::optional<std::chrono::seconds> hold_off;
    };
    struct Guess
    {
        std::optional<std::chrono::seconds> wait;
        Failure if_wrong;
    };
    Guess guess(const Accounts& accounts);
    // The guess was right: its accounts are cleared.
    void succeeded(const Accounts& accounts);
    // The guess was never judged (no passphrase is set, the call failed): it does not count.
    void not_judged(const Accounts& accounts);

private:
    struct Account
    {
        int failures{0};
        Clock::time_point last_failure;
        Clock::time_point held_until;
    };
    void forget_old_accounts(Clock::time_point now);
    static std::optional<std::chrono::seconds> hold_off_for(int failures);

    const std::function<Clock::time_point()> now;
    std::mutex mutex;
    std::map<std::string, Account> accounts;
};
} // namespace kestrovia::daemon
