// The in-place reads and edits of an instance's first-boot seed image, as one replaceable
// service.
#pragma once

#include <kestrovia/utils/singleton.h>

#include <filesystem>
#include <string>

namespace kestrovia
{
class BootquillFileOps : public Singleton<BootquillFileOps>
{
public:
    explicit BootquillFileOps(const PrivatePass& pass) noexcept;

    // The "instance-id" of the seed's meta-data: its text, "null" for a null value; the YAML
    // library's error when it is missing or not a scalar.
    virtual std::string read_instance_id(const std::filesystem::path& seed_path) const;
};
} // namespace kestrovia
