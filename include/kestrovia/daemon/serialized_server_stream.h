// The reply stream a handler of the daemon is given: the call's gRPC stream with its writes
// under one lock, which the call's client logger shares, so that a reply and a log line never
// overlap on the wire (gRPC allows one write at a time per stream).
#pragma once

#include <grpcpp/support/sync_stream.h>

#include <cstdint>
#include <mutex>

namespace kestrovia
{
template <typename Reply, typename Request>
class SerializedServerStream final : public grpc::ServerReaderWriterInterface<Reply, Request>
{
public:
    // `stream` must outlive this object.
    explicit SerializedServerStream(grpc::ServerReaderWriterInterface<Reply, Request>& stream)
        : stream{stream}
    {
    }
    SerializedServerStream(const SerializedServerStream&) = delete;
    SerializedServerStream& operator=(const SerializedServerStream&) = delete;

    void SendInitialMetadata() override
    {
        std::lock_guard lock{write_mutex};
        stream.SendInitialMetadata();
    }

    bool NextMessageSize(std::uint32_t* size) override { return stream.NextMessageSize(size); }

    // Reading may go on beside a write (gRPC allows one of each at a time): a handler waiting for
    // the client's answer must not hold up the log lines.
    bool Read(Request* request) override { return stream.Read(request); }

    bool Write(const Reply& reply, grpc::WriteOptions options) override
    {
        std::lock_guard lock{write_mutex};
        return stream.Write(reply, options);
    }
    using grpc::internal::WriterInterface<Reply>::Write;

private:
    grpc::ServerReaderWriterInterface<Reply, Request>& stream;
    std::mutex write_mutex;
};
} // namespace kestrovia
