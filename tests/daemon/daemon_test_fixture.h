// A Daemon over a fake backend, vault and settings, in a temporary storage folder of its own.
// Each instance object the fake backend makes is a MockVirtualMachine that the test can reach
// by name; the instance database is read and written where the daemon keeps it.
#pragma once

#include "creation_requests.h"
#include "daemon_calls.h"
#include "daemon_event_loop.h"
#include "instance_readiness.h"
#include "lifecycle_requests.h"
#include "mocks/mock_name_generator.h"
#include "mocks/mock_settings.h"
#include "mocks/mock_ssh_key_provider.h"
#include "mocks/mock_update_prompt.h"
#include "mocks/mock_virtual_machine.h"
#include "mocks/mock_vm_factory.h"
#include "mocks/mock_vm_image_vault.h"
#include "mount_requests.h"
#include "query_requests.h"
#include "settings_requests.h"
#include "support/capturing_logger.h"
#include "support/replaced_singleton.h"
#include "support/rpc_test_certificates.h"
#include "support/temp_dir.h"

#include <kestrovia/cert/cert_provider.h>
#include <kestrovia/cert/client_cert_store.h>
#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/image_vault/vm_image_vault.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/logging/multiplexing_logger.h>
#include <kestrovia/platform/backends/shared/stub_availability_zone_manager.h>
#include <kestrovia/utils/memory_size.h>

#include <QCoreApplication>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace kestrovia::test
{
// The Daemon with the members that its request handlers share made reachable, so that a test
// checks what a handler would find.
class TestDaemon : public Daemon
{
public:
    using Daemon::Daemon;

    using Daemon::async_watchers;
    using Daemon::creation_requests;
    using Daemon::instance_readiness;
    using Daemon::lifecycle_requests;
    using Daemon::migration_in_progress;
    using Daemon::mount_requests;
    using Daemon::query_requests;
    using Daemon::rpc;
    using Daemon::settings_requests;
    using Daemon::tables;
    using Daemon::watch_async_operation;

    // The tables a test reads and fills most, by the names the handlers knew them by.
    InstanceTable& instance_specs{tables.instance_specs};
    InstanceMap& operative_instances{tables.operative_instances};
    InstanceMap& deleted_instances{tables.deleted_instances};
    std::unordered_set<std::string>& preparing_instances{tables.preparing_instances};
    std::unordered_map<std::string, std::string>& unavailable_reasons{tables.unavailable_reasons};
    decltype(tables.mount_handlers)& mount_handlers{tables.mount_handlers};
    decltype(tables.delayed_shutdowns)& delayed_shutdowns{tables.delayed_shutdowns};
    decltype(tables.shutdown_messages)& shutdown_messages{tables.shutdown_messages};
    decltype(tables.allocated_macs)& allocated_macs{tables.allocated_macs};
    std::unordered_set<std::string>& bridge_authorizations{tables.bridge_authorizations};
    InstanceTurns& instance_turns{tables.instance_turns};

    // The daemon's operations end before this part of it goes, not only in ~Daemon's own wait: a
    // worker that calls through the object meanwhile (persist_instances, say) would find it
    // changing type under it, which the thread sanitizer rightly reports.
    ~TestDaemon() override
    {
        while (!async_watchers.empty())
        {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
        }
    }
};

class FakeCertProvider : public CertProvider
{
public:
    std::string certificate_pem() const override { return identity.certificate_pem; }
    std::string private_key_pem() const override { return identity.private_key_pem; }

private:
    TlsIdentity identity = TestCertificateAuthority::self_signed("localhost");
};

struct DaemonTest : testing::Test
{
    using State = VirtualMachine::State;

    // Out of line (daemon_test_fixture.cpp) with the fakes' defaults and the daemon's making:
    // compiled once, not in every test source.
    DaemonTest();
    ~DaemonTest() override;

    MockVMFactory& factory() { return *factory_mock; }
    MockVMImageVault& vault() { return *vault_mock; }

    // Makes the daemon from the database written so far; the fakes keep the constructor's defaults
    // and whatever the test added.
    TestDaemon& start_daemon();

    std::filesystem::path database_file() const
    {
        return data_dir / "hcs/kestroviad-vm-instances.json";
    }

    void write_database(const std::string& text) const { std::ofstream{database_file()} << text; }

    std::string read_file(const std::filesystem::path& path) const
    {
        std::ifstream stream{path};
        std::ostringstream text;
        text << stream.rdbuf();
        return text.str();
    }

    // The persisted record of one instance.
    boost::json::object persisted(const std::string& name) const
    {
        return boost::json::parse(read_file(database_file())).as_object().at(name).as_object();
    }

    // The instance objects the fake backend has made, by name (the last one of a name).
    MockVirtualMachine& instance(const std::string& name)
    {
        std::lock_guard lock{mutex};
        return *instances.at(name);
    }
    bool made(const std::string& name)
    {
        std::lock_guard lock{mutex};
        return instances.contains(name);
    }

    // A JSON record for the database.
    static std::string record(const std::string& mac, int state, bool deleted = false,
                              const std::string& extra_mac = "")
    {
        const auto extras = extra_mac.empty() ? std::string{"[]"}
                                              : R"([{"id": "br0", "mac_address": ")" + extra_mac +
                                                    R"(", "auto_mode": true}])";
        return R"({"num_cores": 1, "mem_size": "1073741824", "disk_space": "5368709120",
                   "ssh_username": "orlena", "state": )" +
               std::to_string(state) + R"(, "deleted": )" + (deleted ? "true" : "false") +
               R"(, "metadata": {}, "mac_addr": ")" + mac + R"(", "extra_interfaces": )" + extras +
               R"(, "mounts": [], "clone_count": 0, "zone": "zone1"})";
    }

    TempDir storage;
    std::filesystem::path data_dir = storage / "data";
    std::filesystem::path cache_dir = storage / "cache";

    ReplacedSingleton<Settings, MockSettings> settings;
    std::unique_ptr<testing::NiceMock<MockVMFactory>> owned_factory =
        std::make_unique<testing::NiceMock<MockVMFactory>>();
    std::unique_ptr<testing::NiceMock<MockVMImageVault>> owned_vault =
        std::make_unique<testing::NiceMock<MockVMImageVault>>();
    std::unique_ptr<testing::NiceMock<MockNameGenerator>> owned_name_generator =
        std::make_unique<testing::NiceMock<MockNameGenerator>>();
    std::unique_ptr<testing::NiceMock<MockSSHKeyProvider>> owned_keys =
        std::make_unique<testing::NiceMock<MockSSHKeyProvider>>();
    std::unique_ptr<testing::NiceMock<MockUpdatePrompt>> owned_update_prompt =
        std::make_unique<testing::NiceMock<MockUpdatePrompt>>();
    // The daemon's TLS identity and address: a test that calls it over gRPC sets its own.
    std::unique_ptr<CertProvider> owned_cert_provider = std::make_unique<FakeCertProvider>();
    std::string server_address;
    // The image hosts of the configuration, in order; none unless a test adds them.
    std::vector<std::unique_ptr<VMImageHost>> image_hosts;
    // The zones; the single stub zone unless a test sets a manager.
    std::unique_ptr<AvailabilityZoneManager> owned_zones =
        std::make_unique<StubAvailabilityZoneManager>();
    testing::NiceMock<MockVMFactory>* factory_mock = owned_factory.get();
    testing::NiceMock<MockVMImageVault>* vault_mock = owned_vault.get();
    testing::NiceMock<MockNameGenerator>* name_generator = owned_name_generator.get();
    testing::NiceMock<MockSSHKeyProvider>* keys = owned_keys.get();
    testing::NiceMock<MockUpdatePrompt>* update_prompt = owned_update_prompt.get();

    // Every line the daemon logs.
    CapturingLogger* log = new CapturingLogger;
    std::shared_ptr<logging::MultiplexingLogger> logger =
        std::make_shared<logging::MultiplexingLogger>(std::unique_ptr<CapturingLogger>{log});
    // Set before an instance object is made, to give it its behaviour.
    std::function<void(MockVirtualMachine&)> on_instance_made;
    std::map<std::string, std::filesystem::path> image_paths;

    std::unique_ptr<TestDaemon> daemon;

private:
    VirtualMachine::UPtr make_instance(const VirtualMachineDescription& description);

    std::recursive_mutex mutex;
    std::map<std::string, MockVirtualMachine*> instances;

public:
    std::map<std::string, VirtualMachineDescription> descriptions;
};
} // namespace kestrovia::test
