// The environment of a user who runs the kestrovia program against a test server: configuration
// and data folders of their own and the daemon's storage holding the server's root certificate,
// as an installed daemon leaves it.
#pragma once

#include "support/rpc_test_server.h"

#include <QProcessEnvironment>
#include <QString>

#include <filesystem>
#include <fstream>
#include <string>

namespace kestrovia::test
{
class ClientEnvironment
{
public:
    // The folders go below `root`, which must outlive the runs.
    ClientEnvironment(const std::filesystem::path& root, const RpcTestServer& server)
    {
        namespace fs = std::filesystem;
        fs::create_directories(root / "storage" / "data");
        std::ofstream{root / "storage" / "data" / "kestrovia_root_cert.pem"}
            << server.authority().root_pem();
        variables.insert("HOME", QString::fromStdString((root / "home").string()));
        variables.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "config").string()));
        variables.insert("XDG_DATA_HOME", QString::fromStdString((root / "data").string()));
        variables.insert("KESTROVIA_STORAGE", QString::fromStdString((root / "storage").string()));
        variables.insert("KESTROVIA_SERVER_ADDRESS", QString::fromStdString(server.address()));
    }

    // "env 'NAME=value' ..." with the variables that differ from the test's own, for a shell
    // line.
    std::string env_prefix() const
    {
        std::string command = "env";
        for (const auto& name : variables.keys())
            if (name.startsWith("XDG_") || name.startsWith("KESTROVIA_") || name == "HOME")
                command += " '" + (name + "=" + variables.value(name)).toStdString() + "'";
        return command;
    }

    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
};
} // namespace kestrovia::test
