#include <kestrovia/utils/top_catch_all.h>

namespace kestrovia
{
void log_unhandled_exception(std::string_view category, const std::exception& e) noexcept
{
    // A logger that fails here has nowhere left to report to.
    try
    {
        logging::log_error(category, "Caught an unhandled exception: {}", e.what());
    }
    catch (...)
    {
    }
}

void log_unknown_exception(std::string_view category) noexcept
{
    try
    {
        logging::log(logging::Level::error, category, "Caught an unknown exception");
    }
    catch (...)
    {
    }
}
} // namespace kestrovia
