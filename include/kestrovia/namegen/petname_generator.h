// The daemon's name generator: random names of English words over the namegen backend.
#pragma once

#include <kestrovia/namegen/name_generator.h>
#include <kestrovia/namegen/petname_backend.h>

#include <exception>
#include <string>

namespace kestrovia
{
// A namegen operation reported an error; the message is namegen's own text.
class NameGenerationError : public std::exception
{
public:
    explicit NameGenerationError(std::string message) : message{std::move(message)} {}

    const char* what() const noexcept override { return message.c_str(); }

private:
    std::string message;
};

class PetnameGenerator final : public NameGenerator
{
public:
    // Seeds the backend from std::random_device; throws NameGenerationError when the word number
    // or the separator is refused.
    PetnameGenerator(int word_number, char separator);
    ~PetnameGenerator() override;

    std::string make_name() override;

private:
    namegen::PetnameBackendHandle backend;
};
} // namespace kestrovia
