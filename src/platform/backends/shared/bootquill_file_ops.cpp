#include <kestrovia/platform/backends/shared/bootquill_file_ops.h>

#include <fmt/format.h>

#include <stdexcept>

namespace kestrovia
{
BootquillFileOps::BootquillFileOps(const PrivatePass& pass) noexcept : Singleton{pass} {}

std::string BootquillFileOps::read_instance_id(const std::filesystem::path& seed_path) const
{
    // Reading a file out of the seed image comes with the seed image reader; until then this
    // fails rather than answer with an identifier it did not read.
    throw std::runtime_error{fmt::format(
        "Cannot read the instance id of {}: seed images cannot be read yet", seed_path.string())};
}
} // namespace kestrovia
