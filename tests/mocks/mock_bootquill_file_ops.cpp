/*
 * Holds the constructor and destructor, so files including the header don't generate them.
 */
#include "mocks/mock_bootquill_file_ops.h"

namespace kestrovia::test
{
MockBootquillFileOps::MockBootquillFileOps(const PrivatePass& pass) : BootquillFileOps{pass} {}

MockBootquillFileOps::~MockBootquillFileOps() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockBootquillFileOps)
