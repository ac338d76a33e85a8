// The GUI's asynchronous values, all settled and observed on the GUI thread: an error as the
// GUI shows it, a future of one result, and a stream of events that starts when listened to.
#pragma once

#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestrovia::gui
{
// An error of the RPC layer (status code and message) or any other error (its text).
class Error
{
public:
    static Error rpc(grpc::StatusCode code, std::string message);
    static Error rpc(const grpc::Status& status);
    static Error other(std::string text);

    bool is_rpc() const noexcept { return rpc_code.has_value(); }
    grpc::StatusCode code() const noexcept { return rpc_code.value_or(grpc::StatusCode::UNKNOWN); }
    // The RPC layer's message, or the other error's text: what the GUI shows.
    const std::string& message() const noexcept { return text; }
    // The whole error, for logs: "gRPC Error (code: 14, message: ...)" for the RPC layer's.
    std::string describe() const;

    // Errors of the RPC layer are equal when code and message are; others when their texts are.
    friend bool operator==(const Error&, const Error&) = default;

private:
    std::optional<grpc::StatusCode> rpc_code;
    std::string text;
};

// The error of a caught exception.
Error error_from_exception(std::exception_ptr exception);

using Done = std::monostate;

template <typename T>
class Promise;

// One result, or an error, or still pending. Continuations run on settlement, in the order they
// were added; one added after settlement runs at once.
template <typename T>
class Future
{
public:
    Future() : state{std::make_shared<State>()} {}

    static Future ready(T value)
    {
        Future future;
        future.state->value = std::move(value);
        return future;
    }
    static Future failed(Error error)
    {
        Future future;
        future.state->error = std::move(error);
        return future;
    }

    bool pending() const noexcept { return !state->value && !state->error; }
    bool has_value() const noexcept { return state->value.has_value(); }
    bool has_error() const noexcept { return state->error.has_value(); }
    const T& value() const { return *state->value; }
    const Error& error() const { return *state->error; }

    void on_settled(std::function<void(const Future&)> continuation) const
    {
        if (!pending())
        {
            continuation(*this);
            return;
        }
        state->continuations.push_back(std::move(continuation));
    }
    void on_value(std::function<void(const T&)> continuation) const
    {
        on_settled(
            [continuation = std::move(continuation)](const Future& future)
            {
                if (future.has_value())
                    continuation(future.value());
            });
    }
    void on_error(std::function<void(const Error&)> continuation) const
    {
        on_settled(
            [continuation = std::move(continuation)](const Future& future)
            {
                if (future.has_error())
                    continuation(future.error());
            });
    }

    // The future of `map` applied to the value; an exception thrown by `map` becomes the error.
    template <typename Map>
    auto then(Map map) const -> Future<std::invoke_result_t<Map, const T&>>
    {
        using R = std::invoke_result_t<Map, const T&>;
        Promise<R> promise;
        on_settled(
            [promise, map = std::move(map)](const Future& future) mutable
            {
                if (future.has_error())
                    return promise.reject(future.error());
                try
                {
                    promise.resolve(map(future.value()));
                }
                catch (...)
                {
                    promise.reject(error_from_exception(std::current_exception()));
                }
            });
        return promise.future();
    }

    // The same future: the two share one state.
    friend bool operator==(const Future& a, const Future& b) { return a.state == b.state; }

private:
    friend class Promise<T>;
    struct State
    {
        std::optional<T> value;
        std::optional<Error> error;
        std::vector<std::function<void(const Future&)>> continuations;
    };

    void settle()
    {
        auto continuations = std::move(state->continuations);
        for (auto& continuation : continuations)
            continuation(*this);
    }

    std::shared_ptr<State> state;
};

template <typename T>
class Promise
{
public:
    Future<T> future() const { return shared; }
    // The first settlement wins; later ones are ignored.
    void resolve(T value)
    {
        if (!shared.pending())
            return;
        shared.state->value = std::move(value);
        shared.settle();
    }
    void reject(Error error)
    {
        if (!shared.pending())
            return;
        shared.state->error = std::move(error);
        shared.settle();
    }

private:
    Future<T> shared;
};

// What a listener hears: events, errors (which do not end the stream by themselves) and the end.
template <typename T>
struct StreamListener
{
    std::function<void(const T&)> on_event;
    std::function<void(const Error&)> on_error;
    std::function<void()> on_done;
};

// The producer's side of one listening.
template <typename T>
class StreamSink
{
public:
    explicit StreamSink(StreamListener<T> listener) : listener{std::move(listener)} {}

    bool active() const noexcept { return !closed; }
    void event(const T& value)
    {
        if (!closed && listener.on_event)
            listener.on_event(value);
    }
    void error(const Error& error)
    {
        if (!closed && listener.on_error)
            listener.on_error(error);
    }
    void done()
    {
        if (closed)
            return;
        closed = true;
        if (listener.on_done)
            listener.on_done();
    }
    // The listener went away: nothing more reaches it.
    void close() noexcept { closed = true; }

private:
    StreamListener<T> listener;
    bool closed = false;
};

class Subscription
{
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_hook{std::move(cancel)} {}
    // Stops listening; the producer is told (a call in progress is cancelled).
    void cancel()
    {
        if (auto hook = std::exchange(cancel_hook, nullptr))
            hook();
    }

private:
    std::function<void()> cancel_hook;
};

// A stream that does nothing until listened to, once.
template <typename T>
class Stream
{
public:
    using Sink = std::shared_ptr<StreamSink<T>>;
    // Starts producing into the sink; returns what stops it.
    using Start = std::function<std::function<void()>(Sink)>;

    explicit Stream(Start start) : start{std::move(start)} {}

    Subscription listen(StreamListener<T> listener) const
    {
        auto sink = std::make_shared<StreamSink<T>>(std::move(listener));
        auto stop = start(sink);
        return Subscription{[sink, stop = std::move(stop)]
                            {
                                sink->close();
                                if (stop)
                                    stop();
                            }};
    }

    // The last event when the stream ends, or null; the first error fails it and stops listening.
    Future<std::optional<T>> last_or_null() const
    {
        Promise<std::optional<T>> promise;
        auto last = std::make_shared<std::optional<T>>();
        auto subscription = std::make_shared<Subscription>();
        *subscription = listen({[last](const T& value) { *last = value; },
                                [promise, subscription](const Error& error) mutable
                                {
                                    promise.reject(error);
                                    subscription->cancel();
                                },
                                [promise, last]() mutable { promise.resolve(*last); }});
        return promise.future();
    }

private:
    Start start;
};
} // namespace kestrovia::gui
