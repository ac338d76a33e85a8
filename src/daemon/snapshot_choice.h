// What a request that names instance and snapshot pairs asks of each instance: some of its
// snapshots, the instance itself, or both.
#pragma once

#include "instance_selection.h"

#include <kestrovia/rpc/kestrovia.pb.h>

#include <google/protobuf/repeated_field.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace kestrovia
{
struct SnapshotChoice
{
    // In request order, each name once.
    std::vector<std::string> snapshot_names;
    // A pair without a snapshot name: the instance itself (or, for info with snapshots, all of
    // its snapshots).
    bool entire_instance{false};
};

// By instance name; an instance that the request does not name is chosen as a whole.
using SnapshotChoices = std::unordered_map<std::string, SnapshotChoice>;

SnapshotChoices
map_snapshots_to_instances(const google::protobuf::RepeatedPtrField<InstanceSnapshotPair>& pairs);

// The choice of the instance, or the whole instance when the request does not name it.
const SnapshotChoice& choice_for(const SnapshotChoices& choices, const std::string& name);

// Checks the snapshots a delete names: every one must exist (NoSuchSnapshotException), and a
// deleted instance's snapshots are only removed with the instance itself, by a purge. True when
// any selected instance has snapshots named.
bool check_snapshot_deletions(const InstanceSelection& selection, const SnapshotChoices& choices,
                              bool purge);
} // namespace kestrovia
