// The daemon's own settings: the five "local." keys kept in the daemon settings file
// "kestroviad.conf", and the watch over that file that restarts the daemon when what it holds
// changes.
#pragma once

#include <QString>

namespace kestrovia::daemon
{
inline constexpr auto bridged_network_key = "local.bridged-network";
inline constexpr auto privileged_mounts_key = "local.privileged-mounts";
inline constexpr auto driver_key = "local.driver";
inline constexpr auto passphrase_key = "local.passphrase";
inline constexpr auto mirror_key = "local.image.mirror";

// The main loop ends with this code when the settings in the daemon settings file change.
inline constexpr int settings_changed_exit_code = 42;

// Builds the specs (the platform's extra ones first, so they win) and registers their persistent
// handler for the rest of the process. Call once, after the application object exists and before
// the daemon configuration is built.
void register_global_settings_handlers();

// <Platform::daemon_config_home()>/kestroviad.conf, computed once per process.
QString daemon_settings_file_path();

// Creates the settings file (owner-only: it holds the passphrase digest) if it is missing, and
// ends the application's event loop with settings_changed_exit_code, logging the keys and the
// reason, at the first change of the settings it holds (a rewrite with the same settings, or a
// change of its mode, is none). Throws "Unable to create config file "<path>"" when the file
// cannot be made.
void watch_daemon_settings_file();

// Whether the daemon restarts to apply changed settings: when the watched file holds other
// settings than at the start and no restart was asked for yet, asks for it now (as the watch
// itself does at the file's next event). False without a watch.
bool restart_if_settings_changed();

// The rules of the keys, also for callers that normalise a value before they set it.
// Any letter case of "hcs", "hyperv", "hyper-v", "virtualbox", "vbox"; stored lower case with the
// aliases resolved.
QString interpret_driver(const QString& value);
// "" or text that begins with "https://", stored with a final "/".
QString interpret_mirror(const QString& value);
// "" stays ""; anything else becomes its passphrase digest.
QString interpret_passphrase(const QString& value);

// Whether `offered` is the passphrase whose digest is `stored_digest` (as "local.passphrase"
// holds it). The digests are compared in constant time; no stored digest matches nothing.
bool passphrase_matches(const QString& stored_digest, const QString& offered);
} // namespace kestrovia::daemon
