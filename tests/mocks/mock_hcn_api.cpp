/*
 * Builds the mock by handing the pass to HCNAPI; it sets no default actions.
 */
#include "mocks/mock_hcn_api.h"

namespace kestrovia::test
{
MockHCNAPI::MockHCNAPI(const Singleton<hyperv::hcn::HCNAPI>::Pass& pass) : HCNAPI{pass} {}

MockHCNAPI::~MockHCNAPI() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockHCNAPI)
