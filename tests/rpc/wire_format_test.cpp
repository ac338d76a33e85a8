// Requests on the wire: the bytes that the field numbers fix, and the presence of optional
// fields across a round trip.
#include <kestrovia/rpc/kestrovia.pb.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
// Serializes small messages and compares the result, written by this function as hex pairs, with
// bytes worked out from the field numbers; further tests parse such bytes again and ask which
// fields are present. Every field starts with a tag of number times 8 plus wire type, 0 for a
// varint and 2 for data with a length, and the fields appear in the order of their numbers. Bytes
// are taken as unsigned, since a negative char would index outside the digit table. Blanks go
// between pairs only, so an empty message gives an empty string.
std::string hex(const std::string& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes)
    {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

struct Golden
{
    const char* what;
    // Builds and serializes the message when the loop calls it, not when the table is set up.
    std::function<std::string()> serialize;
    // Must follow the form hex produces: lower case, one blank between pairs, none at the ends.
    const char* bytes;
};
} // namespace

TEST(RpcWireFormat, requestsEncodeToTheirGoldenBytes)
{
    const std::vector<Golden> cases{
        {"stop: cancel_shutdown is 3, verbosity_level 4",
         []
         {
             // 18 is 3 * 8 + 0 and 20 is 4 * 8 + 0, in hex.
             kestrovia::StopRequest request;
             request.set_cancel_shutdown(true);
             request.set_verbosity_level(2);
             return request.SerializeAsString();
         },
         "18 01 20 02"},
        {"delete: pairs 1, purge 2, purge_snapshots 4; a snapshot name set to empty is sent",
         []
         {
             // The pair takes five bytes: 0a 01 61 for the name and 12 00 for the empty snapshot
             // name, which is sent because the field is optional and was set.
             kestrovia::DeleteRequest request;
             auto* pair = request.add_instance_snapshot_pairs();
             pair->set_instance_name("a");
             pair->set_snapshot_name("");
             request.set_purge(true);
             request.set_purge_snapshots(true);
             return request.SerializeAsString();
         },
         "0a 05 0a 01 61 12 00 10 01 20 01"},
        {"launch: mem_size 5, zone 16 takes a two-byte tag",
         []
         {
             // The tag of zone is 16 * 8 + 2 = 130, which no longer fits into seven bits and
             // becomes 82 01.
             kestrovia::LaunchRequest request;
             request.set_mem_size("1G");
             request.set_zone("z");
             return request.SerializeAsString();
         },
         "2a 02 31 47 82 01 01 7a"},
        {"launch: a network option with its mode",
         []
         {
             // verbosity_level is set last but comes first, as its number 11 is below the 12 of
             // network_options.
             kestrovia::LaunchRequest request;
             auto* option = request.add_network_options();
             option->set_id("br");
             option->set_mode(kestrovia::LaunchRequest::NetworkOptions::MANUAL);
             request.set_verbosity_level(1);
             return request.SerializeAsString();
         },
         "58 01 62 06 0a 02 62 72 10 01"},
        {"clone: a destination set to empty is sent",
         []
         {
             kestrovia::CloneRequest request;
             request.set_source_name("s");
             request.set_destination_name("");
             return request.SerializeAsString();
         },
         "0a 01 73 12 00"},
        {"start: instance names inside InstanceNames, a timeout of -1 as ten bytes",
         []
         {
             // A negative int32 is extended to 64 bits before encoding, and 64 bits in groups of
             // seven need ten bytes.
             kestrovia::StartRequest request;
             request.mutable_instance_names()->add_instance_name("vm");
             request.set_timeout(-1);
             return request.SerializeAsString();
         },
         "0a 04 0a 02 76 6d 18 ff ff ff ff ff ff ff ff ff 01"},
        {"info: no field 2; snapshots is 5",
         []
         {
             kestrovia::InfoRequest request;
             request.set_verbosity_level(3);
             request.set_no_runtime_information(true);
             request.set_snapshots(true);
             return request.SerializeAsString();
         },
         "18 03 20 01 28 01"},
        {"mount: maps 3 with -2:-1 as ten-byte varints, type 5",
         []
         {
             // Each id takes a tag and ten bytes, so the mapping has 22 bytes, hex 16. Its own tag
             // and length bring the enclosing message to 24, hex 18.
             kestrovia::MountRequest request;
             auto* map = request.mutable_mount_maps()->add_uid_mappings();
             map->set_host_id(-2);
             map->set_instance_id(-1);
             request.set_mount_type(kestrovia::MountRequest::NATIVE);
             return request.SerializeAsString();
         },
         "1a 18 0a 16 08 fe ff ff ff ff ff ff ff ff 01 10 ff ff ff ff ff ff ff ff ff 01 28 01"},
        {"set: authorized is 4",
         []
         {
             kestrovia::SetRequest request;
             request.set_key("k");
             request.set_val("v");
             request.set_authorized(true);
             return request.SerializeAsString();
         },
         "0a 01 6b 12 01 76 20 01"},
        {"ping carries nothing", [] { return kestrovia::PingRequest{}.SerializeAsString(); }, ""},
    };
    for (const auto& golden : cases)
        EXPECT_EQ(hex(golden.serialize()), golden.bytes) << golden.what;
}

TEST(RpcWireFormat, startErrorIsAMapOfNameToCode)
{
    kestrovia::StartError error;
    (*error.mutable_instance_errors())["x"] = kestrovia::StartError::DOES_NOT_EXIST;
    // The entry is a message with the key as field 1 and the value as field 2. A single entry
    // keeps the bytes definite, since a map has no fixed order.
    EXPECT_EQ(hex(error.SerializeAsString()), "0a 05 0a 01 78 10 01");
}

TEST(RpcWireFormat, optionalFieldsKeepPresenceAcrossARoundTrip)
{
    kestrovia::InstanceSnapshotPair named_empty;
    named_empty.set_instance_name("vm");
    named_empty.set_snapshot_name("");
    kestrovia::InstanceSnapshotPair whole_instance;
    whole_instance.set_instance_name("vm");

    kestrovia::InstanceSnapshotPair parsed;
    ASSERT_TRUE(parsed.ParseFromString(named_empty.SerializeAsString()));
    EXPECT_TRUE(parsed.has_snapshot_name());
    EXPECT_EQ(parsed.snapshot_name(), "");
    // Parsing clears the message first, so the snapshot name from the parse above cannot linger in
    // the reused object.
    ASSERT_TRUE(parsed.ParseFromString(whole_instance.SerializeAsString()));
    EXPECT_FALSE(parsed.has_snapshot_name());

    kestrovia::InstanceDetails zero_snapshots;
    zero_snapshots.set_num_snapshots(0);
    // The tag is 9 * 8 = 72, hex 48. Without presence a 0 would not be sent at all.
    EXPECT_EQ(hex(zero_snapshots.SerializeAsString()), "48 00");
    kestrovia::InstanceDetails details;
    ASSERT_TRUE(details.ParseFromString(zero_snapshots.SerializeAsString()));
    EXPECT_TRUE(details.has_num_snapshots());
    // Empty input is a valid message in which no field is set.
    ASSERT_TRUE(details.ParseFromString(""));
    EXPECT_FALSE(details.has_num_snapshots()) << "unknown count on backends without snapshots";

    kestrovia::CloneRequest clone;
    // The escape \x01 ends at s because s is no hex digit; a name starting with a to f would be
    // swallowed by it.
    ASSERT_TRUE(clone.ParseFromString("\x0a\x01s"));
    EXPECT_FALSE(clone.has_destination_name());
}

TEST(RpcWireFormat, setOneofMembersAreSentEvenWhenEmpty)
{
    kestrovia::ListReply reply;
    // Calling the mutable accessor is enough to select this member, though nothing is put into the
    // list.
    reply.mutable_snapshot_list();
    EXPECT_EQ(hex(reply.SerializeAsString()), "12 00");

    kestrovia::ListReply parsed;
    ASSERT_TRUE(parsed.ParseFromString(reply.SerializeAsString()));
    EXPECT_EQ(parsed.list_contents_case(), kestrovia::ListReply::kSnapshotList)
        << "an empty snapshot list is told apart from an empty instance list";

    kestrovia::LaunchReply launch;
    launch.set_create_message("Creating vm");
    // Setting this member clears create_message, because both belong to the same oneof.
    launch.set_vm_instance_name("vm");
    EXPECT_FALSE(launch.has_create_message()) << "one member of create_oneof at a time";
}
