// Streams the daemon's log lines to the client of one call while the call runs: registered with
// the process-wide multiplexing logger, it receives every line logged anywhere in the daemon and
// queues those at or below the call's verbosity as "log_line" replies of the call's own type on
// the call's stream, which drops what a client that does not read has not taken: logging never
// waits for a client.
#pragma once

#include "serialized_server_stream.h"

#include <kestrovia/logging/level.h>
#include <kestrovia/logging/logger.h>
#include <kestrovia/logging/multiplexing_logger.h>

#include <cstdint>

namespace kestrovia::logging
{
template <typename Reply, typename Request>
class ClientLogger : public Logger
{
public:
    // No line is written when `server` is null. Both pointers must outlive this object.
    ClientLogger(std::int32_t verbosity_level, SerializedServerStream<Reply, Request>* server,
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
        // A client that is gone, or does not read, loses its lines; the call goes on.
        server->write_log_line(std::move(reply));
    }

private:
    const std::int32_t verbosity_level;
    SerializedServerStream<Reply, Request>* const server;
    MultiplexingLogger* const multiplexing_logger;
};
} // namespace kestrovia::logging
