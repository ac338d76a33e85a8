// The description of one child program: what to run, with which arguments and environment, where,
// and at which level its standard-error output is logged.
#pragma once

#include <kestrovia/logging/level.h>

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

namespace kestrovia
{
class ProcessSpec
{
public:
    virtual ~ProcessSpec() = default;

    virtual QString program() const = 0;
    virtual QStringList arguments() const;
    // `child_environment()`.
    virtual QProcessEnvironment environment() const;
    // A null text leaves the child in the daemon's working directory.
    virtual QString working_directory() const;
    virtual logging::Level error_log_level() const;
    // Whether the child's standard error goes to the log at all. A child whose error output may
    // carry secrets answers false and logs it itself, masked.
    virtual bool logs_standard_error() const;
    virtual QString apparmor_profile() const = 0;
    virtual QString identifier() const;

    // "kestrovia.", then the identifier and a point when there is one, then the program's file
    // name.
    QString apparmor_profile_name() const;
};

// The daemon's own environment, read when called, less the proxy variables ("http_proxy",
// "HTTPS_PROXY", "no_proxy" and the like, in either case): the proxy is the daemon's own for its
// downloads, no program it runs reaches the network through one, and the user and password a proxy
// address may hold stay with the daemon.
QProcessEnvironment child_environment();

// A spec of just a program and its arguments.
std::unique_ptr<ProcessSpec> simple_process_spec(const QString& program,
                                                 const QStringList& arguments = {});
} // namespace kestrovia
