/*
 * Checks a lazily built, replaceable singleton and exceptions that format their own message.
 * Service counts its constructions and can be told to fail, which lets the tests observe
 * concurrent first use and retry after a failure. That state is shared by the process, so each
 * singleton test begins with a reset.
 */
#include <kestrovia/utils/formatted_exception_base.h>
#include <kestrovia/utils/singleton.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kv = kestrovia;

namespace
{
std::atomic<int> constructions{0};
std::atomic<int> failures_left{0};

struct Service : kv::Singleton<Service>
{
    // The count goes up before the possible throw, so failed attempts are counted too. A throw
    // here leaves the constructor unfinished, and the next call to instance() has to try again.
    explicit Service(const Singleton<Service>::Pass& pass) : Singleton{pass}
    {
        ++constructions;
        if (failures_left > 0)
        {
            --failures_left;
            throw std::runtime_error{"not yet"};
        }
    }
    virtual int answer() const { return 1; }
};

struct MockService : Service
{
    using Service::Service;
    int answer() const override { return 2; }
};

struct Unprintable
{
};
} // namespace

// The specialization must be declared before the first formatting of Unprintable below; its throw
// simulates an argument whose formatter fails.
template <>
struct fmt::formatter<Unprintable> : fmt::formatter<std::string_view>
{
    auto format(const Unprintable&, fmt::format_context&) const -> fmt::format_context::iterator
    {
        throw std::logic_error{"cannot print"};
    }
};

TEST(Singleton, concurrentFirstUseConstructsOnce)
{
    Service::reset();
    constructions = 0;
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so no lock is needed; the slots are read after the
    // joins.
    std::vector<Service*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { seen[i] = &Service::instance(); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(constructions, 1);
    for (auto* s : seen)
        EXPECT_EQ(s, seen[0]);
}

TEST(Singleton, failedConstructionIsRetried)
{
    Service::reset();
    // Just one failure is armed: the first call uses it up and throws, the second constructs
    // normally.
    failures_left = 1;
    EXPECT_THROW(Service::instance(), std::runtime_error);
    EXPECT_EQ(Service::instance().answer(), 1);
}

TEST(Singleton, replacementIsWhatInstanceReturns)
{
    Service::reset();
    Service::replace<MockService>();
    EXPECT_EQ(Service::instance().answer(), 2);
    // A reset drops the replacement as well, so the next use builds a plain Service again.
    Service::reset();
    EXPECT_EQ(Service::instance().answer(), 1);
}

TEST(FormattedException, formatsItsMessage)
{
    kv::FormattedExceptionBase<> e{"value {} of {}", 3, "x"};
    EXPECT_STREQ(e.what(), "value 3 of x");
}

TEST(FormattedException, formattingFailureKeepsTypeAndExplains)
{
    try
    {
        throw kv::FormattedExceptionBase<std::out_of_range>{"bad {}", Unprintable{}};
    }
    catch (const std::out_of_range& e)
    {
        // The handler takes only std::out_of_range, so the formatter's std::logic_error escaping
        // in its place would fail the test.
        EXPECT_STREQ(e.what(), "[Error while formatting the exception string]\n"
                               "Format string: `bad {}`\nFormat error: `cannot print`");
    }
}

TEST(FormattedException, systemErrorCarriesItsCode)
{
    const auto code = std::make_error_code(std::errc::permission_denied);
    kv::FormattedExceptionBase<std::system_error> e{code, "open {}", "f"};
    EXPECT_EQ(e.code(), code);
    // std::system_error adds the code's own description to the text, so only the formatted part is
    // searched for.
    EXPECT_NE(std::string{e.what()}.find("open f"), std::string::npos);
}
