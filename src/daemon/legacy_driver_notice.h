// While the daemon runs on a deprecated driver, some handlers open every call with a notice that
// names the driver and tells the user how to switch.
#pragma once

#include <kestrovia/daemon/daemon_settings.h>
#include <kestrovia/settings/settings.h>

#include <grpcpp/support/sync_stream.h>

#include <string>

namespace kestrovia
{
// Header, empty line, advice, empty line. `hyperv` picks the advice to migrate; otherwise the
// advice warns that the instances stay behind.
std::string format_legacy_driver_notice(const std::string& display_name, bool hyperv);

// The notice of the driver `local.driver` names, or nothing for a driver that is not deprecated
// (the names compare exactly).
std::string legacy_driver_notice_for(const std::string& driver);

// Writes the notice as the `log_line` of one reply when the current driver is deprecated. The
// setting is read on every call, so that a change of driver shows at once. A failed read
// propagates to the handler; a failed write is ignored.
template <typename Reply, typename Request>
void send_legacy_driver_warning(grpc::ServerReaderWriterInterface<Reply, Request>* server)
{
    const auto notice =
        legacy_driver_notice_for(Settings::instance().get(daemon::driver_key).toStdString());
    if (notice.empty())
        return;
    Reply reply;
    reply.set_log_line(notice);
    server->Write(reply);
}
} // namespace kestrovia
