/*
 * Formats a size with the arguments InstanceSettingsHandler::get uses for memory and disk.
 */
#include <kestrovia/rpc/size_text.h>

namespace kestrovia
{
std::string snapshot_size_text(const MemorySize& size)
{
    return size.human_readable(1, false);
}
} // namespace kestrovia
