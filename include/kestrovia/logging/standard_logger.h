// A logger that writes time-stamped lines to a stream, standard error by default.
#pragma once

#include <kestrovia/logging/logger.h>

#include <iostream>
#include <ostream>

namespace kestrovia::logging
{
class StandardLogger : public Logger
{
public:
    explicit StandardLogger(Level level);
    StandardLogger(Level level, std::ostream& target);

    void log(Level level, CString category, CString message) const override;

private:
    std::ostream& target;
};
} // namespace kestrovia::logging
