// `disable-zones` and `enable-zones`: switch availability zones off (the daemon forcefully stops
// the instances in them, which stay unavailable) and on again (the daemon starts those that were
// running). Zones are named, or given by their 1-based position in the daemon's zone list, or
// all of them with --all. Disabling asks for confirmation unless forced.
#pragma once

#include <kestrovia/client/cli/command.h>

#include <string>

namespace kestrovia
{
enum class ParseCode;

namespace cmd
{
class ZonesStateCommand : public Command
{
public:
    ReturnCodeVariant run(ArgParser* parser) override;

protected:
    // `available` is what the command makes the zones.
    ZonesStateCommand(Rpc::StubInterface& stub, Terminal* term, bool available);

    // The texts that tell the two commands apart.
    virtual QString zone_help() const = 0;
    virtual QString all_help() const = 0;
    // "Disabling" or "Enabling".
    virtual std::string action() const = 0;
    // "disabled" or "enabled".
    virtual std::string outcome() const = 0;
    // Adds the command's own options; checks what they say after parsing. Nothing by default.
    virtual void add_extra_options(ArgParser* parser);
    virtual void read_extra_options(const ArgParser* parser);
    // Whether the command may go on; may ask the user. Yes by default.
    virtual ReturnCode confirm();

    // The zones as the daemon knows them (positions replaced by names) once checked; empty for
    // all of them.
    const ZonesStateRequest& state_request() const { return request; }

private:
    ParseCode parse_args(ArgParser* parser);
    ReturnCode normalize_zone_names();

    ZonesStateRequest request;
};

class DisableZones final : public ZonesStateCommand
{
public:
    DisableZones(Rpc::StubInterface& stub, Terminal* term);

    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    QString zone_help() const override;
    QString all_help() const override;
    std::string action() const override;
    std::string outcome() const override;
    void add_extra_options(ArgParser* parser) override;
    void read_extra_options(const ArgParser* parser) override;
    ReturnCode confirm() override;

    bool ask_for_confirmation{true};
};

class EnableZones final : public ZonesStateCommand
{
public:
    EnableZones(Rpc::StubInterface& stub, Terminal* term);

    std::string name() const override;
    QString short_help() const override;
    QString description() const override;

private:
    QString zone_help() const override;
    QString all_help() const override;
    std::string action() const override;
    std::string outcome() const override;
};
} // namespace cmd
} // namespace kestrovia
