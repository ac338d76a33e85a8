// The daemon-side settings (keys under a prefix, "local." in the client) as a settings handler of
// the client: every operation is one call of the daemon's keys, get or set method, so nothing is
// cached. `set` shows what the daemon reports while it works (log lines, migration progress on a
// spinner, its messages) and asks the user before a bridged network is set up.
#pragma once

#include <kestrovia/rpc/kestrovia.grpc.pb.h>
#include <kestrovia/settings/settings_handler.h>

#include <QString>

#include <set>

namespace kestrovia
{
class Terminal;

class RemoteSettingsHandler : public SettingsHandler
{
public:
    // The stub and the terminal outlive the handler. Nothing is called yet.
    RemoteSettingsHandler(QString key_prefix, Rpc::StubInterface& stub, Terminal* term,
                          int verbosity);

    // Each key once, in order. An unreachable daemon logs "Could not reach daemon." and has no
    // keys; any other failure throws RemoteHandlerException.
    std::set<QString> keys() const override;
    // A key outside the prefix throws UnrecognizedSettingException without a call; a failed call
    // throws RemoteHandlerException.
    QString get(const QString& key) const override;
    void set(const QString& key, const QString& value) override;

private:
    void check_prefix(const QString& key) const;

    const QString key_prefix;
    Rpc::StubInterface& stub;
    Terminal* term;
    const int verbosity;
};
} // namespace kestrovia
