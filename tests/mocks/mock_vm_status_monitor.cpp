/*
 * Gives the status monitor mock's tables and gmock machinery one home.
 */
#include "mocks/mock_vm_status_monitor.h"

namespace kestrovia::test
{
MockVMStatusMonitor::MockVMStatusMonitor() = default;
MockVMStatusMonitor::~MockVMStatusMonitor() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockVMStatusMonitor)
