/*
 * Drives single VirtualBox instances through creation, takeover, start, shutdown, suspend, SSH
 * port forwarding, resource changes and cloning, and compares the VBoxManage commands that result.
 * The fake tool plays VirtualBox: a test sets the state it reports, or registers an answer for a
 * command, and then reads the recorded calls. An instance also keeps a state of its own, which
 * current_state() refreshes from the tool and state() returns as it stands; many tests are about
 * when the two may differ. Since a destroyed instance saves a VM that still runs, some tests
 * report it as powered off before they end.
 */
#include "mocks/mock_bootquill_file_ops.h"
#include "platform/backends/virtualbox/virtualbox_instance_fixture.h"
#include "support/exception_message.h"

#include <kestrovia/platform/host_interfaces.h>
#include <kestrovia/start_exception.h>
#include <kestrovia/utils/unique_fd.h>
#include <kestrovia/virtual_machine_exceptions.h>

#include <QRegularExpression>
#include <fmt/format.h>

#include <fstream>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace kestrovia::test
{
namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::_;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;

// The host port of a rule "ssh,tcp,127.0.0.1,<port>,,22" in "controlvm <vm> natpf1 <rule>".
int rule_port(const QStringList& call)
{
    static const QRegularExpression rule{QStringLiteral(R"(^ssh,tcp,127\.0\.0\.1,(\d+),,22$)")};
    // value() returns an empty string when the list is too short, so a shorter command yields -1
    // instead of an invalid access.
    const auto match = rule.match(call.value(3));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// Picks the calls that add the ssh rule, in the order they were made. The removal "controlvm vm1
// natpf1 delete ssh" has five words, so the size check leaves it out; the same check makes the
// indexing valid.
std::vector<QStringList> rule_additions(const std::vector<QStringList>& calls)
{
    std::vector<QStringList> additions;
    for (const auto& call : calls)
        if (call.size() == 4 && call[0] == "controlvm" && call[2] == "natpf1" &&
            call[3].startsWith("ssh,"))
            additions.push_back(call);
    return additions;
}

// A process of this test that listens on the loopback port, as another program might.
utils::UniqueFd listen_on_loopback(int port)
{
    // The port stays taken for as long as the returned object lives, so the caller has to keep it.
    // Close-on-exec keeps child processes from inheriting the socket and holding the port longer.
    utils::UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // If the port cannot be bound, the socket is still returned, but it does not listen.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        ::listen(socket.get(), 1);
    return socket;
}

// Asked from the host at run time, because the expected command lines must contain whatever the
// machine running the test calls its loopback adapter.
std::string lo_description()
{
    return platform::adapter_description("lo");
}

// Adds nothing to the shared fixture and only gives these tests a suite name of their own.
class VirtualBoxVirtualMachineTest : public VirtualBoxInstanceTest
{
};

TEST_F(VirtualBoxVirtualMachineTest, a_new_instance_gets_a_vm_of_the_fixed_shape)
{
    desc.extra_interfaces = {{"lo", "52:54:00:00:00:02", true}};
    const auto vm = make_vm();
    // An instance that was never started is off, unlike one that VirtualBox reports as powered
    // off, which is stopped.
    EXPECT_EQ(vm->state(), State::off);

    const auto log = (instance_dir / "vm1.log").string();
    // The first query finds out whether the VM exists, and the rest builds it: register,
    // configure, add the controller, then attach to it. Adapter 1 is always the NAT one here, so
    // the first extra interface becomes adapter 2. MAC addresses lose their colons, as in
    // 52:54:00:00:00:02 to 525400000002. Disk and seed take ports 0 and 1 of the two-port
    // controller.
    const std::vector<std::string> expected{
        "showvminfo vm1 --machinereadable",
        fmt::format("createvm --name vm1 --basefolder {} --ostype orlena_64 --register",
                    (data / "virtualbox/vault/instances").string()),
        fmt::format("modifyvm vm1 --cpus 2 --memory 1536 --boot1 disk --boot2 none --boot3 none "
                    "--boot4 none --acpi on --firmware efi --rtcuseutc on --audio none --uart1 "
                    "0x3f8 4 --uartmode1 file {} --nic1 nat --nictype1 virtio --macaddress1 "
                    "525400abcdef --nic2 bridged --nictype2 virtio --macaddress2 525400000002 "
                    "--bridgeadapter2 {}",
                    log, lo_description()),
        "storagectl vm1 --add sata --name SATA_0 --portcount 2",
        fmt::format("storageattach vm1 --storagectl SATA_0 --port 0 --device 0 --type hdd "
                    "--medium {}",
                    desc.image.path.string()),
        fmt::format("storageattach vm1 --storagectl SATA_0 --port 1 --device 0 --type dvddrive "
                    "--medium {}",
                    desc.bootquill_iso),
    };
    EXPECT_EQ(joined(tool->calls()), expected);

    // The joined text hides where one argument ends and the next begins. These positions show that
    // "0x3f8" and "4" are two arguments and that the log path is one.
    const auto shape = tool->calls().at(2);
    EXPECT_EQ(shape.indexOf("--nic1"), 28);
    EXPECT_EQ(shape.at(27).toStdString(), log);

    // The console log is the instance's own, made before VirtualBox writes to it.
    struct stat status
    {
    };
    // lstat does not follow links, so a link at this path would be seen as a link and fail the
    // check for a regular file.
    ASSERT_EQ(::lstat(log.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // The mask strips the file type bits and leaves the permissions: the owner may read and write,
    // nobody else may do anything.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(VirtualBoxVirtualMachineTest, a_registered_vm_is_taken_over_as_virtualbox_reports_it)
{
    const auto vm = adopt_vm("saved");

    EXPECT_EQ(vm->state(), State::suspended);
    // Queries alone: a VM that is already registered is neither created again nor reconfigured.
    EXPECT_EQ(joined(tool->calls()),
              (std::vector<std::string>{"showvminfo vm1 --machinereadable",
                                        "showvminfo vm1 --machinereadable"}));
}

TEST_F(VirtualBoxVirtualMachineTest, seven_extra_interfaces_fill_the_adapters_and_eight_are_refused)
{
    // Gives addresses ending in 10 to 16. Together with the NAT adapter that makes 8, the most
    // that fit.
    for (int i = 0; i < 7; ++i)
        desc.extra_interfaces.push_back({"lo", fmt::format("52:54:00:00:00:1{}", i), false});
    make_vm();
    const auto shape = tool->calls().at(2);
    EXPECT_TRUE(shape.contains("--nic8"));
    // Extra interface i sits on adapter i + 2, so adapter 8 carries i = 6 and the address ending
    // in 16.
    EXPECT_EQ(shape.at(shape.indexOf("--macaddress8") + 1), "525400000016");
    EXPECT_FALSE(shape.contains("--nic9"));

    tool->clear_calls();
    // The description still holds the seven from above, so this one is the eighth extra and would
    // need a ninth adapter. The refusal comes before the first query.
    desc.extra_interfaces.push_back({"lo", "52:54:00:00:00:20", false});
    EXPECT_EQ(message_of<std::runtime_error>([this] { make_vm(); }),
              "VirtualBox does not support more than 8 interfaces");
    EXPECT_TRUE(tool->calls().empty());
}

TEST_F(VirtualBoxVirtualMachineTest, a_link_planted_at_the_serial_log_is_refused_not_followed)
{
    const auto victim = data / "victim";
    std::ofstream{victim} << "precious\n";
    fs::create_symlink(victim, instance_dir / "vm1.log");

    EXPECT_THAT(message_of<std::runtime_error>([this] { make_vm(); }),
                HasSubstr("Could not create the serial log file"));
    // The target of the link must keep its content, neither truncated nor appended to.
    std::ifstream in{victim};
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>{in}, {}), "precious\n");
    // The log is created after the query and before createvm, so a failure here leaves no
    // half-made VM registered.
    EXPECT_EQ(joined(tool->calls()),
              (std::vector<std::string>{"showvminfo vm1 --machinereadable"}));
}

TEST_F(VirtualBoxVirtualMachineTest, virtualbox_states_map_onto_instance_states)
{
    const auto vm = adopt_vm();
    // Paused, stopping and snapshotting VMs count as running, because they are still alive in
    // VirtualBox. A word that is not known becomes unknown and is logged as an error.
    const std::vector<std::pair<std::string, State>> table{
        {"starting", State::starting},
        {"restoring", State::starting},
        {"running", State::running},
        {"paused", State::running},
        {"onlinesnapshotting", State::running},
        {"stopping", State::running},
        {"saving", State::suspending},
        {"saved", State::suspended},
        {"poweroff", State::stopped},
        {"aborted", State::stopped},
        {"gurumeditation", State::unknown},
    };
    for (const auto& [vmstate, expected] : table)
    {
        // Needed because some stored states hold out against the report. After the first round the
        // instance would stay starting and hide the result of the next ones.
        vm->change_state(State::stopped);
        tool->set_vmstate(vmstate);
        // Checks the returned value, and the line below that the same value was stored.
        EXPECT_EQ(vm->current_state(), expected) << vmstate;
        EXPECT_EQ(vm->state(), expected) << vmstate;
    }
    EXPECT_TRUE(logger->contains(logging::Level::error, "vm1",
                                 "Failed to parse instance state: VMState=\"gurumeditation\""));
}

TEST_F(VirtualBoxVirtualMachineTest,
       unreadable_state_reports_read_as_unknown_and_a_broken_run_throws)
{
    const auto vm = adopt_vm();

    // The tool succeeded but printed no state. That is unknown together with an error line that
    // quotes the output.
    tool->on(words("showvminfo vm1"), FakeAnswer{0, "garbage\n", {}, std::nullopt});
    EXPECT_EQ(vm->current_state(), State::unknown);
    EXPECT_TRUE(
        logger->contains(logging::Level::error, "vm1", "Failed to parse info output: garbage"));

    // A VM that VirtualBox does not know makes the tool fail: unknown, without an error line.
    tool->on(words("showvminfo vm1"), FakeAnswer::failure("no such machine"));
    // Counted beforehand, since the log already holds the error from the garbage above.
    const auto errors = logger->messages(logging::Level::error).size();
    EXPECT_EQ(vm->current_state(), State::unknown);
    EXPECT_EQ(logger->messages(logging::Level::error).size(), errors);

    // A run that timed out says nothing about the VM, so it throws instead of returning unknown.
    // The message names the program by its absolute path, of which only the fixed pieces are
    // compared.
    tool->on(words("showvminfo vm1"), FakeAnswer::broken(QProcess::Timedout));
    EXPECT_THAT(message_of<std::runtime_error>([&] { vm->current_state(); }),
                AllOf(HasSubstr("Failed to run VBoxManage: program: /"),
                      HasSubstr("/VBoxManage; error: Process operation timed out")));
}

TEST_F(VirtualBoxVirtualMachineTest, a_pending_delayed_shutdown_and_a_start_are_not_overwritten)
{
    const auto vm = adopt_vm("running");

    // VirtualBox still reports running, which is normal while a shutdown is pending, so the
    // pending state has to win.
    vm->change_state(State::delayed_shutdown);
    EXPECT_EQ(vm->current_state(), State::delayed_shutdown);
    // Once the VM is really off, the pending shutdown is over and the report counts again.
    tool->set_vmstate("poweroff");
    EXPECT_EQ(vm->current_state(), State::stopped);

    // The tool still reports poweroff at this point, and even that does not replace a start in
    // progress.
    vm->change_state(State::starting);
    EXPECT_EQ(vm->current_state(), State::starting);
}

TEST_F(VirtualBoxVirtualMachineTest, each_shutdown_policy_stops_the_vm_its_own_way)
{
    struct Case
    {
        std::string vmstate;
        ShutdownPolicy policy;
        std::string command;
    };
    // Powerdown and Halt both press the ACPI button, which leaves it to the guest to shut down;
    // Poweroff does not wait for the guest.
    const std::vector<Case> cases{
        {"running", ShutdownPolicy::Powerdown, "controlvm vm1 acpipowerbutton"},
        {"running", ShutdownPolicy::Halt, "controlvm vm1 acpipowerbutton"},
        {"running", ShutdownPolicy::Poweroff, "controlvm vm1 poweroff"},
        // A saved VM has nothing to power off: its saved state goes.
        {"saved", ShutdownPolicy::Poweroff, "discardstate vm1"},
    };
    for (const auto& [vmstate, policy, command] : cases)
    {
        const auto vm = adopt_vm(vmstate);
        tool->clear_calls();
        // Set after the takeover, so only what shutdown() itself records is counted.
        EXPECT_CALL(monitor, store_instance_state("vm1", State::stopped)).Times(1);

        vm->shutdown(policy);

        EXPECT_EQ(joined(tool->commands()), std::vector<std::string>{command}) << vmstate;
        EXPECT_EQ(vm->state(), State::stopped);
        // The monitor is shared by all rounds. Checking and clearing here closes each round, and
        // it happens before vm is destroyed, so nothing its destructor does is counted.
        testing::Mock::VerifyAndClearExpectations(&monitor);
    }
    EXPECT_TRUE(logger->contains(logging::Level::info, "vm1", "Forcing shutdown"));
}

TEST_F(VirtualBoxVirtualMachineTest, a_shutdown_with_nothing_to_do_or_not_allowed_runs_no_command)
{
    // Already stopped is not an error: the call returns after logging that it did nothing.
    const auto stopped = adopt_vm("poweroff");
    tool->clear_calls();
    stopped->shutdown(ShutdownPolicy::Powerdown);
    EXPECT_TRUE(tool->commands().empty());
    EXPECT_TRUE(logger->contains(logging::Level::info, "vm1",
                                 "Ignoring shutdown since instance is already stopped."));

    // A suspended guest cannot react to a power button, so a polite shutdown is refused. Poweroff
    // on the same state would discard the saved state instead.
    const auto suspended = adopt_vm("saved");
    tool->clear_calls();
    EXPECT_EQ(message_of<VMStateInvalidException>(
                  [&] { suspended->shutdown(ShutdownPolicy::Powerdown); }),
              "Cannot shut down suspended instance vm1.");
    EXPECT_TRUE(tool->commands().empty());

    // A failed command leaves the state alone.
    const auto running = adopt_vm("running");
    tool->on(words("controlvm vm1 acpipowerbutton"), FakeAnswer::failure("VM is locked"));
    EXPECT_EQ(message_of<std::runtime_error>([&] { running->shutdown(ShutdownPolicy::Powerdown); }),
              "Could not stop VM: VM is locked");
    EXPECT_EQ(running->state(), State::running);
}

TEST_F(VirtualBoxVirtualMachineTest,
       the_ssh_rule_is_installed_once_on_loopback_and_again_after_shutdown)
{
    const auto vm = adopt_vm("running");
    tool->clear_calls();

    // The first request installs the rule: a rule named ssh that may be left from before is
    // removed, then the new one is added with the chosen port.
    const auto port = vm->ssh_port();
    const auto first = tool->calls();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(joined({first[0]}), std::vector<std::string>{"controlvm vm1 natpf1 delete ssh"});
    EXPECT_EQ(rule_port(first[1]), port);
    // Ports below 1024 are reserved for privileged processes on Unix systems.
    EXPECT_GE(port, 1024);
    EXPECT_LE(port, 65535);

    // The second request is answered from memory: same port, and still only two calls to the tool.
    EXPECT_EQ(vm->ssh_port(), port);
    EXPECT_EQ(tool->calls().size(), 2u);

    // A shutdown forgets the port, so the next request adds a rule again. The calls were not
    // cleared in between, so two additions are expected in total.
    vm->shutdown(ShutdownPolicy::Poweroff);
    const auto again = vm->ssh_port();
    const auto additions = rule_additions(tool->calls());
    ASSERT_EQ(additions.size(), 2u);
    EXPECT_EQ(rule_port(additions.back()), again);
    EXPECT_EQ(vm->ssh_hostname(), "127.0.0.1");
    EXPECT_EQ(vm->ssh_username(), "orlena");
    EXPECT_FALSE(vm->management_ipv4());
}

TEST_F(VirtualBoxVirtualMachineTest, a_port_taken_by_another_process_is_given_up_for_another)
{
    const auto vm = adopt_vm("running");
    // Keeps the sockets open until the test ends, so that the refused port is really taken while
    // the instance looks for another.
    std::vector<utils::UniqueFd> squatters;
    int refusals = 0;
    tool->on(words("controlvm vm1 natpf1"),
             [&](const QStringList& arguments)
             {
                 // A removal always succeeds and, since || stops early, does not touch the
                 // counter. The first addition sees 0 and is refused, the second sees 1 and is
                 // accepted.
                 if (arguments.value(3) == "delete" || refusals++ > 0)
                     return FakeAnswer{};
                 // Someone listens there already: the hypervisor cannot bind the port.
                 squatters.push_back(listen_on_loopback(rule_port(arguments)));
                 return FakeAnswer::failure("NAT#0: failed to set up redirection");
             });

    const auto port = vm->ssh_port();

    const auto additions = rule_additions(tool->calls());
    ASSERT_EQ(additions.size(), 2u);
    EXPECT_NE(rule_port(additions[0]), rule_port(additions[1]));
    // The port handed out is the one from the accepted rule, not from the refused attempt.
    EXPECT_EQ(port, rule_port(additions[1]));

    // Any other failure is not tried again.
    const auto other = adopt_vm("running");
    tool->on(words("controlvm vm1 natpf1"),
             [](const QStringList& arguments)
             {
                 return arguments.value(3) == "delete" ? FakeAnswer{}
                                                       : FakeAnswer::failure("VM is not running");
             });
    // Drops the additions of the first instance, so that the single one counted below belongs to
    // this one.
    tool->clear_calls();
    EXPECT_EQ(message_of<std::runtime_error>([&] { other->ssh_port(); }),
              "Could not add SSH port forwarding: VM is not running");
    EXPECT_EQ(rule_additions(tool->calls()).size(), 1u);
}

TEST_F(VirtualBoxVirtualMachineTest, start_leaves_the_instance_starting_or_as_it_was_when_it_fails)
{
    const auto vm = adopt_vm("poweroff");
    EXPECT_CALL(monitor, store_instance_state("vm1", State::starting)).Times(1);
    vm->start();
    EXPECT_TRUE(tool->was_called(words("startvm vm1 --type headless")));
    // The VM runs, but that does not yet mean the guest can be reached, so the instance remains
    // starting.
    tool->set_vmstate("running");
    EXPECT_EQ(vm->current_state(), State::starting);
    // Closes the expectation from the first half before new ones are set on the same monitor.
    testing::Mock::VerifyAndClearExpectations(&monitor);

    const auto failing = adopt_vm("poweroff");
    tool->on(words("startvm vm1"), FakeAnswer::failure("VT-x is not available"));
    {
        // The order is part of the check: starting is recorded first, and after the failure the
        // earlier state is recorded over it. The other way round, a failed start would be
        // remembered as starting.
        testing::InSequence order;
        EXPECT_CALL(monitor, store_instance_state("vm1", State::starting));
        EXPECT_CALL(monitor, store_instance_state("vm1", State::stopped));
    }
    EXPECT_EQ(message_of<std::runtime_error>([&] { failing->start(); }),
              "Could not start VM: VT-x is not available");
    EXPECT_EQ(failing->state(), State::stopped);
}

TEST_F(VirtualBoxVirtualMachineTest, a_shutdown_during_start_ends_the_start_up_wait)
{
    const auto vm = adopt_vm("poweroff");
    // The reported state changes at the moment the command runs, as it would in VirtualBox. The
    // same is done for the power-off below.
    tool->on(words("startvm vm1"),
             [&](const QStringList&)
             {
                 tool->set_vmstate("running");
                 return FakeAnswer{};
             });
    tool->on(words("controlvm vm1 poweroff"),
             [&](const QStringList&)
             {
                 tool->set_vmstate("poweroff");
                 return FakeAnswer{};
             });
    vm->start();

    // Shutting down a starting instance waits until the start-up wait has noticed it. Both need a
    // thread, so the shutdown gets its own and the test's thread does the waiting.
    auto stopping = std::async(std::launch::async, [&] { vm->shutdown(ShutdownPolicy::Poweroff); });
    // Makes sure the power-off has been issued before the start-up wait begins, so the outcome
    // does not depend on which thread is faster.
    ASSERT_TRUE(tool->wait_for_call(words("controlvm vm1 poweroff")));
    // The start-up wait sees the stop at its first look, and the shutdown hears that it did.
    EXPECT_EQ(message_of<StartException>([&] { vm->wait_until_ssh_up(60s); }),
              "Instance shutdown during start");
    // A bounded wait, so that a shutdown that was never acknowledged shows up as a failed check
    // before get() would block.
    ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready);
    // Rethrows here whatever the shutdown may have thrown on its own thread.
    stopping.get();
    EXPECT_EQ(vm->state(), State::stopped);
    EXPECT_FALSE(logger->contains("No start in progress acknowledged the shutdown"));
}

// The real class with a short patience, for the case where nobody acknowledges a shutdown and the
// full timeout would only slow the test down.
class ImpatientVirtualMachine : public VirtualBoxVirtualMachine
{
public:
    using VirtualBoxVirtualMachine::VirtualBoxVirtualMachine;

protected:
    std::chrono::milliseconds start_acknowledgement_timeout() const override { return 50ms; }
};

TEST_F(VirtualBoxVirtualMachineTest, a_shutdown_during_start_ends_without_a_start_up_wait)
{
    tool->set_vmstate("poweroff");
    // Constructed directly, because the override needs this very type; the tool's state is set
    // first since the constructor asks for it.
    ImpatientVirtualMachine vm{desc, monitor, keys, zone, QDir{qtext(instance_dir)}};
    vm.start();
    // Set after start(), because with this expectation in place a recorded starting state would
    // match nothing and fail.
    EXPECT_CALL(monitor, store_instance_state("vm1", State::stopped)).Times(1);

    // No thread is in the start-up wait, so this gives up after 50 ms, logs a warning and still
    // completes the shutdown.
    vm.shutdown(ShutdownPolicy::Poweroff);

    EXPECT_EQ(vm.state(), State::stopped);
    EXPECT_TRUE(logger->contains(logging::Level::warning, "vm1",
                                 "No start in progress acknowledged the shutdown"));
}

TEST_F(VirtualBoxVirtualMachineTest, suspend_saves_a_running_vm_and_always_notifies)
{
    struct Case
    {
        std::string vmstate;
        std::vector<std::string> commands;
        State after;
    };
    // Only the running VM gets a command. The other two keep their state, and still the monitor
    // hears of the suspend once each.
    const std::vector<Case> cases{
        {"running", {"controlvm vm1 savestate"}, State::suspended},
        {"poweroff", {}, State::stopped},
        {"saved", {}, State::suspended},
    };
    for (const auto& [vmstate, commands, after] : cases)
    {
        const auto vm = adopt_vm(vmstate);
        tool->clear_calls();
        EXPECT_CALL(monitor, on_suspend()).Times(1);
        // The new state is recorded only when something was saved; a suspend with nothing to do
        // must not rewrite the stored state.
        EXPECT_CALL(monitor, store_instance_state("vm1", State::suspended))
            .Times(vmstate == "running" ? 1 : 0);

        vm->suspend();

        EXPECT_EQ(joined(tool->commands()), commands) << vmstate;
        EXPECT_EQ(vm->state(), after) << vmstate;
        testing::Mock::VerifyAndClearExpectations(&monitor);
        tool->set_vmstate("poweroff"); // the destructor has nothing to save
    }
    EXPECT_TRUE(
        logger->contains(logging::Level::info, "vm1", "Ignoring suspend issued while stopped"));
}

TEST_F(VirtualBoxVirtualMachineTest, destroying_a_running_instance_saves_it_without_recording_it)
{
    auto vm = adopt_vm("running");
    tool->clear_calls();
    // No recording of any kind is allowed, whichever name or state it carries.
    EXPECT_CALL(monitor, store_instance_state(_, _)).Times(0);

    vm.reset();

    EXPECT_TRUE(tool->was_called(words("controlvm vm1 savestate")));

    // A tool that cannot be asked any more does not stop the destruction.
    auto stuck = adopt_vm("running");
    tool->on(words("showvminfo vm1"), FakeAnswer::broken());
    // An exception that left a destructor would end the program, so the failed query has to be
    // caught and logged inside.
    EXPECT_NO_THROW(stuck.reset());
    EXPECT_TRUE(logger->contains(logging::Level::error, "vm1", "Caught an unhandled exception"));
}

// The guest reports its addresses over SSH; here they come from the test.
class ReportingVirtualMachine : public VirtualBoxVirtualMachine
{
public:
    using VirtualBoxVirtualMachine::VirtualBoxVirtualMachine;

    // Takes the place of the SSH session, whatever command is asked for. The text has one
    // interface a line: name, state, and address with prefix length.
    std::string ssh_query(const std::string&) override
    {
        return "eth0             UP             10.0.2.15/24\n"
               "eth1             UP             192.168.1.7/24";
    }
};

TEST_F(VirtualBoxVirtualMachineTest, the_nat_address_is_left_out_of_the_guest_addresses)
{
    tool->set_vmstate("running");
    ReportingVirtualMachine vm{desc, monitor, keys, zone, QDir{qtext(instance_dir)}};

    EXPECT_THAT(vm.get_all_ipv4(), ElementsAre(IPAddress{"192.168.1.7"}));
    EXPECT_FALSE(vm.set_available(false));
    // Reported as off before vm goes out of scope, so its destructor finds no running VM to save.
    tool->set_vmstate("poweroff");
}

TEST_F(VirtualBoxVirtualMachineTest, resource_changes_run_their_command_and_report_its_failure)
{
    ReplacedSingleton<BootquillFileOps, MockBootquillFileOps> seeds;
    const NetworkInterface extra{"lo", "52:54:00:00:00:03", true};
    // Each change is made twice, first with success, to compare the command, then with a failing
    // tool, to compare the message.
    struct Case
    {
        std::function<void(VirtualBoxVirtualMachine&)> change;
        std::string command;
        std::string failure;
    };
    // The units differ by command: memory is in megabytes, so 2G is 2048, while the disk is
    // resized in bytes, so 10G is 10 * 1024 * 1024 * 1024 = 10737418240. Extra interface 1 becomes
    // adapter 3, because adapter 1 is NAT and the extras count from 0.
    const std::vector<Case> cases{
        {[](auto& vm) { vm.update_cpus(3); }, "modifyvm vm1 --cpus 3", "Could not update CPUs: "},
        {[](auto& vm) { vm.resize_memory(MemorySize{"2G"}); }, "modifyvm vm1 --memory 2048",
         "Could not update memory: "},
        {[](auto& vm)
         {
             std::vector<std::string> notices;
             vm.resize_disk_and_report(MemorySize{"10G"}, notices);
         },
         fmt::format("modifyhd {} --resizebyte 10737418240", desc.image.path.string()),
         "Could not resize image: "},
        {[&](auto& vm) { vm.add_network_interface(1, desc.default_mac_address, extra); },
         fmt::format("modifyvm vm1 --nic3 bridged --nictype3 virtio --macaddress3 525400000003 "
                     "--bridgeadapter3 {}",
                     lo_description()),
         "Could not add network interface: "},
    };

    // The interface is added twice below but the seed may change only once: when VirtualBox
    // refuses the adapter, the seed must stay as it was.
    EXPECT_CALL(*seeds, add_interface(desc.default_mac_address, extra,
                                      instance_dir / "bootquill-config.iso"))
        .Times(1);
    const auto vm = adopt_vm();
    for (const auto& [change, command, failure] : cases)
    {
        tool->clear_calls();
        change(*vm);
        EXPECT_EQ(joined(tool->calls()), std::vector<std::string>{command});

        // The first three words, such as "modifyvm vm1 --cpus", are enough to pick out the command
        // that is to fail.
        const auto words_of_command = words(QString::fromStdString(command));
        tool->on(words_of_command.mid(0, 3), FakeAnswer::failure("boom"));
        EXPECT_EQ(message_of<std::runtime_error>([&] { change(*vm); }), failure + "boom");
    }
}

TEST_F(VirtualBoxVirtualMachineTest, a_clone_gets_its_own_seed_log_and_addresses_and_no_snapshots)
{
    // The description is that of the clone; the source is known only by its name, vm1.
    desc.vm_name = "vm2";
    desc.default_mac_address = "52:54:00:00:00:0a";
    desc.extra_interfaces = {{"lo", "52:54:00:00:00:0b", true}};
    const auto clone_dir = data / "virtualbox/vault/instances/vm2";
    fs::create_directories(clone_dir);
    desc.bootquill_iso = (clone_dir / "bootquill-config.iso").string();
    // Two snapshots, the second a child of the first and marked as current. Indentation and the
    // star must not disturb the reading of the UUIDs.
    tool->on(words("snapshot vm2 list"),
             FakeAnswer{0,
                        "   Name: @s1 (UUID: 1c0ffee0-aaaa-4bbb-8ccc-000000000001)\n"
                        "      Name: @s2 (UUID: 1c0ffee0-aaaa-4bbb-8ccc-000000000002) *\n",
                        {},
                        std::nullopt});
    // An address that cannot be updated does not stop the clone.
    tool->on(words("modifyvm vm2 --macaddress2"), FakeAnswer::failure("locked"));

    VirtualBoxVirtualMachine clone{"vm1", desc, monitor, keys, zone, QDir{qtext(clone_dir)}};

    const auto log = (clone_dir / "vm2.log").string();
    // The clone starts as a full copy, snapshots and MAC addresses included, so each trace of the
    // source is replaced in turn. The copied seed is ejected before the clone's own is attached,
    // the serial port is pointed at vm2.log, both adapters get new addresses, and the snapshots
    // are deleted by UUID in the order listed.
    const std::vector<std::string> expected{
        fmt::format("clonevm vm1 --name vm2 --register --basefolder {} --mode all --options "
                    "keepdisknames,keepallmacs",
                    (data / "virtualbox/vault/instances").string()),
        "storageattach vm2 --storagectl SATA_0 --port 1 --device 0 --type dvddrive --medium none",
        fmt::format("storageattach vm2 --storagectl SATA_0 --port 1 --device 0 --type dvddrive "
                    "--medium {}",
                    desc.bootquill_iso),
        fmt::format("modifyvm vm2 --uartmode1 file {}", log),
        "modifyvm vm2 --macaddress1 52540000000a",
        "modifyvm vm2 --macaddress2 52540000000b",
        "snapshot vm2 list",
        "snapshot vm2 delete 1c0ffee0-aaaa-4bbb-8ccc-000000000001",
        "snapshot vm2 delete 1c0ffee0-aaaa-4bbb-8ccc-000000000002",
    };
    EXPECT_EQ(joined(tool->calls()), expected);
    EXPECT_TRUE(fs::is_regular_file(clone_dir / "vm2.log"));
    // The failure for adapter 2 is only a debug line, and the snapshot commands after it in the
    // list above show that the work went on.
    EXPECT_TRUE(logger->contains(logging::Level::debug, "vm2",
                                 "Could not update the network adapter address of: locked"));

    // Unlike a failed address change, a failed clonevm is fatal: there is no VM to go on with, so
    // the constructor throws.
    tool->on(words("clonevm vm1"), FakeAnswer::failure("source is running"));
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] {
                      VirtualBoxVirtualMachine{"vm1", desc, monitor,
                                               keys,  zone, QDir{qtext(clone_dir)}};
                  }),
              "Could not clone VM: source is running");
}
} // namespace
} // namespace kestrovia::test
