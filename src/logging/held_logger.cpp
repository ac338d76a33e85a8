/*
 * Keeps messages in memory, whatever their level, until hand_on passes them to another logger in
 * the order they came.
 */
#include <kestrovia/logging/held_logger.h>

namespace kestrovia::logging
{
void HeldLogger::log(Level level, CString category, CString message) const
{
    const std::lock_guard lock{mutex};
    messages.push_back({level, std::string{category}, std::string{message}});
}

void HeldLogger::hand_on(const Logger& logger) const
{
    std::vector<Message> kept;
    {
        // Swapped out under the lock but logged after it, so a slow target does not block log;
        // each message is handed on once.
        const std::lock_guard lock{mutex};
        kept.swap(messages);
    }
    for (const auto& [level, category, message] : kept)
        logger.log(level, category, message);
}
} // namespace kestrovia::logging
