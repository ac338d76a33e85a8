/*
 * Builds the update prompt with DefaultUpdatePrompt's default arguments and gives the caller
 * ownership.
 */
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/update/default_update_prompt.h>

namespace kestrovia::platform
{
std::unique_ptr<UpdatePrompt> make_update_prompt()
{
    return std::make_unique<DefaultUpdatePrompt>();
}
} // namespace kestrovia::platform
