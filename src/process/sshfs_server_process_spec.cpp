/*
 * Describes one sftp_mountd process that serves a shared folder to an instance: its command line,
 * reduced environment and AppArmor profile. The configuration is kept as a member and each method
 * derives its result from it. The hash of the source path, computed once in the constructor, goes
 * into the identifier and from there into the profile name, which keeps the profiles of several
 * folders of one instance apart.
 */
#include "process_spec_paths.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/process/sshfs_server_process_spec.h>

#include <QCryptographicHash>
#include <QDir>

namespace kestrovia
{
namespace
{
// Four blanks inside the braces; %1 profile name, %2 signal peer, %3 the server program, %4 and %5
// the library rules below the root, %6 and %7 the shared folder and what lies below it.
constexpr auto profile_template = R"(#include <tunables/global>
profile %1 flags=(attach_disconnected) {
    #include <abstractions/base>
    #include <abstractions/nameservice>

    # reading and searching host directories regardless of their permissions
    capability dac_override,
    capability dac_read_search,
    # changing ownership and permissions of files
    capability chown,
    capability fsetid,
    capability fowner,
    # acting under the identifiers of the user's maps
    capability setuid,
    capability setgid,

    # the daemon may signal the server
    signal (receive) peer=%2,

    # the system's memory-node information
    /sys/devices/system/node/ r,
    /sys/devices/system/node/node[0-9]*/meminfo r,

    # the server program and its libraries
    %3 ixr,
    %4 rm,
    # libraries of the build's dependency tree, one directory per target
    %5 rm,
    # libraries of the package system's base runtime
    /tolv/core*/*/{usr/,}lib/@{multiarch}/{,**/}*.so* rm,

    # the shared folder, and nothing else of the host's files
    %6 rw,
    %7 rwlk,
}
)";

// The pairs as "host:instance," each, so a non-empty map ends with a comma.
QString list_form(const id_mappings& mappings)
{
    // For example, host 1000 to instance 0 and host 1001 to instance 1 give "1000:0,1001:1,". An
    // empty map gives an empty string, which still takes its place among the arguments.
    QString text;
    for (const auto& [host, instance] : mappings)
        text += QStringLiteral("%1:%2,").arg(host).arg(instance);
    return text;
}

// What sftp_mountd may keep of the daemon's environment: locale, time zone and search path.
bool passes_to_mount_server(const QString& name)
{
    static const QStringList kept{"PATH", "HOME",     "USER", "LOGNAME",
                                  "LANG", "LANGUAGE", "TZ",   "TMPDIR"};
    // Names are compared whole and case-sensitively, except for the locale variables, which match
    // by prefix: LC_ALL and LC_TIME both pass.
    return kept.contains(name) || name.startsWith(QStringLiteral("LC_"));
}
} // namespace

// Eight hexadecimal digits are 32 bits of the digest: enough to tell a handful of folders apart,
// but no guarantee of uniqueness.
SSHFSServerProcessSpec::SSHFSServerProcessSpec(const SSHFSServerConfig& config)
    : config{config}, source_hash{
                          QString::fromLatin1(QCryptographicHash::hash(config.source_path.toUtf8(),
                                                                       QCryptographicHash::Sha256)
                                                  .toHex()
                                                  .left(8))}
{
}

QString SSHFSServerProcessSpec::program() const
{
    return detail::application_directory() + QStringLiteral("/sftp_mountd");
}

// The arguments are positional, so a change of their order or number has to be matched in
// sftp_mountd. The last one hands on the daemon's logging level at the time of the call, as a
// number.
QStringList SSHFSServerProcessSpec::arguments() const
{
    return {config.host,
            QString::number(config.port),
            config.username,
            config.source_path,
            config.target_path,
            list_form(config.uid_mappings),
            list_form(config.gid_mappings),
            QString::number(static_cast<int>(logging::get_logging_level()))};
}

QProcessEnvironment SSHFSServerProcessSpec::environment() const
{
    const auto daemon = QProcessEnvironment::systemEnvironment();
    // Starts empty and copies what is allowed, so a new variable in the daemon's environment stays
    // out of the child unless it is added to the list.
    QProcessEnvironment env;
    for (const auto& name : daemon.keys())
        if (passes_to_mount_server(name))
            env.insert(name, daemon.value(name));
    // The key travels in the environment because command lines can be read by other users of the
    // host through the process list.
    env.insert(QStringLiteral("KEY"), config.private_key);
    return env;
}

logging::Level SSHFSServerProcessSpec::error_log_level() const
{
    return logging::Level::debug;
}

QString SSHFSServerProcessSpec::identifier() const
{
    // With instance "vm" and hash "1a2b3c4d", the profile is named
    // "kestrovia.vm.1a2b3c4d.sftp_mountd".
    return QStringLiteral("%1.%2").arg(config.instance, source_hash);
}

QString SSHFSServerProcessSpec::apparmor_profile() const
{
    const auto [package_root, signal_peer] = detail::package_profile_values();
    // Outside the package the root is the parent of the daemon's directory: "/opt/k/bin" gives
    // "/opt/k". The ".." has to be folded away, because AppArmor matches resolved paths and a rule
    // containing it would match nothing.
    const auto root = package_root.value_or(
        QDir::cleanPath(detail::application_directory() + QStringLiteral("/..")));

    using detail::apparmor_quoted;
    return QString::fromLatin1(profile_template)
        .arg(apparmor_profile_name(), signal_peer, apparmor_quoted(root, "/bin/sftp_mountd"),
             apparmor_quoted(root, "/{usr/,}lib/**"), apparmor_quoted(root, "/*/lib/**.so*"),
             apparmor_quoted(config.source_path, "/"), apparmor_quoted(config.source_path, "/**"));
}
} // namespace kestrovia
