// The helpers that instance creation shares with the other handlers: unique MAC addresses, the
// MAC addresses of a record, the disk-size choice, and the image query of a launch request.
#pragma once

#include <kestrovia/daemon/mac_address_set.h>
#include <kestrovia/image_host/query.h>
#include <kestrovia/rpc/kestrovia.pb.h>
#include <kestrovia/utils/memory_size.h>
#include <kestrovia/vm_specs.h>

#include <QString>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kestrovia
{
// A random address "52:54:00:xx:xx:xx" not yet in `taken`, added to it. Throws after five draws
// that all were taken.
std::string generate_unique_mac_address(MacAddressSet& taken);

// The record's default MAC address and those of its extra interfaces, in that order, leaving
// out empty ones: an empty address is no address and is never shared.
std::vector<std::string> collect_instance_mac_addresses(const VMSpecs& specs);

// The disk size for an image whose virtual size is `minimum`: the requested size (never below the
// minimum), or the larger of the minimum and 5G. Throws when the volume that holds
// `data_directory` is unknown or has less space than the minimum; warns when it has less than
// the chosen size.
MemorySize check_disk_space_for_image(const MemorySize& minimum,
                                      const std::optional<MemorySize>& requested,
                                      const QString& data_directory);

// The image query of a launch request for the instance `name`: a file, an HTTP download or an
// alias, from any remote unless one is named; unsupported images allowed. Throws when a remote is
// named without an image.
Query query_from_launch_request(const LaunchRequest& request, const std::string& name);
} // namespace kestrovia
