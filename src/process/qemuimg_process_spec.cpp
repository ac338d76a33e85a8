/*
 * Describes one run of qemu-img: which binary to use, its arguments and the AppArmor profile that
 * confines it. The profile is derived from the same program() that is started, and grants access
 * to the source and target images given at construction.
 */
#include "process_spec_paths.h"

#include <kestrovia/process/qemuimg_process_spec.h>

#include <QFileInfo>
#include <QStandardPaths>

namespace kestrovia
{
namespace
{
// Lines of two blanks inside the braces; %1 profile name, %2 extra capability, %3 the library rule
// below the root, %4 program, %5 image rules, %6 signal peer.
constexpr auto profile_template = R"(#include <tunables/global>
profile %1 flags=(attach_disconnected) {
  #include <abstractions/base>

  # locking memory and reading directories regardless of their permissions
  capability ipc_lock,
  capability dac_read_search,
  %2

  # the tool itself and its libraries
  %4 ixr,
  %3 rm,

  # libraries of the package system's base runtime
  /tolv/core*/*/{usr/,}lib/@{multiarch}/{,**/}*.so* rm,

  # the images it works on
%5
  # the daemon may signal the tool
  signal (receive) peer=%6,
}
)";
} // namespace

QemuImgProcessSpec::QemuImgProcessSpec(const QStringList& args,
                                       const std::filesystem::path& source_image,
                                       const std::filesystem::path& target_image)
    : args{args}, source_image{QString::fromStdString(source_image.string())},
      target_image{QString::fromStdString(target_image.string())}
{
}

// A copy beside the daemon wins over one on the search path. If neither exists, the path beside
// the daemon is returned all the same, so the start fails with a concrete path in its error.
QString QemuImgProcessSpec::program() const
{
    const auto beside_daemon = detail::application_directory() + QStringLiteral("/qemu-img");
    if (QFileInfo{beside_daemon}.isExecutable())
        return beside_daemon;

    const auto on_host = QStandardPaths::findExecutable(QStringLiteral("qemu-img"));
    return on_host.isEmpty() ? beside_daemon : on_host;
}

QStringList QemuImgProcessSpec::arguments() const
{
    return args;
}

QString QemuImgProcessSpec::apparmor_profile() const
{
    // Outside the package the tool reads images wherever the daemon keeps them.
    const auto [root, signal_peer] = detail::package_profile_values();
    // With a package root the placeholder becomes an empty line; without one the tool may also
    // bypass file permission checks.
    const auto extra_capability = root ? QString{} : QStringLiteral("capability dac_override,");

    QString images;
    // An empty path is skipped, since quoting it would yield a rule for no file. The others get
    // read, write and lock access, one line each.
    for (const auto& image : {source_image, target_image})
        if (!image.isEmpty())
            images += QStringLiteral("  %1 rwk,\n").arg(detail::apparmor_quoted(image));

    // The values must follow the numbering of the placeholders. They are filled in by a single
    // call, so a "%1" within an image path stays as it is. Without a package root the library rule
    // starts at "/", which makes it match the host's own library directories.
    return QString::fromLatin1(profile_template)
        .arg(apparmor_profile_name(), extra_capability,
             detail::apparmor_quoted(root.value_or(QString{}),
                                     QStringLiteral("/{usr/,}lib/@{multiarch}/{,**/}*.so*")),
             detail::apparmor_quoted(program()), images, signal_peer);
}
} // namespace kestrovia
