// The GUI's reactive values, all on the GUI thread: a value that tells its watchers only when it
// really changed, keyed families of such values that live as long as someone holds them, and the
// loading / data / error state of an asynchronous value.
#pragma once

#include <kestrovia/client/gui/state/async.h>

#include <QString>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrovia::gui
{
namespace detail
{
template <typename T>
struct is_vector : std::false_type
{
};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type
{
};
template <typename T>
struct is_map : std::false_type
{
};
template <typename K, typename V, typename C, typename A>
struct is_map<std::map<K, V, C, A>> : std::true_type
{
};
template <typename T>
struct is_optional : std::false_type
{
};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type
{
};
template <typename T>
struct is_pair : std::false_type
{
};
template <typename A, typename B>
struct is_pair<std::pair<A, B>> : std::true_type
{
};
} // namespace detail

// Equality by content, also for RPC messages and the containers that hold them.
template <typename T>
bool value_equal(const T& a, const T& b)
{
    if constexpr (std::is_base_of_v<google::protobuf::Message, T>)
        return google::protobuf::util::MessageDifferencer::Equals(a, b);
    else if constexpr (detail::is_vector<T>::value || detail::is_map<T>::value)
    {
        if (a.size() != b.size())
            return false;
        auto left = a.begin();
        for (auto right = b.begin(); right != b.end(); ++left, ++right)
            if (!value_equal(*left, *right))
                return false;
        return true;
    }
    else if constexpr (detail::is_optional<T>::value)
    {
        if (a.has_value() != b.has_value())
            return false;
        return !a || value_equal(*a, *b);
    }
    else if constexpr (detail::is_pair<T>::value)
    {
        using First = std::remove_const_t<typename T::first_type>;
        using Second = std::remove_const_t<typename T::second_type>;
        return value_equal<First>(a.first, b.first) && value_equal<Second>(a.second, b.second);
    }
    else
        return a == b;
}

// Stops one watch when it goes; an empty one stops nothing.
class Watch
{
public:
    Watch() = default;
    explicit Watch(std::function<void()> stop) : stop_hook{std::move(stop)} {}
    Watch(Watch&& other) noexcept : stop_hook{std::exchange(other.stop_hook, nullptr)} {}
    Watch& operator=(Watch&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            stop_hook = std::exchange(other.stop_hook, nullptr);
        }
        return *this;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { reset(); }

    void reset()
    {
        if (auto hook = std::exchange(stop_hook, nullptr))
            hook();
    }

private:
    std::function<void()> stop_hook;
};

// Several watches held as one.
class Watches
{
public:
    Watches& operator+=(Watch watch)
    {
        held.push_back(std::move(watch));
        return *this;
    }
    void clear() { held.clear(); }

private:
    std::vector<Watch> held;
};

// One value; `set` tells the watchers, in the order they started, only when the new value
// differs from the old one under the observable's equality.
template <typename T>
class Observable
{
public:
    using Equality = std::function<bool(const T&, const T&)>;
    using Callback = std::function<void(const T&)>;

    explicit Observable(T initial = T{}, Equality equal = value_equal<T>)
        : state{std::make_shared<State>(std::move(initial), std::move(equal))}
    {
    }
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    // An equality under which every value is new: readers hear every assignment.
    static Equality every_value()
    {
        return [](const T&, const T&) { return false; };
    }

    const T& get() const noexcept { return state->value; }

    // Returns whether the watchers were told.
    bool set(T value)
    {
        if (state->equal(state->value, value))
            return false;
        state->value = std::move(value);
        notify();
        return true;
    }

    // Calls `on_change` with every new value until the watch goes.
    [[nodiscard]] Watch watch(Callback on_change) const
    {
        const auto id = state->next_id++;
        state->callbacks.emplace(id, std::make_shared<Callback>(std::move(on_change)));
        return Watch{[weak = std::weak_ptr<State>{state}, id]
                     {
                         if (auto alive = weak.lock())
                             alive->callbacks.erase(id);
                     }};
    }
    // The same, called with the current value at once too.
    [[nodiscard]] Watch watch_now(Callback on_change) const
    {
        auto watching = watch(on_change);
        on_change(state->value);
        return watching;
    }

    std::size_t watcher_count() const noexcept { return state->callbacks.size(); }

private:
    struct State
    {
        State(T value, Equality equal) : value{std::move(value)}, equal{std::move(equal)} {}
        T value;
        Equality equal;
        int next_id = 0;
        std::map<int, std::shared_ptr<Callback>> callbacks;
    };

    void notify()
    {
        // A watcher may stop itself or others, or set the value again, while it is told.
        const auto keep = state;
        std::vector<std::pair<int, std::shared_ptr<Callback>>> snapshot{keep->callbacks.begin(),
                                                                        keep->callbacks.end()};
        const auto value = keep->value;
        for (const auto& [id, callback] : snapshot)
            if (keep->callbacks.count(id))
                (*callback)(value);
    }

    std::shared_ptr<State> state;
};

// The state of an asynchronous value: loading, a value, or an error that keeps the last value.
template <typename T>
struct AsyncValue
{
    enum class Kind
    {
        loading,
        data,
        error
    };
    Kind kind = Kind::loading;
    std::optional<T> value;
    std::optional<Error> error;

    static AsyncValue loading(std::optional<T> previous = std::nullopt)
    {
        return {Kind::loading, std::move(previous), std::nullopt};
    }
    static AsyncValue data(T value) { return {Kind::data, std::move(value), std::nullopt}; }
    static AsyncValue failed(Error error, std::optional<T> previous = std::nullopt)
    {
        return {Kind::error, std::move(previous), std::move(error)};
    }

    bool is_loading() const noexcept { return kind == Kind::loading; }
    bool has_data() const noexcept { return kind == Kind::data; }
    bool has_error() const noexcept { return kind == Kind::error; }

    friend bool operator==(const AsyncValue& a, const AsyncValue& b)
    {
        return a.kind == b.kind && value_equal(a.value, b.value) && a.error == b.error;
    }
};

// One member per key, made on first use. A kept family holds its members for its own life; a
// transient one only while someone holds the member, and makes it afresh after that.
template <typename Key, typename T>
class Family
{
public:
    using Make = std::function<std::shared_ptr<T>(const Key&)>;
    enum class Lifetime
    {
        kept,
        transient
    };

    Family(Make make, Lifetime lifetime) : make{std::move(make)}, lifetime{lifetime} {}
    Family(const Family&) = delete;
    Family& operator=(const Family&) = delete;

    std::shared_ptr<T> get(const Key& key)
    {
        if (auto existing = find(key))
            return existing;
        auto made = make(key);
        if (lifetime == Lifetime::kept)
            kept_members[key] = made;
        else
            transient_members[key] = made;
        return made;
    }
    // The member when it exists, else null; never makes one.
    std::shared_ptr<T> find(const Key& key) const
    {
        if (const auto found = kept_members.find(key); found != kept_members.end())
            return found->second;
        if (const auto found = transient_members.find(key); found != transient_members.end())
            return found->second.lock();
        return nullptr;
    }

private:
    Make make;
    Lifetime lifetime;
    std::map<Key, std::shared_ptr<T>> kept_members;
    std::map<Key, std::weak_ptr<T>> transient_members;
};
} // namespace kestrovia::gui
