#include <kestrovia/namegen/petname_generator.h>

#include <random>

namespace kestrovia
{
namespace
{
namegen::PetnameBackendHandle make_backend(int word_number, char separator)
{
    std::random_device device;
    const std::uint64_t seed = static_cast<std::uint32_t>(device());
    auto result = namegen::make_petname_backend(word_number, separator, seed);
    if (!result.ok())
        throw NameGenerationError{std::move(result.error)};
    return std::move(result.backend);
}
} // namespace

PetnameGenerator::PetnameGenerator(int word_number, char separator)
    : backend{make_backend(word_number, separator)}
{
}

PetnameGenerator::~PetnameGenerator() = default;

std::string PetnameGenerator::make_name()
{
    return namegen::make_name(*backend);
}
} // namespace kestrovia
