// Streams the daemon's log lines to the client of one call while the call runs: registered with
// the process-wide multiplexing logger, it receives every line logged anywhere in the daemon and
// writes those at or below the call's verbosity as "log_line" replies of the call's own type.
#pragma once

#include <kestrovia/logging/level.h>
#include <kestrovia/logging/logger.h>
#include <kestrovia/logging/multiplexing_logger.h>

#include <QDateTime>
#include <fmt/format.h>
#include <grpcpp/support/sync_stream.h>

#include <cstdint>

namespace kestrovia::logging
{
// "[<local time, ISO with milliseconds>] [<level>] [<category>] <message>\n"
inline std::string client_log_line(Level level, CString category, CString message)
{
    const auto timestamp = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString();
    return fmt::format("[{}] [{}] [{}] {}\n", timestamp, as_string(level), category, message);
}

template <typename Reply, typename Request>
class ClientLogger : public Logger
{
public:
    // Writes go through `server`, which must serialise them with the handler's own replies (see
    // SerializedServerStream); no line is written when it is null. Both pointers must outlive
    // this object.
    ClientLogger(std::int32_t verbosity_level,
                 grpc::ServerReaderWriterInterface<Reply, Request>* server,
                 MultiplexingLogger* multiplexing_logger)
        : Logger{Level::error}, verbosity_level{verbosity_level}, server{server},
          multiplexing_logger{multiplexing_logger}
    {
        multiplexing_logger->add_logger(this);
    }

    // Waits for log calls in progress, so that none runs on a destroyed logger.
    ~ClientLogger() override { multiplexing_logger->remove_logger(this); }

    void log(Level level, CString category, CString message) const override
    {
        if (static_cast<std::int32_t>(level) > verbosity_level || !server)
            return;

        Reply reply;
        reply.set_log_line(client_log_line(level, category, message));
        // A client that is gone loses its lines; the call goes on.
        server->Write(reply);
    }

private:
    const std::int32_t verbosity_level;
    grpc::ServerReaderWriterInterface<Reply, Request>* const server;
    MultiplexingLogger* const multiplexing_logger;
};
} // namespace kestrovia::logging
