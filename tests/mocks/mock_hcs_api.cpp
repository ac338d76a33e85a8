/*
 * Builds the mock by handing the pass to HCSAPI; it sets no default actions.
 */
#include "mocks/mock_hcs_api.h"

namespace kestrovia::test
{
MockHCSAPI::MockHCSAPI(const Singleton<hyperv::hcs::HCSAPI>::Pass& pass) : HCSAPI{pass} {}

MockHCSAPI::~MockHCSAPI() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockHCSAPI)
