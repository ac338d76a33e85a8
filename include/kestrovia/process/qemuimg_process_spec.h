// A run of the disk-image tool, qemu-img, with the arguments its caller chose.
#pragma once

#include <kestrovia/process/process_spec.h>

#include <filesystem>

namespace kestrovia
{
class QemuImgProcessSpec : public ProcessSpec
{
public:
    // Either path may be empty; they only shape the confinement profile.
    explicit QemuImgProcessSpec(const QStringList& args,
                                const std::filesystem::path& source_image = {},
                                const std::filesystem::path& target_image = {});

    // qemu-img beside the daemon; where none is shipped there, the one the host provides.
    QString program() const override;
    QStringList arguments() const override;
    QString apparmor_profile() const override;

private:
    const QStringList args;
    const QString source_image;
    const QString target_image;
};
} // namespace kestrovia
