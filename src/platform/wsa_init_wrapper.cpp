/*
 * Building the wrapper logs the WSA start status at debug level.
 */
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/wsa_init_wrapper.h>

namespace kestrovia
{
WSAInitWrapper::WSAInitWrapper()
{
    logging::log_debug("wsa-init-wrapper", " initialized WSA, status `{}`", start_status);
}
} // namespace kestrovia
