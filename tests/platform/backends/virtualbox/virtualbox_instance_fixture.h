// An instance of the VirtualBox driver over the scripted VBoxManage, in a temporary instance
// directory, with the daemon's side mocked.
#pragma once

#include "mocks/mock_availability_zone.h"
#include "mocks/mock_ssh_key_provider.h"
#include "mocks/mock_vm_status_monitor.h"
#include "platform/backends/virtualbox/fake_vboxmanage.h"
#include "support/capturing_logger.h"
#include "support/replaced_singleton.h"
#include "support/temp_dir.h"

#include <kestrovia/platform/backends/virtualbox/virtualbox_virtual_machine.h>
#include <kestrovia/virtual_machine_description.h>

#include <QDir>
#include <QString>
#include <QStringList>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace kestrovia::test
{
// "a b c" as the argument list a, b, c.
inline QStringList words(const QString& text)
{
    // Repeated blanks yield no empty arguments. An argument that itself holds a blank, such as
    // "--description=first: ", cannot be written this way and needs an explicit list.
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

inline QString qtext(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

// Tests derive from this, set rules on the tool and make the machine with adopt_vm() or make_vm().
// They keep it in a local, so it is gone before the members below are.
class VirtualBoxInstanceTest : public testing::Test
{
protected:
    using State = VirtualMachine::State;

    VirtualBoxInstanceTest()
    {
        std::filesystem::create_directories(instance_dir);
        desc.vm_name = "vm1";
        desc.num_cores = 2;
        desc.mem_size = MemorySize{"1536M"};
        desc.disk_space = MemorySize{"5G"};
        desc.default_mac_address = "52:54:00:ab:cd:ef";
        desc.ssh_username = "orlena";
        desc.image.path = instance_dir / "disk.vdi";
        desc.bootquill_iso = (instance_dir / "bootquill-config.iso").string();

        // Defaults rather than expectations: a test may call these any number of times, or not at
        // all, and can still override them.
        ON_CALL(zone, is_available()).WillByDefault(testing::Return(true));
        ON_CALL(zone, get_name()).WillByDefault(testing::ReturnRef(zone_name));
    }

    // A VM that VirtualBox knows already, in the given state.
    std::unique_ptr<VirtualBoxVirtualMachine> adopt_vm(const std::string& vmstate = "poweroff")
    {
        // Set before the machine is made, so a state query during construction already gets this
        // answer.
        tool->set_vmstate(vmstate);
        return make_vm();
    }

    // On its own this leaves the tool's state as it is. Unless a test has set one, "showvminfo vm1
    // --machinereadable" then fails as for an unregistered machine.
    std::unique_ptr<VirtualBoxVirtualMachine> make_vm()
    {
        return std::make_unique<VirtualBoxVirtualMachine>(desc, monitor, keys, zone,
                                                          QDir{qtext(instance_dir)});
    }

    ScopedCapturingLogger logger;
    TempDir data;
    // Built from data, which therefore has to be declared first.
    const std::filesystem::path instance_dir = data / "virtualbox/vault/instances/vm1";
    VirtualMachineDescription desc;
    // Stands in for the process factory from here until the fixture is destroyed.
    ReplacedSingleton<ProcessFactory, FakeVBoxManage, AsIs> tool;
    testing::NiceMock<MockVMStatusMonitor> monitor;
    testing::NiceMock<MockSSHKeyProvider> keys;
    // The zone mock returns a reference to this string, so it is declared before the mock and
    // outlives it.
    const std::string zone_name{"zone1"};
    testing::NiceMock<MockAvailabilityZone> zone;
};
} // namespace kestrovia::test
