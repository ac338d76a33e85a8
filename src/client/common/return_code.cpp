#include <kestrovia/client/common/return_code.h>
#include <kestrovia/settings/specs/settings_exception.h>

#include <fmt/format.h>

namespace kestrovia
{
int exit_code(const ReturnCodeVariant& result)
{
    return std::visit([](auto code) { return static_cast<int>(code); }, result);
}

ReturnCode return_code_for(grpc::StatusCode code)
{
    return code == grpc::StatusCode::UNAVAILABLE ? ReturnCode::DaemonFail : ReturnCode::CommandFail;
}

ReturnCode return_code_for(const SettingsException& e)
{
    if (dynamic_cast<const InvalidSettingException*>(&e) ||
        dynamic_cast<const UnrecognizedSettingException*>(&e))
        return ReturnCode::CommandLineError;
    return ReturnCode::CommandFail;
}

ReturnCode cmd::standard_failure_handler_for(const std::string& command, std::ostream& cerr,
                                             const grpc::Status& status,
                                             const std::string& error_details)
{
    auto details = error_details;
    while (!details.empty() && (details.back() == '\n' || details.back() == '\r'))
        details.pop_back();
    if (!details.empty())
        details += '\n';

    cerr << fmt::format("{} failed: {}\n{}", command, status.error_message(), details);
    return return_code_for(status.error_code());
}
} // namespace kestrovia
