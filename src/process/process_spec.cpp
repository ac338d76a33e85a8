/*
 * Provides the defaults that a ProcessSpec falls back on and a plain spec made of just a program
 * and its arguments. The defaults give the child the system environment without proxy settings,
 * and log its standard error as warnings.
 */
#include <kestrovia/process/process_spec.h>

namespace kestrovia
{
namespace
{
class SimpleProcessSpec : public ProcessSpec
{
public:
    SimpleProcessSpec(const QString& program, const QStringList& arguments)
        : cmd{program}, args{arguments}
    {
    }

    QString program() const override { return cmd; }

    QStringList arguments() const override { return args; }

    QString apparmor_profile() const override { return {}; }

private:
    const QString cmd;
    const QStringList args;
};
} // namespace

QStringList ProcessSpec::arguments() const
{
    return {};
}

QProcessEnvironment ProcessSpec::environment() const
{
    return child_environment();
}

QString ProcessSpec::working_directory() const
{
    // Null, which BasicProcess takes as a request to leave the working directory alone.
    return {};
}

logging::Level ProcessSpec::error_log_level() const
{
    return logging::Level::warning;
}

bool ProcessSpec::logs_standard_error() const
{
    return true;
}

QString ProcessSpec::identifier() const
{
    return {};
}

QString ProcessSpec::apparmor_profile_name() const
{
    const auto id = identifier();
    // The last path component: "/usr/bin/qemu-img" gives "kestrovia.qemu-img", and with the
    // identifier "vm.1a2b" it gives "kestrovia.vm.1a2b.qemu-img".
    const auto name = program().section('/', -1);
    return id.isNull() ? QStringLiteral("kestrovia.%1").arg(name)
                       : QStringLiteral("kestrovia.%1.%2").arg(id, name);
}

QProcessEnvironment child_environment()
{
    auto environment = QProcessEnvironment::systemEnvironment();
    // keys() returns a separate list, so removing entries does not disturb the loop. The suffix
    // match covers names such as HTTPS_PROXY and no_proxy.
    for (const auto& name : environment.keys())
        if (name.endsWith(QStringLiteral("_proxy"), Qt::CaseInsensitive))
            environment.remove(name);
    return environment;
}

std::unique_ptr<ProcessSpec> simple_process_spec(const QString& program,
                                                 const QStringList& arguments)
{
    return std::make_unique<SimpleProcessSpec>(program, arguments);
}
} // namespace kestrovia
