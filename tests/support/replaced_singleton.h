// Installs a replacement (usually a mock) of a singleton for the lifetime of this guard; the next
// instance() after it is destroyed builds the real object again.
#pragma once

#include <kestrovia/utils/singleton.h>

#include <gmock/gmock.h>

#include <utility>

namespace kestrovia::test
{
template <typename T, typename Replacement,
          template <typename> class Strictness = testing::NiceMock>
class ReplacedSingleton
{
public:
    using Installed = Strictness<Replacement>;

    template <typename... Args>
    explicit ReplacedSingleton(Args&&... args)
        : installed{&Singleton<T>::template replace<Installed>(std::forward<Args>(args)...)}
    {
    }
    ~ReplacedSingleton() { Singleton<T>::reset(); }
    ReplacedSingleton(const ReplacedSingleton&) = delete;
    ReplacedSingleton& operator=(const ReplacedSingleton&) = delete;

    Installed& operator*() const noexcept { return *installed; }
    Installed* operator->() const noexcept { return installed; }

private:
    Installed* installed;
};
} // namespace kestrovia::test
