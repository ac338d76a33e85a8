/*
 * Logs the place and description of a broken assumption, then aborts the process: callers get
 * neither a return nor an exception.
 */
#include <kestrovia/logging/log.h>
#include <kestrovia/utils/unreachable.h>

#include <cstdlib>

namespace kestrovia
{
void unreachable(std::string_view description, std::source_location location)
{
    logging::log_error("FATAL", "{}:{}, `{}`: Reached unreachable code: {}",
                       logging::source_file_name(location.file_name()), location.line(),
                       location.function_name(), description);
    std::abort();
}
} // namespace kestrovia
