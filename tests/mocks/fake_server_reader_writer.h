// The reply stream of one call, as a handler of the daemon sees it: records every reply written,
// hands out the requests the test queued, and can be made to fail its writes (a client that is
// gone). Safe to use from several threads.
#pragma once

#include <grpcpp/support/sync_stream.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace kestrovia::test
{
template <typename Reply, typename Request>
class FakeServerReaderWriter : public grpc::ServerReaderWriterInterface<Reply, Request>
{
public:
    void SendInitialMetadata() override {}

    bool NextMessageSize(std::uint32_t* size) override
    {
        *size = UINT32_MAX;
        return true;
    }

    bool Read(Request* request) override
    {
        // A client slow to answer.
        if (before_read)
            before_read();
        std::lock_guard lock{mutex};
        if (requests.empty())
            return false;
        *request = requests.front();
        requests.pop_front();
        return true;
    }

    bool Write(const Reply& reply, grpc::WriteOptions) override
    {
        std::lock_guard lock{mutex};
        if (!accept_writes)
            return false;
        written.push_back(reply);
        return true;
    }
    using grpc::internal::WriterInterface<Reply>::Write;

    void queue_request(Request request)
    {
        std::lock_guard lock{mutex};
        requests.push_back(std::move(request));
    }

    void fail_writes()
    {
        std::lock_guard lock{mutex};
        accept_writes = false;
    }

    std::function<void()> before_read;

    std::vector<Reply> replies() const
    {
        std::lock_guard lock{mutex};
        return written;
    }

private:
    mutable std::mutex mutex;
    std::deque<Request> requests;
    std::vector<Reply> written;
    bool accept_writes = true;
};
} // namespace kestrovia::test
