// The description of one fixed settings key: its name, its default, and how an offered value
// becomes the text that is stored (or is refused with InvalidSettingException).
#pragma once

#include <kestrovia/utils/disabled_copy_move.h>

#include <QString>

#include <memory>
#include <set>

namespace kestrovia
{
class SettingSpec : private DisabledCopyMove
{
public:
    virtual ~SettingSpec() = default;

    virtual QString key() const = 0;
    virtual QString default_value() const = 0;
    // The text to store for `value`; throws InvalidSettingException to refuse it.
    virtual QString accept(const QString& value) const = 0;

    struct LessByKey
    {
        bool operator()(const std::unique_ptr<SettingSpec>& a,
                        const std::unique_ptr<SettingSpec>& b) const
        {
            return a->key() < b->key();
        }
    };

    // At most one spec per key: inserting a second spec for a key keeps the first.
    using Set = std::set<std::unique_ptr<SettingSpec>, LessByKey>;
};
} // namespace kestrovia
