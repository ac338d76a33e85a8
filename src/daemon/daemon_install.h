// "/install": what installing the daemon on a host takes, done by the daemon program itself.
#pragma once

namespace kestrovia
{
// Registers the identity of the user who installs the daemon (made if it does not exist yet) in
// the daemon's client certificate store, when that store is empty, so that this user's client is
// trusted from its first call. A store that holds any certificate is left alone.
void install_client_certificate();

// The whole step: the user's certificate, then the service unit written and enabled (in
// KESTROVIA_SYSTEMD_UNIT_DIR when set), for this program with the storage root in force.
void install_daemon();
} // namespace kestrovia
