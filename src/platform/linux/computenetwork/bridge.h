// A Linux bridge that carries one network of the bridge mode, under the alias by which the host
// names its side of the network. An object made by `create` removes the bridge again when it is
// destroyed, unless `keep` handed the bridge over to the host, where it stays from one run of the
// daemon to the next.
#pragma once

#include <kestrovia/subnet.h>

#include <optional>
#include <string>

namespace kestrovia::hyperv::hcn
{
class Bridge
{
public:
    // A bridge that is up, with the alias and, when given, the host's address on it. Throws
    // HostNetworkError; nothing is left behind then.
    static Bridge create(const std::string& name, const std::string& alias,
                         const std::optional<Subnet>& host_address);
    // Gives the bridge of that name what `create` gives it; each step may be done again.
    static void settle(const std::string& name, const std::string& alias,
                       const std::optional<Subnet>& host_address);
    // Removes the bridge of that name, and what hangs on it, when there is one.
    static void remove(const std::string& name);

    Bridge(Bridge&& other) noexcept;
    Bridge& operator=(Bridge&&) = delete;
    Bridge(const Bridge&) = delete;
    ~Bridge();

    // Puts a host adapter on the bridge.
    void enslave(const std::string& adapter) const;
    void keep() noexcept { owned = false; }

private:
    explicit Bridge(std::string name) noexcept;

    std::string name;
    bool owned{true};
};

// A persistent tap interface on a bridge, which QEMU opens by name for one network adapter.
class Tap
{
public:
    static Tap create(const std::string& name, const std::string& bridge);
    // Puts the tap of that name on the bridge and up, as `create` does; it may be done again.
    static void settle(const std::string& name, const std::string& bridge);
    static void remove(const std::string& name);

    Tap(Tap&& other) noexcept;
    Tap& operator=(Tap&&) = delete;
    Tap(const Tap&) = delete;
    ~Tap();

    void keep() noexcept { owned = false; }

private:
    explicit Tap(std::string name) noexcept;

    std::string name;
    bool owned{true};
};
} // namespace kestrovia::hyperv::hcn
