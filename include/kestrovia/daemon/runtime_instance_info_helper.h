// The figures of a running instance that only its guest knows, and its IPv4 addresses, gathered
// with one command over SSH into the item that `info` reports for the instance.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrovia
{
class VirtualMachine;

// What one query of a guest brought back.
struct GuestFigures
{
    // False when the instance has no management address yet: nothing was asked.
    bool reachable{false};
    // The output of the runtime command; empty for a query of the addresses alone.
    std::string runtime_output;
    std::optional<std::string> management_address;
    // Every address the guest reports, in its order.
    std::vector<std::string> addresses;
};

struct RuntimeInstanceInfoHelper
{
    // Asks the guest: its management address first (nothing more without one), then, unless
    // `addresses_only`, the runtime command (`parallel` runs its measurements at the same time,
    // for instances with more than one processor), then every address. Throws when the command
    // fails.
    static GuestFigures fetch(VirtualMachine& vm, bool parallel, bool addresses_only = false);

    // Fills load, memory, disk, processors, CPU times, uptime and release of `item` and its
    // instance details (the release falls back to `fallback_release`), then the addresses, the
    // management address first. Throws when the output does not read; fields set before that
    // stay set.
    static void apply(const GuestFigures& figures, const std::string& fallback_release,
                      DetailedInfoItem& item);

    // fetch, then apply; nothing for an instance without a management address.
    static void populate_runtime_info(VirtualMachine& vm, DetailedInfoItem& item,
                                      const std::string& fallback_release, bool parallel);
};
} // namespace kestrovia
