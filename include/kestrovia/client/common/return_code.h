// What a client command ends with, which becomes the process exit code, and how a failed call
// or setting becomes one.
#pragma once

#include <grpcpp/support/status.h>

#include <ostream>
#include <string>
#include <variant>

namespace kestrovia
{
class SettingsException;

enum class ReturnCode : int
{
    Ok = 0,
    CommandLineError = 1,
    CommandFail = 2,
    DaemonFail = 3,
    Retry = 4,
    Timeout = 5
};

// The exit status of a program run inside an instance, passed through unchanged.
enum class VMReturnCode : int
{
};

using ReturnCodeVariant = std::variant<ReturnCode, VMReturnCode>;

// The numeric value of whichever alternative the result holds.
int exit_code(const ReturnCodeVariant& result);

// DaemonFail for UNAVAILABLE, CommandFail for every other code.
ReturnCode return_code_for(grpc::StatusCode code);
// CommandLineError for an invalid or unrecognised setting, CommandFail for other settings errors.
ReturnCode return_code_for(const SettingsException& e);

namespace cmd
{
// Writes "<command> failed: <status message>\n" followed by the details, when any are left
// after trailing line ends are removed, and one line end; returns return_code_for the status.
ReturnCode standard_failure_handler_for(const std::string& command, std::ostream& cerr,
                                        const grpc::Status& status,
                                        const std::string& error_details = {});
} // namespace cmd
} // namespace kestrovia
