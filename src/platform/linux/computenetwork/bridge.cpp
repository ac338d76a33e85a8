/*
 * Makes, sets up and deletes Linux bridges and tap interfaces by running `ip`, with one ownership
 * scheme for both kinds. `create` adds the device, wraps it in an owning object and then settles
 * it, so that a later step that throws takes the device down again through the destructor. Removal
 * goes through `try_ip`, which logs a failed command instead of throwing, as a destructor needs.
 */
#include "bridge.h"

#include "ip_command.h"

#include <QString>

namespace kestrovia::hyperv::hcn
{
namespace
{
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}
} // namespace

Bridge::Bridge(std::string name) noexcept : name{std::move(name)} {}

Bridge::Bridge(Bridge&& other) noexcept : name{std::move(other.name)}, owned{other.owned}
{
    // The source gives up ownership, so that one destructor alone removes the bridge.
    other.owned = false;
}

Bridge::~Bridge()
{
    if (owned)
        remove(name);
}

Bridge Bridge::create(const std::string& name, const std::string& alias,
                      const std::optional<Subnet>& host_address)
{
    run_ip({"link", "add", "name", q(name), "type", "bridge"});
    // The object comes after `link add` has succeeded: if that command fails, nothing is owned and
    // a device already of that name stays untouched.
    Bridge bridge{name};
    settle(name, alias, host_address);
    return bridge;
}

void Bridge::settle(const std::string& name, const std::string& alias,
                    const std::optional<Subnet>& host_address)
{
    // The alias is how the platform's interface lookups find the network's host side.
    run_ip({"link", "set", "dev", q(name), "alias", q(alias)});
    // `replace` also succeeds when the address is there already, where `add` would fail.
    if (host_address)
        run_ip({"address", "replace", q(host_address->as_string()), "dev", q(name)});
    run_ip({"link", "set", "dev", q(name), "up"});
}

void Bridge::remove(const std::string& name)
{
    if (interface_exists(name))
        try_ip({"link", "delete", "dev", q(name)});
}

void Bridge::enslave(const std::string& adapter) const
{
    run_ip({"link", "set", "dev", q(adapter), "master", q(name)});
    run_ip({"link", "set", "dev", q(adapter), "up"});
}

Tap::Tap(std::string name) noexcept : name{std::move(name)} {}

Tap::Tap(Tap&& other) noexcept : name{std::move(other.name)}, owned{other.owned}
{
    other.owned = false;
}

Tap::~Tap()
{
    if (owned)
        remove(name);
}

Tap Tap::create(const std::string& name, const std::string& bridge)
{
    run_ip({"tuntap", "add", "dev", q(name), "mode", "tap"});
    Tap tap{name};
    settle(name, bridge);
    return tap;
}

void Tap::settle(const std::string& name, const std::string& bridge)
{
    run_ip({"link", "set", "dev", q(name), "master", q(bridge)});
    run_ip({"link", "set", "dev", q(name), "up"});
}

void Tap::remove(const std::string& name)
{
    if (interface_exists(name))
        try_ip({"link", "delete", "dev", q(name)});
}
} // namespace kestrovia::hyperv::hcn
