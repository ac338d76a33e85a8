/*
 * Scripts the default answers of the fakes, builds a daemon around them and takes it down again.
 * The fixture's constructor sets up the factory, vault and settings mocks, and start_daemon then
 * moves their owning pointers into the configuration, so one fixture makes one daemon. Tests go on
 * scripting the mocks through the raw pointers kept beside the owners. Instance objects asked of
 * the factory mock come from make_instance, which gives them their behaviour, runs the
 * on_instance_made hook and lists them by name. HandlerTest fills that hook with what request
 * handlers ask of a guest.
 */
#include "handler_test_fixture.h"

namespace kestrovia::test
{
DaemonTest::DaemonTest()
{
    // write_database opens its file in this folder with an ofstream, which creates no folders, and
    // a test may write it before the daemon exists.
    std::filesystem::create_directories(data_dir / "hcs");
    ON_CALL(*settings, get(QString{"local.privileged-mounts"}))
        .WillByDefault(testing::Return(QString{"true"}));
    ON_CALL(*settings, get(QString{"local.driver"})).WillByDefault(testing::Return(QString{"hcs"}));

    ON_CALL(factory(), get_backend_directory_name).WillByDefault(testing::Return(QString{"hcs"}));
    ON_CALL(factory(), get_instance_directory)
        .WillByDefault(
            [this](const std::string& name)
            { return QString::fromStdString((data_dir / "hcs/vault/instances" / name).string()); });
    ON_CALL(factory(), backend_driver_name).WillByDefault(testing::Return("hcs"));
    ON_CALL(factory(), supports_availability_zones).WillByDefault(testing::Return(true));
    ON_CALL(factory(), image_virtual_size).WillByDefault(testing::Return(MemorySize{"2G"}));
    ON_CALL(factory(), prepare_source_image).WillByDefault(testing::ReturnArg<0>());
    ON_CALL(factory(), create_virtual_machine)
        .WillByDefault([this](const VirtualMachineDescription& description, const SSHKeyProvider&,
                              VMStatusMonitor&) { return make_instance(description); });

    ON_CALL(vault(), has_record_for).WillByDefault(testing::Return(true));
    ON_CALL(vault(), fetch_image)
        .WillByDefault(
            [this](const Query& query, const PrepareAction&, const ProgressMonitor&,
                   const std::optional<std::string>&, const std::filesystem::path&)
            {
                std::lock_guard lock{mutex};
                VMImage image;
                // A name without an entry in image_paths gets a default VMImage rather than an
                // error.
                if (const auto found = image_paths.find(query.name); found != image_paths.end())
                    image.path = found->second;
                return image;
            });
    ON_CALL(*keys, public_key_as_base64).WillByDefault(testing::Return("AAAAkey"));
}

DaemonTest::~DaemonTest()
{
    // Reset by hand while the logger is still set, so what the daemon logs as it ends is captured.
    // The instance map and its mutex are declared after the daemon and would otherwise be
    // destroyed before it.
    daemon.reset();
    logging::set_logger(nullptr);
}

TestDaemon& DaemonTest::start_daemon()
{
    // Set before the daemon is built, so that lines logged by its constructor are captured too.
    logging::set_logger(logger);

    auto config = std::make_unique<DaemonConfig>(
        std::make_unique<URLDownloader>(std::chrono::milliseconds{1000}), std::move(owned_factory),
        std::move(owned_vault), std::move(image_hosts), std::move(owned_name_generator),
        std::move(owned_keys), std::move(owned_cert_provider),
        std::make_unique<ClientCertStore>(QString::fromStdString(data_dir.string())),
        std::move(owned_update_prompt), logger, nullptr, std::move(owned_zones),
        QString::fromStdString(cache_dir.string()), QString::fromStdString(data_dir.string()),
        server_address.empty() ? "unix:" + (storage / "kestroviad.socket").string()
                               : server_address,
        "orlena", std::chrono::hours{6});
    daemon = std::make_unique<TestDaemon>(std::move(config));
    return *daemon;
}

VirtualMachine::UPtr DaemonTest::make_instance(const VirtualMachineDescription& description)
{
    auto vm = std::make_unique<testing::NiceMock<MockVirtualMachine>>(description.vm_name);
    auto* raw = vm.get();
    ON_CALL(*raw, current_state).WillByDefault([raw] { return raw->state(); });
    ON_CALL(*raw, start).WillByDefault([raw] { raw->change_state(State::running); });
    // The hook runs before the object is listed and without the lock: instance() does not find the
    // new object yet, so a hook must use the reference it is given.
    if (on_instance_made)
        on_instance_made(*raw);
    std::lock_guard lock{mutex};
    instances[description.vm_name] = raw;
    descriptions[description.vm_name] = description;
    return vm;
}

HandlerTest::HandlerTest()
{
    // Qt sizes the shared pool by the processor's cores. On a small machine the tasks that a test
    // blocks could take every thread and leave none for the rest.
    if (QThreadPool::globalInstance()->maxThreadCount() < 16)
        QThreadPool::globalInstance()->setMaxThreadCount(16);
    // Every image is small, so the check of free space passes on any machine.
    ON_CALL(factory(), image_virtual_size).WillByDefault(testing::Return(MemorySize{"1M"}));
    ON_CALL(vault(), all_info_for)
        .WillByDefault(testing::Return(
            std::vector<std::pair<std::string, VMImageInfo>>{{"release", VMImageInfo{}}}));
    ON_CALL(*keys, private_key_as_text).WillByDefault(testing::Return(private_key));

    on_instance_made = [this](MockVirtualMachine& vm)
    {
        using testing::Return;
        ON_CALL(vm, get_zone).WillByDefault(testing::ReturnRef(zone()));
        ON_CALL(vm, ssh_hostname).WillByDefault(Return("10.0.0." + std::to_string(++hosts)));
        ON_CALL(vm, ssh_port).WillByDefault(Return(22));
        ON_CALL(vm, ssh_username).WillByDefault(Return("orlena"));
        ON_CALL(vm, instance_directory)
            .WillByDefault(Return(QDir{QString::fromStdString(storage.path().string())}));
        ON_CALL(vm, shutdown)
            .WillByDefault([&vm](ShutdownPolicy) { vm.change_state(State::stopped); });
        ON_CALL(vm, suspend).WillByDefault([&vm] { vm.change_state(State::suspended); });
        ON_CALL(vm, view_snapshots).WillByDefault(Return(VirtualMachine::SnapshotVista{}));
        const auto initial = initial_states.find(vm.name);
        if (initial != initial_states.end())
            vm.change_state(initial->second);
        // Comes last because gMock prefers the newest matching ON_CALL: what a test sets here
        // overrides the defaults above.
        if (extra_setup)
            extra_setup(vm);
    };
}

HandlerTest::~HandlerTest() = default;
} // namespace kestrovia::test
