#include "compute_system.h"

#include "emulator.h"
#include "qemu_command_line.h"

#include <kestrovia/logging/log.h>
#include <kestrovia/platform/backends/hcs/api/wide_string.h>
#include <kestrovia/platform/linux/compute/service_codes.h>
#include <kestrovia/platform/linux/compute/service_failure.h>
#include <kestrovia/platform/linux/compute/service_text.h>
#include <kestrovia/platform/linux/computenetwork/host_interface.h>
#include <kestrovia/platform/linux/computenetwork/network_registry.h>
#include <kestrovia/platform/linux/virtdisk/disk_image.h>
#include <kestrovia/utils/fault_point.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/thread_reaper.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/utils/unique_fd.h>

#include <QUuid>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

namespace kestrovia::hyperv::hcs
{
namespace
{
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr auto category = "computecore";
constexpr auto qmp_connect_timeout = std::chrono::milliseconds{30s};
// Saving and restoring move the guest's whole memory; a large guest on a slow disk takes long.
constexpr auto migration_timeout = std::chrono::milliseconds{30min};
constexpr auto quit_grace = std::chrono::milliseconds{10s};
// The power button is a short command: an emulator that does not take it within this limit
// does not answer at all (it is stopped, or hangs), and the guest behind it cannot either.
constexpr auto power_button_limit = std::chrono::milliseconds{10s};
// A guest paused because a disk's file system was full goes on once each such file system has
// this much room again (a dynamic disk grows by blocks of 32 MiB, and the writes that failed
// may each need one); it pauses again by itself if that is too little.
constexpr std::uint64_t room_to_resume = 256ull << 20;
constexpr auto room_poll = std::chrono::milliseconds{2s};
constexpr std::size_t longest_socket_path = 107;
// How long a disk server's end waits for the emulator's own before it counts as the server's death.
constexpr auto disk_server_settle = std::chrono::milliseconds{1s};

// What a step answers when its operation is completed later, by the emulator's end.
constexpr HRESULT completed_later = 1;

const char* const exit_graceful = "GracefulExit";
const char* const exit_forced = "ForcedExit";
const char* const exit_unexpected = "UnexpectedExit";

std::string new_runtime_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

void write_text(const fs::path& path, const std::string& text)
{
    FileOps::instance().write_transactionally(
        path, QByteArrayView{text.data(), static_cast<qsizetype>(text.size())});
}

std::string read_text(const fs::path& path)
{
    return FileOps::instance().try_read_file(path).value_or("");
}

// Every file that the emulator opens must exist and have been granted to the system.
void check_access(const std::string& id, const fs::path& path)
{
    std::error_code error;
    if (!fs::exists(path, error))
        throw ServiceFailure{hresult_from_win32(ERROR_FILE_NOT_FOUND), "{} does not exist",
                             path.string()};
    if (!VmGrants{id}.covers(path))
        throw ServiceFailure{E_ACCESSDENIED, "{} was not granted to the compute system {}",
                             path.string(), id};
}

std::vector<virtdisk::ChainLink> chain_of(const fs::path& disk)
{
    try
    {
        auto chain = virtdisk::disk_chain(disk);
        for (const auto& link : chain)
        {
            if (link.image.format == virtdisk::ImageFormat::unknown ||
                link.image.format == virtdisk::ImageFormat::iso)
                throw ServiceFailure{hresult_from_win32(ERROR_VIRTDISK_NOT_VIRTUAL_DISK),
                                     "{} is not a virtual disk", link.path.string()};
            if (!link.image.unsupported.empty())
                throw ServiceFailure{hresult_from_win32(ERROR_NOT_SUPPORTED), "{}: {}",
                                     link.path.string(), link.image.unsupported};
        }
        return chain;
    }
    catch (const std::system_error& error)
    {
        throw ServiceFailure{hresult_from_win32(ERROR_FILE_NOT_FOUND),
                             "the disk chain of {} cannot be read: {}", disk.string(),
                             error.what()};
    }
}

// Rethrows the failure in progress as a ServiceFailure that ends with what the emulator, which has
// ended by now, last wrote to its log: the reason a user can act on.
[[noreturn]] void rethrow_with_last_words(const SystemFiles& files)
{
    const auto words = QemuProcess::last_words(files);
    try
    {
        throw;
    }
    catch (const ServiceFailure& failure)
    {
        if (words.empty())
            throw;
        throw ServiceFailure{failure.code(), "{}; the emulator said:\n{}", failure.what(), words};
    }
    catch (const std::exception& e)
    {
        if (words.empty())
            throw ServiceFailure{E_FAIL, "{}", e.what()};
        throw ServiceFailure{E_FAIL, "{}; the emulator said:\n{}", e.what(), words};
    }
}

ComputeSystem::State state_of(const std::string& status)
{
    if (status == "running")
        return ComputeSystem::State::running;
    return ComputeSystem::State::paused;
}

// The run states in which the emulator has paused the guest by itself, with no command asking.
bool paused_by_itself(const std::string& status)
{
    return status == "io-error" || status == "internal-error" || status == "guest-panicked";
}

std::string emulators_pause(const std::string& run_state)
{
    return fmt::format("its emulator paused it ({})", run_state);
}

std::string member_text(const json::object& object, const char* name)
{
    const auto* value = object.if_contains(name);
    return value && value->is_string() ? std::string{value->get_string()} : std::string{};
}

// A save that was under way when its daemon died goes no further: its image has no name to land
// under, and the machine it paused waits to be resumed or saved again.
void cancel_orphaned_save(QmpConnection& qmp, const std::string& id, const std::string& run_state)
{
    if (run_state == "inmigrate")
        return; // a restore, which finishes by itself
    const auto migration = qmp.execute("query-migrate");
    const auto* object = migration.if_object();
    const auto* status = object ? object->if_contains("status") : nullptr;
    if (!status || !status->is_string())
        return;
    const std::string text = std::string{status->get_string()};
    if (text == "none" || text == "completed" || text == "failed" || text == "cancelled" ||
        text == "cancelling")
        return;
    logging::log_warning(category, "compute system {}: cancelling the save that was under way ({})",
                         id, text);
    qmp.execute("migrate_cancel");
}
} // namespace

std::string state_name(ComputeSystem::State state)
{
    switch (state)
    {
    case ComputeSystem::State::created:
        return "Created";
    case ComputeSystem::State::running:
        return "Running";
    case ComputeSystem::State::paused:
        return "Paused";
    case ComputeSystem::State::stopped:
        break;
    }
    return "Stopped";
}

ComputeSystem::ComputeSystem(std::string id, SystemConfig config, std::string runtime_id,
                             Orphaned orphaned)
    : identifier{std::move(id)}, config{std::move(config)},
      runtime_id{std::move(runtime_id)}, files{identifier}, orphaned{std::move(orphaned)}
{
}

ComputeSystem::~ComputeSystem()
{
    // The presser holds the system only weakly: it ends at its next look. Should it have let go
    // of the last hold itself, this runs on it, and the reaper joins it.
    utils::join_or_hand_over(presser);
    {
        const std::lock_guard lock{space_watch->mutex};
        space_watch->stop = true;
    }
    space_watch->changed.notify_all();
    utils::join_or_hand_over(space_watcher);
}

std::shared_ptr<ComputeSystem> ComputeSystem::create(const std::string& id,
                                                     const std::string& document, Orphaned orphaned)
{
    if (id.empty())
        throw ServiceFailure{E_INVALIDARG, "a compute system needs an identifier"};
    auto config = parse_system_document(document);
    const auto state = hcn::NetworkRegistry{}.read();
    std::vector<std::string> endpoints;
    for (const auto& adapter : config.adapters)
    {
        if (!state.endpoint(adapter.endpoint))
            throw ServiceFailure{HCN_E_ENDPOINT_NOT_FOUND, "there is no endpoint {}",
                                 adapter.endpoint};
        endpoints.push_back(adapter.endpoint);
    }

    std::shared_ptr<ComputeSystem> system{
        new ComputeSystem{id, std::move(config), new_runtime_id(), std::move(orphaned)}};
    system->files.create();
    write_text(system->files.document(), document);
    system->write_runtime_record();
    hcn::NetworkRegistry{}.attach(endpoints, system->runtime_id);
    logging::log_info(category, "compute system {} created ({})", id, system->runtime_id);
    return system;
}

std::shared_ptr<ComputeSystem> ComputeSystem::adopt(const std::string& id, Orphaned orphaned)
{
    const SystemFiles files{id};
    json::value runtime;
    try
    {
        runtime = json::parse(read_text(files.runtime()));
    }
    catch (const std::exception&)
    {
        files.remove();
        return nullptr;
    }
    const auto* object = runtime.if_object();
    const auto* recorded_id = object ? object->if_contains("Id") : nullptr;
    const auto* runtime_id = object ? object->if_contains("RuntimeId") : nullptr;
    if (!recorded_id || !runtime_id || !recorded_id->is_string() || !runtime_id->is_string() ||
        recorded_id->get_string() != id)
        return nullptr;

    auto emulator = QemuProcess::adopt(files, std::string{runtime_id->get_string()});
    if (!emulator)
    {
        // The emulator ended while no daemon watched it: the system is gone.
        hcn::NetworkRegistry{}.detach_all(std::string{runtime_id->get_string()});
        files.remove();
        return nullptr;
    }
    std::shared_ptr<ComputeSystem> system{
        new ComputeSystem{id, parse_system_document(read_text(files.document())),
                          std::string{runtime_id->get_string()}, std::move(orphaned)}};
    try
    {
        auto qmp =
            std::make_unique<QmpConnection>(files.qmp_socket(), 5s,
                                            [weak = std::weak_ptr<ComputeSystem>{system}](
                                                const std::string& event, const json::object& data)
                                            {
                                                if (const auto self = weak.lock())
                                                    self->on_event(event, data);
                                            });
        const auto status = qmp->execute("query-status");
        const std::string run_state{status.at("status").as_string()};
        cancel_orphaned_save(*qmp, id, run_state);
        const std::lock_guard lock{system->mutex};
        // An event that came since the connection, before the answer or after it, is the later
        // word.
        if (system->run_state_events == 0)
        {
            system->current = state_of(run_state);
            if (paused_by_itself(run_state))
                system->pause_reason = emulators_pause(run_state);
        }
        system->qmp = std::move(qmp);
        system->emulator = std::move(emulator);
    }
    catch (const std::exception& e)
    {
        throw ServiceFailure{HCS_E_CONNECT_FAILED,
                             "the emulator of {} runs but does not answer: {}", id, e.what()};
    }
    system->explain_stop_later();
    system->watch_emulator();
    system->adopt_disk_servers();
    logging::log_info(category, "compute system {} adopted ({})", id, state_name(system->state()));
    // The emulator does not say again why a write failed: a full disk is the likely cause, and
    // a resume while it is still full only pauses the guest again.
    bool io_error = false;
    {
        const std::lock_guard lock{system->mutex};
        io_error = system->current == State::paused && system->pause_reason.ends_with("(io-error)");
        if (!system->pause_reason.empty())
            logging::log_warning(category, "compute system {}: {}", id, system->pause_reason);
    }
    if (io_error)
        system->resume_when_space_returns();
    return system;
}

ComputeSystem::State ComputeSystem::state() const
{
    const std::lock_guard lock{mutex};
    return current;
}

std::string ComputeSystem::properties() const
{
    const std::lock_guard lock{mutex};
    json::object properties{
        {"Id", identifier},      {"Name", identifier},      {"SystemType", "VirtualMachine"},
        {"Owner", config.owner}, {"RuntimeId", runtime_id}, {"State", state_name(current)}};
    if (current == State::paused && !pause_reason.empty())
        properties["PauseReason"] = pause_reason;
    if (current == State::running && adapter_started)
        properties["NetworkAdapterStarted"] = *adapter_started;
    if (current == State::stopped)
    {
        properties["Stopped"] = true;
        if (!exit_type.empty())
            properties["ExitType"] = exit_type;
    }
    return json_text(properties);
}

void ComputeSystem::run(std::shared_ptr<Operation> operation,
                        std::function<HRESULT(std::string&)> step)
{
    worker.post(
        [self = shared_from_this(), operation = std::move(operation), step = std::move(step)]
        {
            std::string document;
            HRESULT code = E_FAIL;
            try
            {
                code = step(document);
            }
            catch (const ServiceFailure& failure)
            {
                logging::log_warning(category, "{}: {}", self->identifier, failure.what());
                code = failure.code();
                document = error_document(code, failure.what());
            }
            catch (const std::exception& e)
            {
                log_unhandled_exception(category, e);
                document = error_document(code, e.what());
            }
            // An operation that waits for the emulator's end is completed by that end.
            if (code != completed_later)
                operation->complete(code, document);
        });
}

void ComputeSystem::start(std::shared_ptr<Operation> operation)
{
    run(operation, [this, operation](std::string&) { return do_start(*operation); });
}

void ComputeSystem::pause(std::shared_ptr<Operation> operation)
{
    run(std::move(operation), [this](std::string&) { return do_pause(); });
}

void ComputeSystem::resume(std::shared_ptr<Operation> operation)
{
    run(std::move(operation), [this](std::string&) { return do_resume(); });
}

void ComputeSystem::save(std::shared_ptr<Operation> operation, std::string options)
{
    run(std::move(operation), [this, options = std::move(options), operation](std::string&)
        { return do_save(options, *operation); });
}

void ComputeSystem::terminate(std::shared_ptr<Operation> operation)
{
    run(std::move(operation), [this](std::string&) { return do_terminate(); });
}

void ComputeSystem::shutdown(std::shared_ptr<Operation> operation)
{
    run(operation,
        [this, operation](std::string&) -> HRESULT
        {
            std::unique_lock lock{mutex};
            switch (current)
            {
            case State::created:
                current = State::stopped;
                lock.unlock();
                write_runtime_record();
                return S_OK;
            case State::stopped:
                return S_OK;
            case State::paused:
                throw ServiceFailure{HCS_E_INVALID_STATE,
                                     "a paused compute system cannot power off"};
            case State::running:
                break;
            }
            expected_exit = exit_graceful;
            waiting_for_stop.push_back(operation);
            lock.unlock();
            try
            {
                control()->execute("system_powerdown", {}, power_button_limit);
            }
            catch (const std::exception& e)
            {
                {
                    const std::lock_guard relock{mutex};
                    std::erase(waiting_for_stop, operation);
                    if (expected_exit == exit_graceful)
                        expected_exit.clear();
                }
                // An emulator that answered with an error is heard; one that did not answer at
                // all is no use asking in any other way.
                const std::string what = e.what();
                if (what.starts_with("system_powerdown: "))
                    throw ServiceFailure{E_FAIL, "{}", what};
                throw ServiceFailure{HRESULT_TIMEOUT, "the emulator of {} did not answer: {}",
                                     identifier, what};
            }
            logging::log_debug(category, "{}: the power button is pressed", identifier);
            press_again_until_stopped();
            return completed_later;
        });
}

// A guest that is still booting, or one whose handler of the button had not started yet when it
// was pressed, does not see a press again: without another one it would run until the
// shutdown's time-out.
void ComputeSystem::press_again_until_stopped()
{
    // One presser at a time: one still pressing goes on for this shutdown too.
    if (pressing.exchange(true))
        return;
    if (presser.joinable())
        presser.join();
    presser = std::thread{
        [weak = weak_from_this()]
        {
            for (auto pause = std::chrono::milliseconds{5000};;
                 pause = std::min(pause * 2, std::chrono::milliseconds{30000}))
            {
                {
                    const auto self = weak.lock();
                    if (!self)
                        return;
                    if (self->wait_until_stopped(pause))
                        return self->pressing.store(false);
                    std::unique_lock lock{self->mutex};
                    if (self->waiting_for_stop.empty())
                        return self->pressing.store(false);
                }
                const auto self = weak.lock();
                if (!self)
                    return;
                try
                {
                    self->control()->execute("system_powerdown");
                    logging::log_debug(category, "{}: the power button is pressed again",
                                       self->identifier);
                }
                catch (const std::exception& e)
                {
                    logging::log_debug(category, "{}: {}", self->identifier, e.what());
                    self->pressing = false;
                    return;
                }
            }
        }};
}

std::shared_ptr<QmpConnection> ComputeSystem::control()
{
    const std::lock_guard lock{mutex};
    if (!qmp || qmp->closed())
        throw ServiceFailure{HCS_E_CONNECT_FAILED, "the emulator of {} does not answer",
                             identifier};
    return qmp;
}

HRESULT ComputeSystem::do_start(const Operation& operation)
{
    if (const auto state = this->state(); state != State::created)
        throw ServiceFailure{HCS_E_INVALID_STATE, "the compute system is {}", state_name(state)};
    const auto emulator_path = emulator_program();
    if (emulator_path.empty() || disk_server_program().empty())
        throw ServiceFailure{HCS_E_SERVICE_NOT_AVAILABLE,
                             "qemu-system-x86_64 or qemu-nbd is not installed"};
    launch_emulator(emulator_path.string());
    watch_emulator();
    // A start that its caller gave up on is a failure: the machine must not run behind its back.
    if (operation.abandoned())
    {
        do_terminate();
        throw ServiceFailure{HRESULT_TIMEOUT, "the start of {} was given up", identifier};
    }
    logging::log_info(category, "compute system {} started", identifier);
    return S_OK;
}

void ComputeSystem::launch_emulator(const std::string& emulator_path)
{
    // Every disk, every member of a disk's chain, and the state files must have been granted.
    for (const auto& disk : config.scsi)
    {
        check_access(identifier, disk.path);
        if (!disk.iso)
            for (const auto& link : chain_of(disk.path))
                check_access(identifier, link.path);
    }
    for (const auto& file : {config.guest_state, config.runtime_state, config.restore_state})
        if (file)
            check_access(identifier, *file);

    const auto networks = hcn::NetworkRegistry{}.read();
    MachinePlan plan;
    plan.config = &config;
    plan.runtime_id = runtime_id;
    plan.accelerator = accelerator();
    plan.firmware_code = firmware_code();
    plan.incoming = config.restore_state.has_value();
    for (std::size_t i = 0; i < config.adapters.size(); ++i)
    {
        const auto* endpoint = networks.endpoint(config.adapters[i].endpoint);
        const auto* network = endpoint ? networks.network(endpoint->network) : nullptr;
        if (!network)
            throw ServiceFailure{HCN_E_ENDPOINT_NOT_FOUND, "there is no endpoint {}",
                                 config.adapters[i].endpoint};
        hcn::prepare_host_side(*network, *endpoint);
        plan.netdevs.push_back(network_backend(*network, *endpoint, "net" + std::to_string(i)));
    }

    files.create();
    for (std::size_t i = 0; i < config.scsi.size(); ++i)
        plan.disk_sockets.push_back(files.nbd_socket(i));
    for (const auto& socket : {files.qmp_socket(), files.nbd_socket(config.scsi.size())})
        if (socket.string().size() > longest_socket_path)
            throw ServiceFailure{E_INVALIDARG,
                                 "the compute root is too deep for the emulator's sockets: {}",
                                 socket.string()};
    std::error_code error;
    fs::remove(files.qmp_socket(), error);
    // The firmware's variables: the guest-state file, else a fresh copy of the template.
    if (config.guest_state)
        plan.firmware_vars = *config.guest_state;
    else
    {
        // A fresh copy in place of whatever stands there, a link included, never through it.
        fs::remove(files.firmware_vars(), error);
        fs::copy_file(firmware_vars_template(), files.firmware_vars(), fs::copy_options::none);
        plan.firmware_vars = files.firmware_vars();
    }

    std::map<std::size_t, std::unique_ptr<ProcessWatch>> servers;
    std::unique_ptr<QemuProcess> process;
    std::unique_ptr<QmpConnection> connection;
    try
    {
        for (std::size_t i = 0; i < config.scsi.size(); ++i)
            if (!config.scsi[i].iso)
                servers.emplace(i, std::make_unique<ProcessWatch>(start_disk_server(i)));
        const auto args = qemu_arguments(plan, files);
        process =
            QemuProcess::launch(QString::fromStdString(emulator_path), args, files, runtime_id);
        connection = std::make_unique<QmpConnection>(
            files.qmp_socket(), qmp_connect_timeout,
            [weak = weak_from_this()](const std::string& event, const json::object& data)
            {
                if (const auto self = weak.lock())
                    self->on_event(event, data);
            });
        {
            const std::lock_guard lock{mutex};
            qmp = std::move(connection);
            emulator = std::move(process);
            disk_servers = std::move(servers);
            serving_disks = true;
            // The guest waits paused until "cont": no event of its adapter can have come yet. A
            // restored guest has its network up already and says nothing of it.
            adapter_started.reset();
            if (!config.adapters.empty() && !config.restore_state)
                adapter_started = false;
            for (const auto& [index, server] : disk_servers)
                watch_disk_server(index);
        }
        explain_stop_later();
        if (config.restore_state)
            restore_from(*config.restore_state);
        continue_guest();
        // Part of the start: without its record, a running emulator is one that the next
        // service cannot find again, and its start would be reported failed while it runs.
        write_runtime_record();
        const std::lock_guard lock{mutex};
        exit_type.clear();
        expected_exit.clear();
    }
    catch (...)
    {
        // Nothing of a failed start stays behind: not the emulator, not its disk servers.
        std::unique_ptr<QemuProcess> failed_emulator;
        std::shared_ptr<QmpConnection> failed_qmp;
        {
            const std::lock_guard lock{mutex};
            current = State::created;
            failed_emulator = std::move(emulator);
            failed_qmp = std::move(qmp);
            serving_disks = false;
            for (auto& [index, server] : disk_servers)
                servers.insert_or_assign(index, std::move(server));
            disk_servers.clear();
        }
        failed_qmp.reset();
        const bool launched = failed_emulator || process;
        for (auto* owner : {&failed_emulator, &process})
            if (*owner)
                (*owner)->process().stop(quit_grace);
        for (const auto& [index, server] : servers)
        {
            server->let_go();
            server->process().stop(5s);
        }
        if (launched)
            rethrow_with_last_words(files);
        throw;
    }
}

void ComputeSystem::restore_from(const fs::path& saved_state)
{
    const utils::UniqueFd state{::open(saved_state.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!state)
        throw ServiceFailure{hresult_from_win32(ERROR_FILE_NOT_FOUND), "cannot read {}",
                             saved_state.string()};
    const auto qmp = control();
    qmp->execute("getfd", {{"fdname", "saved-state"}}, 30s, state.get());
    qmp->execute("migrate-incoming", {{"uri", "fd:saved-state"}});
    wait_for_migration(migration_timeout);
    logging::log_debug(category, "{}: restored from {}", identifier, saved_state.string());
}

void ComputeSystem::wait_for_migration(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const auto status = control()->execute("query-migrate");
        const auto* object = status.if_object();
        const auto* state = object ? object->if_contains("status") : nullptr;
        const std::string text =
            state && state->is_string() ? std::string{state->get_string()} : "";
        if (text == "completed")
            return;
        if (text == "failed" || text == "cancelled")
        {
            const auto* description = object->if_contains("error-desc");
            throw ServiceFailure{E_FAIL, "the emulator's state transfer {}: {}", text,
                                 description && description->is_string()
                                     ? std::string{description->get_string()}
                                     : std::string{"no reason given"}};
        }
        if (std::chrono::steady_clock::now() > deadline)
        {
            top_catch_all(category, [&] { control()->execute("migrate_cancel"); });
            throw ServiceFailure{HRESULT_TIMEOUT, "the emulator's state transfer did not end"};
        }
        std::this_thread::sleep_for(50ms);
    }
}

HRESULT ComputeSystem::do_pause()
{
    {
        // A guest that its emulator paused already is paused from now on for the caller, whose
        // resume alone ends it: the watch for room stands down, so that room coming back in the
        // middle of a suspend's save cannot set the guest running under it.
        const std::lock_guard lock{mutex};
        if (current == State::paused)
        {
            if (!pause_reason.empty())
                logging::log_info(category, "compute system {}: paused on request now; was: {}",
                                  identifier, pause_reason);
            pause_reason.clear();
            return S_OK;
        }
    }
    const auto state = this->state();
    if (state != State::running)
        throw ServiceFailure{HCS_E_INVALID_STATE, "the compute system is {}", state_name(state)};
    control()->execute("stop");
    {
        // The emulator may have paused the guest by itself in the meantime: the pause is the
        // caller's all the same.
        const std::lock_guard lock{mutex};
        if (current == State::running || current == State::paused)
        {
            current = State::paused;
            pause_reason.clear();
        }
    }
    write_runtime_record();
    return S_OK;
}

HRESULT ComputeSystem::do_resume()
{
    const auto state = this->state();
    if (state == State::running)
        return S_OK;
    if (state != State::paused)
        throw ServiceFailure{HCS_E_INVALID_STATE, "the compute system is {}", state_name(state)};
    continue_guest();
    write_runtime_record();
    return S_OK;
}

void ComputeSystem::continue_guest(std::chrono::milliseconds timeout)
{
    std::uint64_t before = 0;
    {
        const std::lock_guard lock{mutex};
        before = run_state_events;
    }
    // The emulator's RESUME comes before its answer and sets the system running; a failure that
    // stops the guest again comes after it, before the answer or after, and its pause stands.
    control()->execute("cont", {}, timeout);
    {
        const std::lock_guard lock{mutex};
        if (run_state_events != before)
            return;
    }
    // An emulator that said nothing of it is asked how the guest is.
    const auto status = control()->execute("query-status");
    const std::string run_state{status.at("status").as_string()};
    const std::lock_guard lock{mutex};
    if (run_state_events != before || current == State::stopped)
        return;
    current = state_of(run_state);
    pause_reason = paused_by_itself(run_state) ? emulators_pause(run_state) : std::string{};
}

namespace
{
// The file that a save writes the guest's memory to, owner-only from the start. It has no name
// until it is complete (O_TMPFILE), so a save cut short, even by the daemon's death, leaves
// nothing behind; where the file system cannot make such a file, a hidden name of its own stands
// in, which goes when the save fails or, after a crash, at the daemon's next start
// (utils/interrupted_writes.h).
class PendingMemoryImage
{
public:
    explicit PendingMemoryImage(fs::path target) : target{std::move(target)}
    {
        const auto folder = this->target.parent_path();
        file.reset(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (file)
            return;
        auto pattern = (folder / ("." + this->target.filename().string() + ".XXXXXX")).string();
        file.reset(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!file)
            throw ServiceFailure{hresult_from_win32(ERROR_PATH_NOT_FOUND),
                                 "cannot write beside {}: {}", this->target.string(),
                                 std::strerror(errno)};
        temporary = pattern;
    }
    ~PendingMemoryImage()
    {
        if (!temporary.empty() && !committed)
            ::unlink(temporary.c_str());
    }
    PendingMemoryImage(const PendingMemoryImage&) = delete;
    PendingMemoryImage& operator=(const PendingMemoryImage&) = delete;

    int descriptor() const noexcept { return file.get(); }

    // The whole image on the disk first, then under the target's name.
    void commit()
    {
        if (::fsync(file.get()) != 0)
            fail();
        if (temporary.empty())
        {
            const auto self = fmt::format("/proc/self/fd/{}", file.get());
            const auto link = [&] {
                return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(),
                                AT_SYMLINK_FOLLOW) == 0;
            };
            // An image left from before is older than this one, which takes its place.
            if (!link() && !(errno == EEXIST && ::unlink(target.c_str()) == 0 && link()))
                fail();
        }
        else if (::rename(temporary.c_str(), target.c_str()) != 0)
            fail();
        committed = true;
        const utils::UniqueFd folder{
            ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (folder)
            ::fsync(folder.get());
    }

private:
    [[noreturn]] void fail() const
    {
        throw ServiceFailure{hresult_from_win32(ERROR_WRITE_FAULT), "cannot store {}: {}",
                             target.string(), std::strerror(errno)};
    }

    const fs::path target;
    utils::UniqueFd file;
    std::string temporary;
    bool committed = false;
};
} // namespace

HRESULT ComputeSystem::do_save(const std::string& options, const Operation& operation)
{
    boost::system::error_code error;
    const auto document = json::parse(options, error);
    const auto* object = error ? nullptr : document.if_object();
    const auto* type = object ? object->if_contains("SaveType") : nullptr;
    const auto* path = object ? object->if_contains("SaveStateFilePath") : nullptr;
    if (!type || !type->is_string() || type->get_string() != "ToFile" || !path ||
        !path->is_string())
        throw ServiceFailure{E_INVALIDARG, "the save options name no file to save to"};
    const fs::path target{std::string{path->get_string()}};
    if (!target.is_absolute())
        throw ServiceFailure{E_INVALIDARG, "{} is not an absolute path", target.string()};
    if (const auto state = this->state(); state != State::paused)
        throw ServiceFailure{HCS_E_INVALID_STATE, "only a paused compute system is saved; it is {}",
                             state_name(state)};

    PendingMemoryImage image{target};
    const auto qmp = control();
    qmp->execute("getfd", {{"fdname", "saved-state"}}, 30s, image.descriptor());
    qmp->execute("migrate", {{"uri", "fd:saved-state"}});
    utils::fault_point("suspend.transfer-started");
    wait_for_migration(migration_timeout);
    // The caller may have rolled the save back already; a state appearing now would be
    // restored at the next start.
    if (operation.abandoned())
        throw ServiceFailure{HRESULT_TIMEOUT, "the save of {} was given up", identifier};
    image.commit();
    logging::log_info(category, "compute system {} saved to {}", identifier, target.string());
    return S_OK;
}

HRESULT ComputeSystem::do_terminate()
{
    {
        std::unique_lock lock{mutex};
        if (current == State::stopped)
            return S_OK;
        if (current == State::created)
        {
            current = State::stopped;
            exit_type = exit_forced;
            lock.unlock();
            write_runtime_record();
            return S_OK;
        }
        expected_exit = exit_forced;
    }
    // Asked first, so that the emulator ends in order; killed when it does not.
    top_catch_all(category, [&] { control()->execute("quit", {}, 5s); });
    if (wait_until_stopped(quit_grace))
        return S_OK;
    {
        const std::lock_guard lock{mutex};
        if (emulator)
            emulator->process().signal(SIGKILL);
    }
    if (wait_until_stopped(std::chrono::milliseconds{30s}))
        return S_OK;
    throw ServiceFailure{E_FAIL, "the emulator of {} does not end", identifier};
}

bool ComputeSystem::wait_until_stopped(std::chrono::milliseconds timeout)
{
    std::unique_lock lock{mutex};
    return changed.wait_for(lock, timeout, [this] { return current == State::stopped; });
}

void ComputeSystem::watch_emulator()
{
    std::lock_guard lock{mutex};
    if (emulator)
        emulator->watch(
            [weak = weak_from_this()]
            {
                if (const auto self = weak.lock())
                    self->on_emulator_exit();
            });
}

void ComputeSystem::on_event(const std::string& event, const json::object& data)
{
    if (event == "BLOCK_IO_ERROR" && member_text(data, "action") == "stop")
    {
        // "diskN" is the N-th attachment of the document.
        const auto node = member_text(data, "node-name");
        std::string disk = node.empty() ? member_text(data, "device") : node;
        if (node.starts_with("disk"))
        {
            const auto index = std::strtoul(node.c_str() + 4, nullptr, 10);
            if (index < config.scsi.size())
                disk = config.scsi[index].path.string();
        }
        const auto* nospace = data.if_contains("nospace");
        const bool out_of_space = nospace && nospace->is_bool() && nospace->get_bool();
        const auto reason = member_text(data, "reason");
        paused_by_emulator(fmt::format("its emulator paused it after a failed {} of {} (io-error): "
                                       "{}{}",
                                       member_text(data, "operation"), disk,
                                       reason.empty() ? "an I/O error" : reason,
                                       out_of_space ? "; it goes on by itself once the host's "
                                                      "file system has space again"
                                                    : ""),
                           out_of_space);
        return;
    }
    // A STOP names no cause: a pause or a save asked for, a failed write (told just before, and
    // paused for above), or an error the emulator cannot go on from, or a guest's panic, which
    // nothing else tells of. Its run state says which; it is asked on the worker, after the
    // operation that may have asked for the stop, never on this thread, which carries answers.
    if (event == "STOP")
    {
        {
            const std::lock_guard lock{mutex};
            stop_unexplained = true;
        }
        explain_stop_later();
        return;
    }
    // The guest runs from here on, whoever continued it; the start records it itself.
    if (event == "RESUME")
    {
        bool resumed = false;
        bool was_emulators = false;
        {
            const std::lock_guard lock{mutex};
            ++run_state_events;
            if (current == State::created)
                current = State::running;
            else if (current == State::paused)
            {
                was_emulators = !pause_reason.empty();
                current = State::running;
                pause_reason.clear();
                resumed = true;
            }
        }
        if (was_emulators)
            logging::log_info(category, "compute system {} runs again", identifier);
        if (resumed)
            top_catch_all(category, [&] { write_runtime_record(); });
        return;
    }
    // The emulator tells of the first change of a guest's receive filter only (until it is asked
    // for the filter): its driver's start of the adapter, a moment before the guest's address.
    if (event == "NIC_RX_FILTER_CHANGED")
    {
        if (member_text(data, "name") == adapter_device_id(0))
        {
            const std::lock_guard lock{mutex};
            if (adapter_started)
                adapter_started = true;
        }
        return;
    }
    // A guest that restarts brings its adapter up again without a word.
    if (event == "RESET")
    {
        const std::lock_guard lock{mutex};
        adapter_started.reset();
        return;
    }
    // The guest's own power-off is a graceful end as much as the power button is.
    if (event == "SHUTDOWN")
    {
        const auto* guest = data.if_contains("guest");
        if (guest && guest->is_bool() && guest->get_bool())
        {
            const std::lock_guard lock{mutex};
            if (expected_exit.empty())
                expected_exit = exit_graceful;
        }
    }
}

void ComputeSystem::on_emulator_exit()
{
    // A command in progress on the worker (the "quit" that ended the emulator, say) holds the
    // connection until it returns; this only lets go of the system's share.
    std::shared_ptr<QmpConnection> connection;
    std::vector<std::shared_ptr<Operation>> waiting;
    std::vector<std::pair<const void*, Registration>> to_notify;
    {
        const std::lock_guard lock{mutex};
        if (current == State::stopped)
            return;
        current = State::stopped;
        exit_type = expected_exit.empty() ? exit_unexpected : expected_exit;
        connection = std::move(qmp);
        waiting = std::move(waiting_for_stop);
        for (const auto& [handle, registration] : callbacks)
        {
            to_notify.emplace_back(handle, registration);
            dispatching.insert(handle);
        }
        dispatcher = std::this_thread::get_id();
    }
    changed.notify_all();
    logging::log_info(category, "compute system {} stopped ({})", identifier, exit_type);
    connection.reset();
    top_catch_all(category, [&] { write_runtime_record(); });
    stop_disk_servers();
    for (const auto& operation : waiting)
        operation->complete(S_OK);

    const auto data = to_utf16(json_text(json::object{{"ExitType", exit_type}}));
    for (const auto& [handle, registration] : to_notify)
    {
        HCS_EVENT event{HcsEventSystemExited, data.c_str(), nullptr};
        guarded_call(category, [&]
                     { registration.callback(&event, const_cast<void*>(registration.context)); });
        {
            const std::lock_guard lock{mutex};
            dispatching.erase(handle);
        }
        changed.notify_all();
    }

    bool unheld = false;
    {
        const std::lock_guard lock{mutex};
        dispatcher = {};
        unheld = handles == 0;
    }
    if (unheld && orphaned)
        orphaned(shared_from_this());
}

void ComputeSystem::explain_stop_later()
{
    {
        const std::lock_guard lock{mutex};
        // A connection that is not the system's yet is its start's or its adoption's, which
        // asks again once it is.
        if (!stop_unexplained || !qmp)
            return;
        stop_unexplained = false;
    }
    worker.post(
        [weak = weak_from_this()]
        {
            if (const auto self = weak.lock())
                self->explain_stop();
        });
}

void ComputeSystem::explain_stop()
{
    std::string run_state;
    try
    {
        run_state = std::string{control()->execute("query-status").at("status").as_string()};
    }
    catch (const std::exception& e)
    {
        // An emulator that has ended says so by its end.
        logging::log_debug(category, "compute system {}: cannot ask why it stopped: {}", identifier,
                           e.what());
        return;
    }
    if (paused_by_itself(run_state))
        paused_by_emulator(emulators_pause(run_state), false);
}

void ComputeSystem::paused_by_emulator(std::string reason, bool out_of_space)
{
    {
        const std::lock_guard lock{mutex};
        // The first failure says why; those of the requests in flight with it add nothing. A
        // guest paused on request stays the caller's: a failure of a request that was in flight
        // when it paused must not make room's return resume it. A system still `created` is one
        // being adopted that has not taken its state from the emulator yet (a starting guest
        // makes no request before its "cont").
        if (current != State::running && current != State::created)
            return;
        ++run_state_events;
        current = State::paused;
        pause_reason = std::move(reason);
        logging::log_warning(category, "compute system {}: {}", identifier, pause_reason);
    }
    top_catch_all(category, [&] { write_runtime_record(); });
    if (out_of_space)
        resume_when_space_returns();
}

bool ComputeSystem::disks_have_room() const
{
    for (const auto& disk : config.scsi)
    {
        if (disk.iso || disk.read_only)
            continue;
        std::error_code error;
        const auto space = fs::space(disk.path.parent_path(), error);
        if (error || space.available < room_to_resume)
            return false;
    }
    return true;
}

void ComputeSystem::resume_when_space_returns()
{
    {
        const std::lock_guard lock{mutex};
        if (watching_space)
            return;
        watching_space = true;
    }
    // One watcher at a time: the one before has cleared the flag and ends, if it has not yet.
    const std::lock_guard watcher_lock{space_watcher_mutex};
    if (space_watcher.joinable())
        space_watcher.join();
    space_watcher = std::thread{
        [weak = weak_from_this(), watch = space_watch]
        {
            for (;;)
            {
                {
                    // The system's end wakes the watcher at once.
                    std::unique_lock lock{watch->mutex};
                    if (watch->changed.wait_for(lock, room_poll, [&watch] { return watch->stop; }))
                        return;
                }
                const auto self = weak.lock();
                if (!self)
                    return;
                {
                    const std::lock_guard lock{self->mutex};
                    if (self->current != State::paused || self->pause_reason.empty())
                    {
                        self->watching_space = false;
                        return;
                    }
                }
                if (!self->disks_have_room())
                    continue;
                {
                    // A pause that comes again after the resume watches anew.
                    const std::lock_guard lock{self->mutex};
                    self->watching_space = false;
                }
                // The resume is one of the system's operations, in turn with those that callers
                // ask for: a pause asked for meanwhile (a suspend, whose save follows it) has
                // taken the pause over by the time it runs, and it does nothing.
                self->worker.post([self] { self->resume_for_room(); });
                return;
            }
        }};
}

void ComputeSystem::resume_for_room()
{
    {
        const std::lock_guard lock{mutex};
        if (current != State::paused || pause_reason.empty())
            return;
    }
    logging::log_info(category, "compute system {}: its disks have space again; resuming it",
                      identifier);
    try
    {
        // The emulator retries the failed requests; a request that fails again pauses anew.
        continue_guest(power_button_limit);
    }
    catch (const std::exception& e)
    {
        logging::log_warning(category, "compute system {} does not resume: {}", identifier,
                             e.what());
    }
}

HostProcess ComputeSystem::start_disk_server(std::size_t index) const
{
    const auto& disk = config.scsi[index];
    const auto format = virtdisk::qemu_format_name(virtdisk::probe_disk_image(disk.path).format);
    return NbdExport::start(disk.path, format, disk.read_only, files.nbd_socket(index),
                            files.nbd_pid(index));
}

void ComputeSystem::watch_disk_server(std::size_t index)
{
    disk_servers.at(index)->watch(
        [weak = weak_from_this(), index]
        {
            if (const auto self = weak.lock())
                self->on_disk_server_exit(index);
        });
}

void ComputeSystem::adopt_disk_servers()
{
    std::vector<std::size_t> missing;
    {
        const std::lock_guard lock{mutex};
        serving_disks = true;
        for (std::size_t i = 0; i < config.scsi.size(); ++i)
        {
            if (config.scsi[i].iso)
                continue;
            auto server =
                HostProcess::from_pid_file(files.nbd_pid(i), files.nbd_socket(i).string());
            if (!server)
            {
                missing.push_back(i);
                continue;
            }
            disk_servers.insert_or_assign(i, std::make_unique<ProcessWatch>(std::move(*server)));
            watch_disk_server(i);
        }
    }
    for (const auto index : missing)
        on_disk_server_exit(index);
}

void ComputeSystem::on_disk_server_exit(std::size_t index)
{
    utils::UniqueFd emulator_end;
    {
        const std::lock_guard lock{mutex};
        if (!serving_disks || !emulator)
            return;
        emulator_end.reset(::fcntl(emulator->process().fd(), F_DUPFD_CLOEXEC, 0));
    }
    // A server also ends when the emulator lets go of it on its way out (a quit closes the disks
    // before the process ends): that end is no fault. The emulator holds the guest's requests for
    // far longer than this while it reconnects.
    pollfd entry{emulator_end.get(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(disk_server_settle.count())) > 0)
        return;

    const auto& image = config.scsi[index].path.string();
    logging::log_warning(category,
                         "compute system {}: the server of the disk {} ended; serving it "
                         "anew",
                         identifier, image);
    std::optional<HostProcess> restarted;
    std::string failure;
    try
    {
        restarted.emplace(start_disk_server(index));
    }
    catch (const std::exception& e)
    {
        failure = e.what();
    }
    std::optional<HostProcess> unwanted;
    std::unique_ptr<ProcessWatch> previous; // this very thread's watch: handed to the reaper
    {
        const std::lock_guard lock{mutex};
        if (!serving_disks)
            unwanted = std::move(restarted); // the disks were let go of meanwhile
        else if (restarted)
        {
            auto& slot = disk_servers[index];
            previous = std::move(slot);
            slot = std::make_unique<ProcessWatch>(std::move(*restarted));
            watch_disk_server(index);
        }
        else if (emulator)
        {
            // A guest without its disk cannot go on: the system ends as a failed one, as when its
            // emulator dies, rather than running on with every write failing.
            logging::log_error(category, "compute system {} is ended: {}", identifier, failure);
            emulator->process().signal(SIGKILL);
        }
    }
    if (unwanted)
        unwanted->stop(5s);
}

void ComputeSystem::stop_disk_servers()
{
    std::map<std::size_t, std::unique_ptr<ProcessWatch>> servers;
    {
        const std::lock_guard lock{mutex};
        serving_disks = false;
        servers = std::move(disk_servers);
        disk_servers.clear();
    }
    // They end by themselves once the emulator let go; one that does not is stopped.
    for (const auto& [index, server] : servers)
    {
        server->let_go();
        if (!server->process().wait_for_exit(2s))
            server->process().stop(5s);
    }
}

void ComputeSystem::write_runtime_record() const
{
    std::string state;
    {
        const std::lock_guard lock{mutex};
        state = state_name(current);
    }
    write_text(files.runtime(), json_text(json::object{{"Id", identifier},
                                                       {"RuntimeId", runtime_id},
                                                       {"Owner", config.owner},
                                                       {"State", state}}));
}

void ComputeSystem::opened()
{
    const std::lock_guard lock{mutex};
    ++handles;
}

int ComputeSystem::closed(const void* handle)
{
    std::unique_lock lock{mutex};
    callbacks.erase(handle);
    // A callback in progress may still use what its context points to; its registrant is
    // closing the handle to free that.
    if (dispatcher != std::this_thread::get_id())
        changed.wait(lock, [&] { return !dispatching.contains(handle); });
    return --handles;
}

void ComputeSystem::set_callback(const void* handle, const void* context,
                                 HCS_EVENT_CALLBACK callback)
{
    const std::lock_guard lock{mutex};
    if (callback)
        callbacks[handle] = Registration{context, callback};
    else
        callbacks.erase(handle);
}

void ComputeSystem::forget()
{
    top_catch_all(category, [&] { hcn::NetworkRegistry{}.detach_all(runtime_id); });
    top_catch_all(category, [&] { files.remove(); });
    logging::log_debug(category, "compute system {} forgotten", identifier);
}
} // namespace kestrovia::hyperv::hcs
