// The figures of a running instance that only its guest knows, and its IPv4 addresses, gathered
// with one command over SSH into the item that `info` reports for the instance.
#pragma once

#include <kestrovia/rpc/kestrovia.pb.h>

#include <string>

namespace kestrovia
{
class VirtualMachine;

struct RuntimeInstanceInfoHelper
{
    // Fills load, memory, disk, processors, CPU times, uptime and release of `item` and its
    // instance details (the release falls back to `fallback_release`), then the addresses, the
    // management address first. `parallel` runs the measurements at the same time (for
    // instances with more than one processor). Throws on any failure of the command or of its
    // output; fields set before that stay set.
    static void populate_runtime_info(VirtualMachine& vm, DetailedInfoItem& item,
                                      const std::string& fallback_release, bool parallel);
};
} // namespace kestrovia
