// The daemon's start-up repair: every instance that has a record or a folder comes back, as it
// was or unavailable with the reason; nothing of an instance is ever removed here, except what an
// operation cut short by a crash made before its instance had a record.
#include "daemon_calls.h"
#include "instance_creation.h"
#include "instance_readiness.h"
#include "mount_requests.h"
#include "unavailable_instance.h"

#include <kestrovia/availability_zone.h>
#include <kestrovia/availability_zone_manager.h>
#include <kestrovia/daemon/daemon_config.h>
#include <kestrovia/image_vault/vm_image_vault.h>
#include <kestrovia/logging/log.h>
#include <kestrovia/platform/platform.h>
#include <kestrovia/platform/utils.h>
#include <kestrovia/snapshot.h>
#include <kestrovia/utils/corrupt_file.h>
#include <kestrovia/utils/file_identity.h>
#include <kestrovia/utils/file_ops.h>
#include <kestrovia/utils/json_utils.h>
#include <kestrovia/utils/top_catch_all.h>
#include <kestrovia/utils/validation.h>
#include <kestrovia/vm_factory.h>

#include <QDir>
#include <QFileInfo>
#include <boost/json.hpp>
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <string_view>
#include <unordered_set>

namespace kestrovia
{
namespace
{
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using State = VirtualMachine::State;
using utils::file_identity;

constexpr auto category = "daemon";
// In each instance's folder: its record and image record, as the database and the vault last had
// them, to rebuild either from when its file is damaged.
constexpr auto instance_copy_file_name = "kestroviad-instance.json";
constexpr auto launch_operation = "launch";
// A restore's note: this word and a line break, then the record it leaves and the identity of the
// disk it replaces.
constexpr std::string_view restore_note_head = "restore\n";
constexpr std::chrono::seconds finish_launch_timeout{300};

fs::path as_path(const QString& path)
{
    return platform::Platform::instance().qstring_to_path(path);
}

VirtualMachineDescription description_of(const std::string& name, const VMSpecs& specs,
                                         const VMImage& image)
{
    VirtualMachineDescription description;
    description.num_cores = specs.num_cores;
    description.mem_size = specs.mem_size;
    description.disk_space = specs.disk_space;
    description.vm_name = name;
    description.zone = specs.zone;
    description.default_mac_address = specs.default_mac_address;
    description.extra_interfaces = specs.extra_interfaces;
    description.ssh_username = specs.ssh_username;
    description.image = image;
    description.bootquill_iso =
        utils::join_path(utils::containing_dir(QString::fromStdString(image.path.string())).path(),
                         QStringLiteral("bootquill-config.iso"))
            .toStdString();
    return description;
}

// The size of a stopped instance's disk when it is larger than its record says: a disk grows
// before its record is written, so a daemon that died in between left the record behind. The disk
// holds what the guest sees and only ever grows; a disk that does not read is left to the start.
std::optional<MemorySize> grown_disk_size(const VirtualMachineFactory& factory,
                                          const std::string& name, const VMSpecs& specs,
                                          const VMImage& image)
{
    if (specs.deleted || (specs.state != State::off && specs.state != State::stopped) ||
        image.path.empty())
        return std::nullopt;
    try
    {
        const auto size = factory.image_virtual_size(image.path);
        if (size <= specs.disk_space)
            return std::nullopt;
        logging::log_warning(category,
                             "The disk of {} is {} bytes, more than its record's {}: a resize was "
                             "not recorded; the record now says {}",
                             name, size.in_bytes(), specs.disk_space.in_bytes(), size.in_bytes());
        return size;
    }
    catch (const std::exception& e)
    {
        logging::log_debug(category, "Cannot read the size of the disk of {}: {}", name, e.what());
        return std::nullopt;
    }
}

// Whether some address of the record is its own twice, or already another instance's.
bool has_repeated_mac_addresses(const std::vector<std::string>& addresses,
                                const MacAddressSet& allocated)
{
    const MacAddressSet distinct{addresses.begin(), addresses.end()};
    if (distinct.size() < addresses.size())
        return true;
    for (const auto& address : distinct)
        if (allocated.contains(address))
            return true;
    return false;
}

bool is_restore_note(const std::string& note)
{
    return note.starts_with(restore_note_head);
}

// A restore that the daemon did not live to record: when its disk was replaced, the record takes
// the restored one, which says what that disk holds; otherwise it stays. Whether it changed.
bool finish_interrupted_restore(const std::string& name, const std::string& note, VMSpecs& record,
                                const AvailabilityZoneManager& zones)
{
    try
    {
        const auto value = json::parse(std::string_view{note}.substr(restore_note_head.size()));
        const auto& object = value.as_object();
        const fs::path disk = json::value_to<std::string>(object.at("disk"));
        if (file_identity(disk) == json::value_to<std::string>(object.at("identity")))
        {
            logging::log_warning(category,
                                 "The interrupted restore of {} had not replaced its disk; its "
                                 "record stays as it was",
                                 name);
            return false;
        }
        auto records = read_instance_records(json::object{{name, object.at("record")}}, zones);
        const auto restored = records.specs.find(name);
        if (restored == records.specs.end())
            throw std::runtime_error{"the restored record does not read"};
        record = std::move(restored->second);
        logging::log_warning(category,
                             "Finished the interrupted restore of {}: its record now says what "
                             "its restored disk holds",
                             name);
        return true;
    }
    catch (const std::exception& e)
    {
        logging::log_error(category, "Cannot finish the interrupted restore of {}: {}", name,
                           e.what());
        return false;
    }
}

std::optional<json::object> read_instance_copy(const fs::path& folder)
{
    const auto path = folder / instance_copy_file_name;
    try
    {
        const auto text = FileOps::instance().try_read_file(path);
        if (!text)
            return std::nullopt;
        auto value = json::parse(*text);
        return std::move(value.as_object());
    }
    catch (const std::exception& e)
    {
        logging::log_warning(category, "Cannot read {}: {}", path.string(), e.what());
        return std::nullopt;
    }
}

// The disk an instance boots from, found in its folder: the one file there in a disk format that
// is neither a snapshot's disk ("<index>.avhdx") nor what an interrupted step left beside it.
std::optional<fs::path> find_instance_disk(const fs::path& folder)
{
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator{folder, error})
    {
        if (!entry.is_regular_file(error) || entry.is_symlink(error))
            continue;
        const auto name = entry.path().filename().string();
        const auto stem = entry.path().stem().string();
        if (name.ends_with(".avhdx") || name.ends_with(".part") || name.ends_with(".tmp") ||
            name.ends_with(".new") || name.ends_with(".old") || name.ends_with(".converting"))
            continue;
        char magic[8] = {};
        std::ifstream{entry.path(), std::ios::binary}.read(magic, sizeof magic);
        const std::string_view head{magic, sizeof magic};
        if (head == "vhdxfile" || head.substr(0, 4) == "QFI\xfb")
            found.push_back(entry.path());
    }
    if (found.size() != 1)
        return std::nullopt;
    return found.front();
}
} // namespace

fs::path Daemon::operations_directory() const
{
    return as_path(backend_data_directory()) / "pending-instances";
}

void Daemon::note_instance_operation(const std::string& name, const char* operation)
{
    if (!utils::valid_hostname(name))
        return;
    // The note that an unrecorded restore of an instance of that name left goes with it.
    tables.unrecorded_restores.erase(name);
    // What stands there and is not a file would refuse every launch or clone of that name.
    utils::move_aside_unless_regular_file(operations_directory() / name, category);
    FileOps::instance().write_transactionally(operations_directory() / name,
                                              QByteArrayView{operation});
}

void Daemon::note_restore(const std::string& name, const Snapshot& snapshot, const VMSpecs& specs)
{
    if (!utils::valid_hostname(name))
        return;
    const auto disk = fetch_image_for(name).path;
    // A backend without a disk file of its own restores nothing a crash could leave half-done.
    const auto identity = disk.empty() ? std::nullopt : file_identity(disk);
    if (!identity)
        return;
    auto restored = specs;
    snapshot.restore_into(restored);
    const auto note = std::string{restore_note_head} +
                      json::serialize(json::object{{"record", json::value_from(restored)},
                                                   {"disk", disk.string()},
                                                   {"identity", *identity}});
    utils::move_aside_unless_regular_file(operations_directory() / name, category);
    FileOps::instance().write_transactionally(
        operations_directory() / name,
        QByteArrayView{note.data(), static_cast<qsizetype>(note.size())});
}

void Daemon::forget_instance_operation(const std::string& name)
{
    if (!utils::valid_hostname(name))
        return;
    std::error_code ignored;
    FileOps::instance().remove(operations_directory() / name, ignored);
}

void Daemon::write_instance_copies()
{
    auto& vault = *config->vault;
    for (const auto& [name, specs] : tables.instance_specs)
    {
        if (tables.preparing_instances.contains(name) || tables.unavailable_reasons.contains(name))
            continue;
        const auto folder = as_path(config->factory->get_instance_directory(name));
        std::error_code error;
        if (!FileOps::instance().is_directory(folder, error))
            continue;

        json::object copy{{"record", json::value_from(specs)}};
        if (vault.has_record_for(name))
            copy["image"] = json::value_from(fetch_image_for(name));
        const auto text = pretty_print(copy);
        auto& written = tables.written_instance_copies[name];
        if (written == text)
            continue;
        // A copy is only an aid for a later repair: its failure never fails the change. What
        // stands in its place and is not a file (a folder, a link) would keep it from ever being
        // written again: it is kept aside first.
        try
        {
            utils::move_aside_unless_regular_file(folder / instance_copy_file_name, category);
            FileOps::instance().write_transactionally(
                folder / instance_copy_file_name,
                QByteArrayView{text.data(), static_cast<qsizetype>(text.size())});
            written = text;
        }
        catch (const std::exception& e)
        {
            logging::log_warning(category, "Cannot keep the copy of the record of {}: {}", name,
                                 e.what());
        }
    }
}

std::optional<std::string> Daemon::restore_image_record(const std::string& name)
{
    auto& vault = *config->vault;
    if (vault.has_record_for(name))
        return std::nullopt;

    const auto folder = as_path(config->factory->get_instance_directory(name));
    std::error_code error;
    if (!FileOps::instance().is_directory(folder, error))
        return fmt::format("its image record and its folder {} are missing", folder.string());

    std::optional<VMImage> image;
    if (const auto copy = read_instance_copy(folder); copy && copy->contains("image"))
    {
        try
        {
            image = json::value_to<VMImage>(copy->at("image"));
        }
        catch (const std::exception& e)
        {
            logging::log_warning(category, "The copy of the image record of {} is unusable: {}",
                                 name, e.what());
        }
    }
    if (!image)
    {
        const auto disk = find_instance_disk(folder);
        if (!disk)
            return fmt::format("its image record is missing and its disk could not be told in {}",
                               folder.string());
        image.emplace();
        image->path = *disk;
    }
    vault.restore_record(name, *image);
    logging::log_warning(category, "Rebuilt the image record of {} from its folder: {}", name,
                         image->path.string());
    return std::nullopt;
}

bool Daemon::recover_missing_records(std::unordered_set<std::string>& unrecovered,
                                     std::unordered_map<std::string, std::string>& restores)
{
    auto& factory = *config->factory;
    auto& vault = *config->vault;
    const auto& file_ops = FileOps::instance();
    bool rebuilt = false;

    // The operations that a crash cut short, by instance name.
    std::unordered_map<std::string, std::string> operations;
    std::error_code error;
    if (file_ops.is_directory(operations_directory(), error))
        for (const auto& entry : fs::directory_iterator{operations_directory(), error})
            if (entry.is_regular_file(error) &&
                utils::valid_hostname(entry.path().filename().string()))
                operations[entry.path().filename().string()] =
                    file_ops.try_read_file(entry.path()).value_or("");

    // The folders are the ground truth for which instances exist; the records index them.
    const auto instances = as_path(factory.get_instance_directory("x")).parent_path();
    std::vector<std::string> folders;
    if (file_ops.is_directory(instances, error))
        for (const auto& entry : fs::directory_iterator{instances, error})
            if (entry.is_directory(error) && !entry.is_symlink(error) &&
                utils::valid_hostname(entry.path().filename().string()))
                folders.push_back(entry.path().filename().string());

    for (const auto& name : folders)
    {
        if (tables.instance_specs.contains(name))
            continue;
        const auto folder = instances / name;

        if (const auto copy = read_instance_copy(folder); copy && copy->contains("record"))
        {
            auto records = read_instance_records(json::object{{name, copy->at("record")}},
                                                 *config->az_manager);
            if (auto found = records.specs.find(name); found != records.specs.end())
            {
                logging::log_warning(category, "Rebuilt the record of instance {} from {}", name,
                                     (folder / instance_copy_file_name).string());
                tables.instance_specs.emplace(name, std::move(found->second));
                rebuilt = true;
                continue;
            }
        }

        if (const auto operation = operations.find(name);
            operation != operations.end() && !is_restore_note(operation->second))
        {
            // Made by an operation that never got as far as recording its instance: the user was
            // never told of an instance, and nothing of one is lost.
            logging::log_warning(category, "Rolling back the interrupted {} of {}",
                                 operation->second, name);
            top_catch_all(category,
                          [&]
                          {
                              vault.remove(name);
                              factory.remove_resources_for(name);
                          });
            forget_instance_operation(name);
            operations.erase(operation);
            continue;
        }

        if (!find_instance_disk(folder) && !vault.has_record_for(name))
        {
            logging::log_warning(category,
                                 "The folder {} holds no record and no disk; it is left as it is",
                                 folder.string());
            continue;
        }

        // Its resources are not known any more: the instance is kept, with default ones and
        // unavailable, for the user to purge or repair by hand.
        VMSpecs specs;
        specs.num_cores = 1;
        specs.mem_size = MemorySize{"1G"};
        specs.disk_space = MemorySize{"5G"};
        specs.ssh_username = config->ssh_username;
        specs.state = State::stopped;
        specs.zone = config->az_manager->get_default_zone_name();
        tables.instance_specs.emplace(name, std::move(specs));
        unrecovered.insert(name);
        rebuilt = true;
    }

    for (const auto& [name, operation] : operations)
    {
        if (is_restore_note(operation))
        {
            // Judged once the instance's files are repaired; a restore of an instance without a
            // record has nothing to finish.
            if (tables.instance_specs.contains(name))
                restores.emplace(name, operation);
            else
                forget_instance_operation(name);
            continue;
        }
        if (tables.instance_specs.contains(name) && operation == launch_operation)
        {
            tables.interrupted_launches.insert(name);
            continue;
        }
        if (!tables.instance_specs.contains(name))
        {
            // Cut short before it made a folder: at most an image record is left.
            logging::log_warning(category, "Rolling back the interrupted {} of {}", operation,
                                 name);
            top_catch_all(category, [&] { vault.remove(name); });
        }
        forget_instance_operation(name);
    }
    return rebuilt;
}

bool Daemon::finish_interrupted_steps(const std::string& name, const VMImage& image,
                                      const std::optional<std::string>& restore_note)
{
    // The backend's steps come first: one that puts a disk back or replaces it changes which
    // disk the note's identity is compared with.
    config->factory->finish_interrupted_steps(name, image.path,
                                              tables.instance_specs.at(name).extra_interfaces);
    if (!restore_note)
        return false;
    const bool changed = finish_interrupted_restore(
        name, *restore_note, tables.instance_specs.at(name), *config->az_manager);
    forget_instance_operation(name);
    return changed;
}

void Daemon::make_unavailable(const std::string& name, const std::string& reason)
{
    logging::log_error(category, "Instance {} is unavailable: {}", name, reason);
    const auto& specs = tables.instance_specs.at(name);
    const AvailabilityZone* zone = nullptr;
    try
    {
        zone = &config->az_manager->get_zone(specs.zone);
    }
    catch (const std::exception&)
    {
        zone = &config->az_manager->get_zone(config->az_manager->get_default_zone_name());
    }
    const QDir folder{config->factory->get_instance_directory(name)};
    (specs.deleted ? tables.deleted_instances : tables.operative_instances)[name] =
        std::make_shared<UnavailableInstance>(name, reason, folder, *zone);
    tables.unavailable_reasons[name] = reason;
}

void Daemon::repair_instances()
{
    auto& factory = *config->factory;
    std::unordered_set<std::string> unrecovered;
    std::unordered_map<std::string, std::string> restores;
    bool rewrite = recover_missing_records(unrecovered, restores);

    for (const auto& [name, record] : tables.instance_specs)
    {
        const auto restore = restores.find(name);
        const auto restore_note =
            restore == restores.end() ? std::nullopt : std::optional{restore->second};
        if (unrecovered.contains(name))
        {
            // Its image record comes back all the same, for whoever repairs it by hand.
            top_catch_all(category, [&] { restore_image_record(name); });
            make_unavailable(name, "its record was lost; its resources are not known");
            if (restore_note)
                forget_instance_operation(name);
            continue;
        }

        VMImage image;
        try
        {
            if (const auto why = restore_image_record(name))
            {
                make_unavailable(name, *why);
                continue;
            }
            image = fetch_image_for(name);
            if (finish_interrupted_steps(name, image, restore_note))
                rewrite = true;
        }
        catch (const std::exception& e)
        {
            make_unavailable(name, e.what());
            continue;
        }
        auto specs = record;

        // A record whose addresses clash is not brought up, so that no two instances run with
        // one address; its record, image and disks stay for the user to sort out.
        const auto addresses = collect_instance_mac_addresses(specs);
        if (has_repeated_mac_addresses(addresses, tables.allocated_macs))
        {
            logging::log_error(category, "{} has repeated MAC addresses", name);
            make_unavailable(name, "its MAC addresses are another instance's too");
            continue;
        }

        std::shared_ptr<VirtualMachine> vm;
        try
        {
            if (!image.path.empty() && !FileOps::instance().exists(image.path))
            {
                logging::log_warning(category,
                                     "Could not find image for '{}'. Expected location: {}", name,
                                     image.path.string());
                make_unavailable(name, fmt::format("its disk {} is missing", image.path.string()));
                continue;
            }
            if (const auto grown = grown_disk_size(factory, name, specs, image))
            {
                specs.disk_space = *grown;
                tables.instance_specs.at(name).disk_space = *grown;
                rewrite = true;
            }

            vm = factory.create_virtual_machine(description_of(name, specs, image),
                                                *config->ssh_key_provider, *this);
            vm->load_snapshots();
        }
        catch (const std::exception& e)
        {
            make_unavailable(name, e.what());
            continue;
        }

        (specs.deleted ? tables.deleted_instances : tables.operative_instances)[name] = vm;
        tables.allocated_macs.insert(addresses.begin(), addresses.end());

        if (specs.deleted)
        {
            if (specs.state != State::off && specs.state != State::stopped)
            {
                logging::log_warning(category,
                                     "{} is deleted but has incompatible state {}, resetting "
                                     "state to {} (stopped)",
                                     name, static_cast<int>(specs.state),
                                     static_cast<int>(State::stopped));
                tables.instance_specs[name].state = State::stopped;
            }
            continue;
        }

        mount_requests->refresh_mounts_for(name);
        if (tables.interrupted_launches.contains(name))
        {
            top_catch_all(name, [&] { finish_interrupted_launch(name); });
            continue;
        }

        // A start, restart or resume that the daemon did not live to finish is finished as it
        // would have been: the instance was to run, its readiness and its mounts follow.
        const bool start_interrupted =
            specs.state == State::starting || specs.state == State::restarting;
        auto lock = instance_readiness->hold_waits();
        // A suspend that the daemon did not live to see through leaves the instance as its
        // emulator has it: suspended once its memory is saved (its start resumes it), or still
        // running when the daemon died before the guest paused, whose mounts then come back as
        // after any restart.
        if (specs.state == State::suspending)
        {
            const auto current = vm->current_state();
            logging::log_info(category, "Settling the interrupted suspend of {}: it is {}", name,
                              current);
            const bool runs = current == State::running || current == State::starting;
            tables.instance_specs[name].state = runs ? State::running : current;
            rewrite = true;
            if (!runs)
                continue;
        }
        else if (specs.state != State::running && !start_interrupted)
            continue;
        if (start_interrupted)
            logging::log_info(category, "Finishing the interrupted start of {}", name);

        const auto current = vm->current_state();
        if (current == State::starting || current == State::running)
        {
            logging::log_info(category, "{} needs syncing. Syncing now...", name);
            top_catch_all(name,
                          [&]
                          {
                              // A guest whose start the daemon did not see through counts as
                              // starting until it answers, as in a start.
                              if (start_interrupted)
                                  vm->change_state(State::starting);
                              lock.unlock();
                              on_restart(name);
                          });
        }
        else
        {
            logging::log_info(category, "{} needs starting. Starting now...", name);
            top_catch_all(name,
                          [&]
                          {
                              vm->start();
                              lock.unlock();
                              on_restart(name);
                          });
        }
    }

    if (rewrite)
        persist_instances();
}

void Daemon::finish_interrupted_launch(const std::string& name)
{
    // The instance runs only once its first boot is over, as after a launch: until then it is
    // starting, and a start of it waits with this wait.
    logging::log_info(category, "Finishing the interrupted launch of {}", name);
    const auto vm = tables.operative_instances.at(name);
    {
        auto lock = instance_readiness->hold_waits();
        const auto current = vm->current_state();
        if (current == State::running || current == State::starting)
            vm->change_state(State::starting);
        else
        {
            vm->start();
        }
    }
    vm->update_state();
    instance_readiness->run_readiness_wait<LaunchReply, LaunchRequest>(
        nullptr, {name}, finish_launch_timeout, nullptr, {}, {},
        [this, name](const AsyncOperationStatus& result)
        {
            forget_instance_operation(name);
            tables.interrupted_launches.erase(name);
            if (!result.status.ok() && tables.operative_instances.contains(name))
                logging::log_warning(category, "The interrupted launch of {} did not finish: {}",
                                     name, result.status.error_message());
            settle_after_readiness_wait(name, result.status.ok());
        });
}
} // namespace kestrovia
