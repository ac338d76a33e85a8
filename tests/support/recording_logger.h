// The names under which some suites know the capturing logger.
#pragma once

#include "support/capturing_logger.h"

namespace kestrovia::test
{
using RecordingLogger = CapturingLogger;
using LogRecord = CapturingLogger::Line;
using LoggerCapture = ScopedCapturingLogger;
} // namespace kestrovia::test
