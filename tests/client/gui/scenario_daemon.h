// A daemon for the kestrovia_gui program as a whole: instances in each state, images of every
// kind the catalogue knows and one it does not, zones, settings and the host's figures, served
// over TLS as kestroviad serves (a client certificate is asked for, not verified), with its root
// certificate where the program's client library looks for it. The answers that a test wants to
// change are plain members, read under the daemon's lock on every request.
#pragma once

#include "client/gui/fake_daemon.h"
#include "support/rpc_test_server.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestrovia::test
{
class ScenarioDaemon
{
public:
    // Certificates and answers are made at once; the socket serves from `serve` on. With
    // `kept_in`, the socket and the certificates are those kept in that folder by an earlier
    // daemon of the same folder, if any (see RpcTestServerOptions::kept_in).
    explicit ScenarioDaemon(std::filesystem::path storage, std::filesystem::path kept_in = {})
        : storage{std::move(storage)}, server{RpcTestServer::Options{
                                           GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY,
                                           std::move(kept_in)}}
    {
        std::filesystem::create_directories(this->storage / "data");
        std::ofstream{this->storage / "data" / "kestrovia_root_cert.pem"} << server.root_pem();
        answer_everything();
    }
    ~ScenarioDaemon() { shutdown(); }

    void serve() { server.serve(daemon); }
    // A launch that still waits is let go first: the server waits for its calls to end.
    void shutdown()
    {
        release_launches();
        server.shutdown();
    }

    // What the program needs to reach this daemon.
    std::vector<std::pair<std::string, std::string>> environment() const
    {
        return {{"KESTROVIA_SERVER_ADDRESS", server.address()},
                {"KESTROVIA_STORAGE", storage.string()}};
    }

    // Launches of names that start with "slow-" wait here until released (or cancelled).
    void release_launches()
    {
        {
            const std::lock_guard lock{mutex};
            released = true;
        }
        launch_released.notify_all();
    }

    static constexpr const char* daemon_version = "1.0.0-scenario";
    static constexpr const char* mounts_disabled =
        "Mounts are disabled on this installation of Kestrovia.\n\nSee "
        "https://docs.kestrovia.invalid/kestrovia/docs/set-command#local.privileged-mounts for "
        "information\non how to enable them.";
    // What the daemon answers a launch with while it is set to a driver whose tool this host
    // lacks; its polls it answers, with none of the other driver's instances.
    static constexpr const char* unusable_driver =
        "Could not generate a new UUID: VBoxManage is not in the daemon's PATH "
        "(/usr/sbin:/usr/bin:/sbin:/bin:/usr/lib/virtualbox)";
    static constexpr const char* start_failure =
        "The following errors occurred:\ninstance \"idle-builder\" failed to start: the "
        "hypervisor refused the machine's configuration\n(qemu exited with code 1: could not "
        "open disk image)";

    FakeDaemon daemon;

private:
    static FindReply::ImageInfo image(const std::string& os, const std::string& release,
                                      const std::string& codename, std::vector<std::string> aliases)
    {
        FindReply::ImageInfo info;
        info.set_os(os);
        info.set_release(release);
        info.set_codename(codename);
        info.set_version("20250101");
        for (auto& alias : aliases)
            info.add_aliases(std::move(alias));
        return info;
    }

    static void instance(InfoReply& reply, const std::string& name, InstanceStatus::Status status,
                         const std::string& release, const std::string& os, long ticks)
    {
        auto* item = reply.add_details();
        item->set_name(name);
        item->mutable_instance_status()->set_status(status);
        item->set_cpu_count("2");
        item->set_memory_total("2147483648");
        item->set_disk_total("10737418240");
        item->mutable_zone()->set_name("zone1");
        auto* details = item->mutable_instance_info();
        details->set_image_release(release);
        details->set_current_release(release);
        details->set_os(os);
        details->set_id("0b5e5d4c2a1f");
        details->set_num_snapshots(1);
        if (status != InstanceStatus::RUNNING)
            return;
        details->set_memory_usage("1288490188");
        details->set_disk_usage("3221225472");
        details->set_load("0.52 0.41 0.30");
        details->set_uptime("up 2 hours, 13 minutes");
        details->add_ipv4("10.74.12.5");
        details->add_ipv4("192.168.122.17");
        // Counters that move on every answer: the CPU graph has something to draw.
        details->set_cpu_times("cpu  " + std::to_string(4000 + ticks * 30) + " 0 " +
                               std::to_string(1000 + ticks * 10) + " " +
                               std::to_string(20000 + ticks * 60) + " 0 0 0 0");
    }

    void answer_everything()
    {
        daemon.on_info = [this](const InfoRequest&, auto* stream)
        {
            const auto ticks = ++polls;
            InfoReply reply;
            if (driver_is_unusable())
            {
                stream->Write(reply);
                return grpc::Status::OK;
            }
            instance(reply, "primary", InstanceStatus::RUNNING, "24.04 LTS", "Orlena", ticks);
            instance(reply, "web-frontend-staging-eu", InstanceStatus::RUNNING, "12", "Debian",
                     ticks / 2);
            instance(reply, "idle-builder", InstanceStatus::STOPPED, "40", "Fedora", 0);
            instance(reply, "sleeper", InstanceStatus::SUSPENDED, "22.04 LTS", "Orlena", 0);
            stream->Write(reply);
            return grpc::Status::OK;
        };
        daemon.on_zones = [](const ZonesRequest&, auto* stream)
        {
            ZonesReply reply;
            for (const auto* name : {"zone1", "zone2", "zone3"})
            {
                auto* zone = reply.add_zones();
                zone->set_name(name);
                zone->set_available(true);
            }
            stream->Write(reply);
            return grpc::Status::OK;
        };
        FindReply images;
        for (auto&& info : {image("Orlena", "24.04", "Quiet Quarry", {"24.04", "lts", "default"}),
                            image("Orlena", "22.04", "Jolly Juniper", {"22.04", "jolly"}),
                            image("Orlena", "25.04", "Plucky Pike", {"25.04", "devel"}),
                            image("Orlena", "core24", "core24", {"core24"}),
                            image("Orlena", "core22", "core22", {"core22"}),
                            image("debian", "12", "bookworm", {"debian"}),
                            image("fedora", "40", "40", {"fedora"}),
                            image("sampleos", "3.1", "Sample", {"sampleos"})})
            *images.add_images_info() = info;
        daemon.on_find = FakeDaemon::replies<FindReply, FindRequest>({images});
        VersionReply version;
        version.set_version(daemon_version);
        daemon.on_version = FakeDaemon::replies<VersionReply, VersionRequest>({version});
        DaemonInfoReply host;
        host.set_cpus(8);
        host.set_memory(17179869184);
        host.set_available_space(214748364800);
        daemon.on_daemon_info = FakeDaemon::replies<DaemonInfoReply, DaemonInfoRequest>({host});
        NetworksReply networks;
        networks.add_interfaces()->set_name("br0");
        daemon.on_networks = FakeDaemon::replies<NetworksReply, NetworksRequest>({networks});
        daemon.on_get = [this](const GetRequest& request, auto* stream)
        {
            GetReply reply;
            const std::lock_guard lock{mutex};
            const auto found = settings.find(request.key());
            if (found == settings.end())
                return grpc::Status{grpc::StatusCode::INVALID_ARGUMENT,
                                    "unrecognized settings key: '" + request.key() + "'"};
            reply.set_value(found->second);
            stream->Write(reply);
            return grpc::Status::OK;
        };
        daemon.on_set = [this](const SetRequest& request, auto*)
        {
            const std::lock_guard lock{mutex};
            settings[request.key()] = request.val();
            return grpc::Status::OK;
        };
        daemon.on_launch = [this](const LaunchRequest& request, auto* stream)
        {
            if (driver_is_unusable())
                return grpc::Status{grpc::StatusCode::FAILED_PRECONDITION, unusable_driver};
            LaunchReply progress;
            progress.mutable_launch_progress()->set_type(LaunchProgress::IMAGE);
            progress.mutable_launch_progress()->set_percent_complete("42");
            stream->Write(progress);
            if (request.instance_name().rfind("slow-", 0) == 0)
            {
                std::unique_lock lock{mutex};
                launch_released.wait(lock, [this] { return released; });
            }
            LaunchReply created;
            created.set_vm_instance_name(request.instance_name());
            stream->Write(created);
            return grpc::Status::OK;
        };
        daemon.on_mount = [](const MountRequest&, auto*) {
            return grpc::Status{grpc::StatusCode::FAILED_PRECONDITION, mounts_disabled};
        };
        daemon.on_start = [](const StartRequest&, auto*) {
            return grpc::Status{grpc::StatusCode::ABORTED, start_failure};
        };
    }

    bool driver_is_unusable()
    {
        const std::lock_guard lock{mutex};
        return settings["local.driver"] == "virtualbox";
    }

    std::filesystem::path storage;
    RpcTestServer server;
    std::mutex mutex;
    std::condition_variable launch_released;
    bool released = false;
    std::atomic<long> polls{0};
    std::map<std::string, std::string> settings{
        {"local.driver", "qemu"},          {"local.bridged-network", "br0"},
        {"local.passphrase", ""},          {"local.privileged-mounts", "false"},
        {"local.primary.cpus", "2"},       {"local.primary.memory", "2.0GiB"},
        {"local.primary.disk", "10.0GiB"}, {"local.primary.bridged", "false"}};
};
} // namespace kestrovia::test
