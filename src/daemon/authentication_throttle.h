// How often one client may guess the passphrase: its first few wrong guesses cost nothing, every
// further one doubles the time it must wait before the next guess is heard, up to a minute. A
// right guess clears its account. Clients are told apart by their certificates, so that one that
// guesses holds back nobody else. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kestrovia::daemon
{
class AuthenticationThrottle
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int free_failures = 3;
    static constexpr std::chrono::seconds longest_hold_off{60};
    // How many clients are remembered at most; the longest forgotten go first.
    static constexpr std::size_t remembered_clients = 4096;

    explicit AuthenticationThrottle(std::function<Clock::time_point()> now = Clock::now);

    // How long the client must still wait before a guess of its is heard; none when it may guess.
    std::optional<std::chrono::seconds> hold_off(const std::string& client);
    // Records a wrong guess; returns how many the client made in a row, and the hold-off it now
    // has, if any.
    struct Failure
    {
        int in_a_row{0};
        std::optional<std::chrono::seconds> hold_off;
    };
    Failure failed(const std::string& client);
    void succeeded(const std::string& client);

private:
    struct Account
    {
        int failures{0};
        Clock::time_point last_failure;
        Clock::time_point held_until;
    };
    void forget_old_accounts(Clock::time_point now);

    const std::function<Clock::time_point()> now;
    std::mutex mutex;
    std::map<std::string, Account> accounts;
};
} // namespace kestrovia::daemon
