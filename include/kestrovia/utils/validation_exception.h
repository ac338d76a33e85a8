// A value that the user gave and that cannot be used; its message says what is expected.
#pragma once

#include <stdexcept>

namespace kestrovia
{
class ValidationException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
} // namespace kestrovia
