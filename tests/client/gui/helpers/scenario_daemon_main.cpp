// The GUI's scenario daemon (client/gui/scenario_daemon.h) as a program of its own, so that a test
// can end it and start it again as a real daemon is: a new process on the same socket, with the
// same certificates.
//
//     kestrovia_scenario_daemon STORAGE FOLDER SSH_INFO
//
// STORAGE is the daemon's storage folder (its root certificate goes there), FOLDER keeps the
// socket and the certificates from one run to the next, SSH_INFO is a file holding the SSHInfo
// message (serialised) that every instance's shell is reached by. The program writes
// FOLDER/"serving" once it answers, serves until SIGTERM or SIGINT, and on the way out writes the
// number of stop requests it was asked to FOLDER/"stops".
#include "client/gui/scenario_daemon.h"
#include "support/file_text.h"

#include <csignal>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::cerr << "usage: kestrovia_scenario_daemon STORAGE FOLDER SSH_INFO\n";
        return 2;
    }
    const std::filesystem::path folder = argv[2];
    kestrovia::SSHInfo shell;
    if (!shell.ParseFromString(kestrovia::test::read_text(argv[3])))
    {
        std::cerr << "cannot read the SSH info in " << argv[3] << "\n";
        return 2;
    }

    // The signals are taken here, on this thread, and by no other.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    kestrovia::test::ScenarioDaemon daemon{argv[1], folder};
    daemon.daemon.on_ssh_info = [shell](const kestrovia::SSHInfoRequest& request, auto* stream)
    {
        kestrovia::SSHInfoReply reply;
        for (const auto& name : request.instance_name())
            (*reply.mutable_ssh_info())[name] = shell;
        stream->Write(reply);
        return grpc::Status::OK;
    };
    daemon.serve();
    kestrovia::test::write_text(folder / "serving", "");

    int signal = 0;
    sigwait(&ending, &signal);
    daemon.shutdown();
    kestrovia::test::write_text(folder / "stops",
                                std::to_string(daemon.daemon.arrivals("stop").size()));
    return 0;
}
