/*
 * Builds the mount handler mock on a base given two null pointers and a classic mount whose
 * mappings are empty.
 */
#include "mocks/mock_mount_handler.h"

namespace kestrovia::test
{
MockMountHandler::MockMountHandler()
    : MountHandler{nullptr, nullptr, VMMount{"/", {}, {}, VMMount::MountType::Classic},
                   "/home/orlena/mock"}
{
}

MockMountHandler::~MockMountHandler() = default;
} // namespace kestrovia::test

KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockMountHandler)
