// The daemon's requests, one line each. The RPC server's service methods and signals, the
// Daemon's slots and the connection of each signal to its slot are made from this list, so that
// a new request is its messages in the proto, a line here and its handler in a family. The order
// is also the RPC fuzz target's: a new request goes at the end.
//
// KESTROVIA_DAEMON_REQUESTS(X) calls X(method, Type, signal, gate, admission) for each request:
// - method: the service's method, and the Daemon's slot of the same name;
// - Type: its messages are Type##Request and Type##Reply;
// - signal: DaemonRpc's signal that carries the call to the Daemon;
// - gate: `gated` when the request changes instances, mounts, snapshots, zones or settings and is
//   refused while a driver migration runs, `direct` when it is served all the same;
// - admission: `certificate` when the caller's certificate must be in the store (the server's
//   method is made from the list), `passphrase` for authenticate, whose method DaemonRpc writes
//   itself.
// The list is a macro rather than a file included in place, because moc reads the signals that
// it declares and does not follow an include inside a class.
#pragma once

// clang-format off
#define KESTROVIA_DAEMON_REQUESTS(X)                                               \
    X(create,       Launch,       on_create,       gated,  certificate)            \
    X(launch,       Launch,       on_launch,       gated,  certificate)            \
    X(purge,        Purge,        on_purge,        gated,  certificate)            \
    X(find,         Find,         on_find,         direct, certificate)            \
    X(info,         Info,         on_info,         direct, certificate)            \
    X(list,         List,         on_list,         direct, certificate)            \
    X(clone,        Clone,        on_clone,        gated,  certificate)            \
    X(networks,     Networks,     on_networks,     direct, certificate)            \
    X(mount,        Mount,        on_mount,        gated,  certificate)            \
    X(recover,      Recover,      on_recover,      gated,  certificate)            \
    X(ssh_info,     SSHInfo,      on_ssh_info,     direct, certificate)            \
    X(start,        Start,        on_start,        gated,  certificate)            \
    X(stop,         Stop,         on_stop,         gated,  certificate)            \
    X(suspend,      Suspend,      on_suspend,      gated,  certificate)            \
    X(restart,      Restart,      on_restart,      gated,  certificate)            \
    X(delet,        Delete,       on_delete,       gated,  certificate)            \
    X(umount,       Umount,       on_umount,       gated,  certificate)            \
    X(version,      Version,      on_version,      direct, certificate)            \
    X(get,          Get,          on_get,          direct, certificate)            \
    X(set,          Set,          on_set,          gated,  certificate)            \
    X(keys,         Keys,         on_keys,         direct, certificate)            \
    X(authenticate, Authenticate, on_authenticate, direct, passphrase)             \
    X(snapshot,     Snapshot,     on_snapshot,     gated,  certificate)            \
    X(restore,      Restore,      on_restore,      gated,  certificate)            \
    X(daemon_info,  DaemonInfo,   on_daemon_info,  direct, certificate)            \
    X(wait_ready,   WaitReady,    on_wait_ready,   direct, certificate)            \
    X(zones,        Zones,        on_zones,        direct, certificate)            \
    X(zones_state,  ZonesState,   on_zones_state,  gated,  certificate)
// clang-format on
