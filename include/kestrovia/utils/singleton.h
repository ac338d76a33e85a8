// Holder of a process-wide service object, created on first use. Every service that touches the
// operating system is one, so that tests can replace the whole service with a derived mock.
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>
#include <kestrovia/utils/private_pass_provider.h>

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace kestrovia
{
template <typename T>
class Singleton : public PrivatePassProvider<Singleton<T>>, public DisabledCopyMove
{
public:
    using Pass = typename PrivatePassProvider<Singleton<T>>::PrivatePass;

    explicit Singleton(const Pass&) noexcept {}

    static T& instance()
    {
        // std::call_once leaves the flag incomplete when the constructor throws, so a later call
        // tries again.
        std::call_once(once, [] { single = std::make_unique<T>(pass); });
        return *single;
    }

    // Installs a replacement (for instance a mock derived from T) and marks the instance created.
    // The previous instance, if any, is destroyed. Meant for tests and for the programs' start-up.
    template <typename U = T, typename... Args>
    static U& replace(Args&&... args)
    {
        static_assert(std::is_base_of_v<T, U>);
        std::call_once(once, [] {}); // a later instance() must not overwrite the replacement
        auto replacement = std::make_unique<U>(pass, std::forward<Args>(args)...);
        auto& ref = *replacement;
        single = std::move(replacement);
        return ref;
    }

    // Drops any replacement: the next instance() builds a fresh T.
    static void reset()
    {
        single.reset();
        once.~once_flag();
        new (&once) std::once_flag;
    }

private:
    static inline const Pass pass{};
    static inline std::unique_ptr<T> single;
    static inline std::once_flag once;
};
} // namespace kestrovia
