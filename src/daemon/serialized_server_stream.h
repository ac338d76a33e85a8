// The reply stream a handler of the daemon is given. Nothing written to it waits for the client:
// replies and log lines are queued in the order they come, and the call's serving thread, the one
// thread that writes to the gRPC stream, writes them out (gRPC allows one write at a time per
// stream). So a client that stops reading holds up nobody but its own serving thread: not the
// event loop, not a worker, not a thread that logs. Replies are never dropped. Log lines wait in
// a bounded queue: a line that finds the queue full is dropped and counted, and the client reads
// in its place how many were dropped.
#pragma once

#include <kestrovia/logging/level.h>
#include <kestrovia/logging/logger.h>

#include <QDateTime>
#include <fmt/format.h>
#include <grpcpp/support/sync_stream.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace kestrovia
{
namespace logging
{
// "[<local time, ISO with milliseconds>] [<level>] [<category>] <message>\n"
inline std::string client_log_line(Level level, CString category, CString message)
{
    const auto timestamp = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString();
    return fmt::format("[{}] [{}] [{}] {}\n", timestamp, as_string(level), category, message);
}
} // namespace logging

template <typename Reply, typename Request>
class SerializedServerStream final : public grpc::ServerReaderWriterInterface<Reply, Request>
{
public:
    // How many log lines may wait for a client that does not read.
    static constexpr std::size_t default_log_line_limit = 1000;

    // `stream` must outlive this object.
    explicit SerializedServerStream(grpc::ServerReaderWriterInterface<Reply, Request>& stream,
                                    std::size_t log_line_limit = default_log_line_limit)
        : stream{stream}, log_line_limit{log_line_limit}
    {
    }
    SerializedServerStream(const SerializedServerStream&) = delete;
    SerializedServerStream& operator=(const SerializedServerStream&) = delete;

    void SendInitialMetadata() override
    {
        Item item;
        item.kind = Item::Kind::metadata;
        queue(std::move(item));
    }

    bool NextMessageSize(std::uint32_t* size) override { return stream.NextMessageSize(size); }

    // Reading goes straight to the stream, beside the writes: a handler waiting for the client's
    // answer must not hold up what is written meanwhile.
    bool Read(Request* request) override { return stream.Read(request); }

    // Queues the reply; false once a write to the client has failed (it is gone) or the call is
    // over, when the reply is dropped.
    bool Write(const Reply& reply, grpc::WriteOptions options) override
    {
        Item item;
        item.reply = reply;
        item.options = options;
        return queue(std::move(item));
    }
    using grpc::internal::WriterInterface<Reply>::Write;

    // Queues a reply that carries a log line, unless `log_line_limit` lines wait already: then it
    // is dropped and counted. False when it was not queued.
    bool write_log_line(Reply reply)
    {
        {
            std::lock_guard lock{mutex};
            if (broken || finished)
                return false;
            if (waiting_log_lines >= log_line_limit)
            {
                ++dropped;
                // One notice stands for a run of lines lost at the same place.
                if (items.empty() || items.back().kind != Item::Kind::drop_notice)
                {
                    Item notice;
                    notice.kind = Item::Kind::drop_notice;
                    items.push_back(std::move(notice));
                }
                ++items.back().dropped;
                return false;
            }
            Item item;
            item.kind = Item::Kind::log_line;
            item.reply = std::move(reply);
            items.push_back(std::move(item));
            ++waiting_log_lines;
        }
        changed.notify_one();
        return true;
    }

    // The call is over: nothing more is queued, and write_until_finished returns once what is
    // queued is written.
    void finish()
    {
        {
            std::lock_guard lock{mutex};
            finished = true;
        }
        changed.notify_all();
    }

    // On the serving thread: writes what is queued, in order, until `finish` and nothing is left.
    void write_until_finished() { write(true); }
    // Writes what is queued now.
    void write_queued() { write(false); }

    // How many log lines the client missed.
    std::size_t dropped_log_lines() const
    {
        std::lock_guard lock{mutex};
        return dropped;
    }

private:
    struct Item
    {
        enum class Kind
        {
            reply,
            log_line,
            drop_notice,
            metadata
        };
        Kind kind{Kind::reply};
        std::optional<Reply> reply;
        grpc::WriteOptions options;
        std::size_t dropped{0};
    };

    bool queue(Item item)
    {
        {
            std::lock_guard lock{mutex};
            if (broken || finished)
                return false;
            items.push_back(std::move(item));
        }
        changed.notify_one();
        return true;
    }

    void write(bool until_finished)
    {
        for (;;)
        {
            Item item;
            {
                std::unique_lock lock{mutex};
                if (until_finished)
                    changed.wait(lock, [this] { return !items.empty() || finished; });
                if (items.empty())
                    return;
                item = std::move(items.front());
                items.pop_front();
                if (item.kind == Item::Kind::log_line)
                    --waiting_log_lines;
                if (broken)
                    continue;
            }
            if (!write_item(item))
            {
                std::lock_guard lock{mutex};
                broken = true;
            }
        }
    }

    bool write_item(Item& item)
    {
        switch (item.kind)
        {
        case Item::Kind::metadata:
            stream.SendInitialMetadata();
            return true;
        case Item::Kind::drop_notice:
        {
            Reply notice;
            notice.set_log_line(logging::client_log_line(
                logging::Level::warning, "rpc",
                item.dropped == 1
                    ? std::string{"1 log line was dropped here: the client did not read it in time"}
                    : fmt::format("{} log lines were dropped here: the client did not read them "
                                  "in time",
                                  item.dropped)));
            return stream.Write(notice, grpc::WriteOptions{});
        }
        case Item::Kind::reply:
        case Item::Kind::log_line:
            break;
        }
        return stream.Write(*item.reply, item.options);
    }

    grpc::ServerReaderWriterInterface<Reply, Request>& stream;
    const std::size_t log_line_limit;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Item> items;
    std::size_t waiting_log_lines{0};
    std::size_t dropped{0};
    bool broken{false};
    bool finished{false};
};
} // namespace kestrovia
