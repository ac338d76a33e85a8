// A VirtualMachineFactory whose operations are gmock methods.
#pragma once

#include "mocks/out_of_line_mock.h"

#include <kestrovia/image_vault/vm_image_vault.h>
#include <kestrovia/virtual_machine_description.h>
#include <kestrovia/vm_factory.h>
#include <kestrovia/vm_specs.h>

#include <gmock/gmock.h>

namespace kestrovia::test
{
// A method without an expectation or default action returns gmock's default for its type, such as
// false, an empty string or a null std::unique_ptr.
class MockVMFactory : public VirtualMachineFactory
{
public:
    MockVMFactory();
    // The mocked methods are defined inside the class, so this destructor is the first virtual
    // function with an out-of-line body, and that decides where the virtual table is emitted.
    ~MockVMFactory() override;

    MOCK_METHOD(VirtualMachine::UPtr, create_virtual_machine,
                (const VirtualMachineDescription&, const SSHKeyProvider&, VMStatusMonitor&),
                (override));
    // The two specs share a type, as do the two strings, so arguments passed in the wrong order
    // still compile; only matchers set by position can tell them apart.
    MOCK_METHOD(VirtualMachine::UPtr, clone_instance,
                (const VMSpecs&, const VMSpecs&, const std::string&, const std::string&,
                 const VMImage&, const SSHKeyProvider&, VMStatusMonitor&),
                (override));
    MOCK_METHOD(void, finish_interrupted_steps,
                (const std::string&, const std::filesystem::path&,
                 const std::vector<NetworkInterface>&),
                (override));
    MOCK_METHOD(void, remove_resources_for, (const std::string&), (override));
    // The list arrives by non-const reference: an action can rewrite the caller's interfaces in
    // place, and without one they stay as they were.
    MOCK_METHOD(void, prepare_networking, (std::vector<NetworkInterface>&), (override));
    // With no parameters and no result, an action can report a problem to the caller only by
    // throwing.
    MOCK_METHOD(void, check_extra_interfaces_supported, (), (const, override));
    MOCK_METHOD(VMImage, prepare_source_image, (const VMImage&), (override));
    MOCK_METHOD(void, prepare_instance_image, (const VMImage&, const VirtualMachineDescription&),
                (override));
    MOCK_METHOD(MemorySize, image_virtual_size, (const std::filesystem::path&), (const, override));
    MOCK_METHOD(void, hypervisor_health_check, (), (override));
    MOCK_METHOD(QString, get_backend_directory_name, (), (const, override));
    MOCK_METHOD(QString, get_instance_directory, (const std::string&), (const, override));
    MOCK_METHOD(std::string, backend_driver_name, (), (const, override));
    // The default result is a null pointer, so a test whose code goes on to use the vault must
    // supply one through an action.
    MOCK_METHOD(std::unique_ptr<VMImageVault>, create_image_vault,
                (std::vector<VMImageHost*>, URLDownloader*, const std::filesystem::path&,
                 const std::filesystem::path&, int),
                (override));
    MOCK_METHOD(void, prepare_seed_iso, (VirtualMachineDescription&), (override));
    MOCK_METHOD(std::vector<NetworkInterfaceInfo>, networks, (), (const, override));
    MOCK_METHOD(bool, supports_availability_zones, (), (const, override));
    MOCK_METHOD(std::string, create_bridge_with, (const NetworkInterfaceInfo&), (override));
};
} // namespace kestrovia::test

// Has to precede any use of NiceMock or StrictMock around this class, since a template may not be
// specialized after it was implicitly instantiated.
KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockVMFactory)
