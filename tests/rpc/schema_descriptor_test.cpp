// The schema as the generated code registers it: method table, message and enumeration counts,
// field numbers and the fields with presence.
#include <kestrovia/rpc/kestrovia.grpc.pb.h>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gp = google::protobuf;
using namespace testing;

namespace
{
// Compares the compiled schema with written-down expectations by walking protobuf descriptors,
// without building or sending a message. This function supplies the file descriptor, and message()
// looks up single types in the same generated pool; both throw when something is missing, so that
// a test fails with a text and does not follow a null pointer. The descriptors belong to the pool
// and live as long as the program, which is why references to them can be passed around freely. A
// failing number or name here means that peers built from another schema may no longer understand
// each other.
const gp::FileDescriptor& schema_file()
{
    // Any use of a generated class links the schema's code, which registers the file with the
    // generated pool.
    const auto* file = kestrovia::PingRequest::descriptor()->file();
    // The second condition compares addresses: the pool must hold this very descriptor under that
    // name, not merely one with an equal name.
    if (file->name() != "kestrovia.proto" ||
        gp::DescriptorPool::generated_pool()->FindFileByName("kestrovia.proto") != file)
        throw std::runtime_error("kestrovia.proto is not registered under its name");
    return *file;
}

// Takes the name with its package and any enclosing messages, as in kestrovia.LaunchReply.Alias.
const gp::Descriptor& message(const std::string& full_name)
{
    const auto* found = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
    if (!found)
        throw std::runtime_error("no message " + full_name);
    return *found;
}

// Adds to the caller's counters without resetting them, so one pair can collect the totals of the
// whole file. The type counts itself first, then its enumerations, then each nested type in the
// same way. A map field contributes one message, because protobuf represents its entries as a
// nested type.
void count_nested(const gp::Descriptor& type, int& messages, int& enums)
{
    ++messages;
    enums += type.enum_type_count();
    for (int i = 0; i < type.nested_type_count(); ++i)
        count_nested(*type.nested_type(i), messages, enums);
}
} // namespace

TEST(RpcSchema, fileHeaderIsProto3PackageWithTheOneImport)
{
    const auto& file = schema_file();
    EXPECT_EQ(file.syntax(), gp::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file.package(), "kestrovia");
    // An assertion that stops the test, since the next line reads element 0 and needs it to exist.
    // The same holds for the service count below.
    ASSERT_EQ(file.dependency_count(), 1);
    EXPECT_EQ(file.dependency(0)->name(), "google/protobuf/timestamp.proto");
    EXPECT_EQ(file.extension_count(), 0);
    EXPECT_EQ(file.enum_type_count(), 0) << "every enumeration is nested in its message";
    ASSERT_EQ(file.service_count(), 1);
    EXPECT_EQ(file.service(0)->full_name(), "kestrovia.Rpc");
}

TEST(RpcSchema, holdsTheMessagesAndEnumerationsOfTheProtocol)
{
    const auto& file = schema_file();
    EXPECT_EQ(file.message_type_count(), 79);

    // Start at 0 because count_nested only adds.
    int messages = 0;
    int enums = 0;
    for (int i = 0; i < file.message_type_count(); ++i)
        count_nested(*file.message_type(i), messages, enums);
    // The six beyond the 79 are the four ordinary nested types and the two map entries named
    // below, so a new nested type changes this number even if nobody adds it to that list.
    EXPECT_EQ(messages, 85) << "79 top-level and 6 nested, map entries included";
    // Enumerations at file level would not be counted by this walk; the header test requires that
    // there are none.
    EXPECT_EQ(enums, 6);

    // The nested types and where they live.
    for (const char* name :
         {"kestrovia.LaunchRequest.NetworkOptions", "kestrovia.LaunchReply.Alias",
          "kestrovia.FindReply.ImageInfo", "kestrovia.MountInfo.MountPaths",
          "kestrovia.SSHInfoReply.SshInfoEntry", "kestrovia.StartError.InstanceErrorsEntry"})
        EXPECT_NO_THROW(message(name)) << name;
    // The compiler derives the entry's name from the field: ssh_info gives SshInfoEntry. The
    // option tells such an entry from a message that somebody wrote under the same name.
    EXPECT_TRUE(message("kestrovia.SSHInfoReply.SshInfoEntry").options().map_entry());
    EXPECT_TRUE(message("kestrovia.StartError.InstanceErrorsEntry").options().map_entry());

    // A mapping clients and daemon must agree on: the status values are not the daemon's states.
    const auto* status = message("kestrovia.InstanceStatus").FindEnumTypeByName("Status");
    // The lookup covers the enumerations declared directly in the message and gives null for an
    // unknown name, so the test has to stop before the values are read.
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->FindValueByName("RUNNING")->number(), 1);
    EXPECT_EQ(status->FindValueByName("STOPPED")->number(), 4);
    EXPECT_EQ(status->FindValueByName("DELETED")->number(), 5);
    EXPECT_EQ(status->FindValueByName("UNAVAILABLE")->number(), 9);
    const auto* start_code = message("kestrovia.StartError").FindEnumTypeByName("ErrorCode");
    ASSERT_NE(start_code, nullptr);
    EXPECT_EQ(start_code->FindValueByName("INSTANCE_DELETED")->number(), 2);
    // The type is named ErrorCodes here but ErrorCode in StartError; the lookup needs the exact
    // spelling.
    const auto* launch_code = message("kestrovia.LaunchError").FindEnumTypeByName("ErrorCodes");
    ASSERT_NE(launch_code, nullptr);
    EXPECT_EQ(launch_code->FindValueByName("ZONE_UNAVAILABLE")->number(), 5);
}

TEST(RpcSchema, serviceHasTheTwentyNineMethodsInOrder)
{
    // Type names are given without the package, which the comparison puts in front.
    struct Method
    {
        const char* name;
        const char* request;
        const char* reply;
    };
    // In the order of declaration, since the loop compares by index. The names count exactly as
    // spelled, delet included: gRPC builds the call path from them, so renaming a method cuts off
    // existing clients even when its messages stay the same.
    const std::vector<Method> expected{
        {"create", "LaunchRequest", "LaunchReply"},
        {"launch", "LaunchRequest", "LaunchReply"},
        {"purge", "PurgeRequest", "PurgeReply"},
        {"find", "FindRequest", "FindReply"},
        {"info", "InfoRequest", "InfoReply"},
        {"list", "ListRequest", "ListReply"},
        {"networks", "NetworksRequest", "NetworksReply"},
        {"mount", "MountRequest", "MountReply"},
        {"ping", "PingRequest", "PingReply"},
        {"recover", "RecoverRequest", "RecoverReply"},
        {"ssh_info", "SSHInfoRequest", "SSHInfoReply"},
        {"start", "StartRequest", "StartReply"},
        {"stop", "StopRequest", "StopReply"},
        {"suspend", "SuspendRequest", "SuspendReply"},
        {"restart", "RestartRequest", "RestartReply"},
        {"delet", "DeleteRequest", "DeleteReply"},
        {"umount", "UmountRequest", "UmountReply"},
        {"version", "VersionRequest", "VersionReply"},
        {"get", "GetRequest", "GetReply"},
        {"set", "SetRequest", "SetReply"},
        {"keys", "KeysRequest", "KeysReply"},
        {"authenticate", "AuthenticateRequest", "AuthenticateReply"},
        {"snapshot", "SnapshotRequest", "SnapshotReply"},
        {"restore", "RestoreRequest", "RestoreReply"},
        {"clone", "CloneRequest", "CloneReply"},
        {"daemon_info", "DaemonInfoRequest", "DaemonInfoReply"},
        {"wait_ready", "WaitReadyRequest", "WaitReadyReply"},
        {"zones", "ZonesRequest", "ZonesReply"},
        {"zones_state", "ZonesStateRequest", "ZonesStateReply"},
    };

    const auto& service = *schema_file().FindServiceByName("Rpc");
    EXPECT_STREQ(kestrovia::Rpc::service_full_name(), "kestrovia.Rpc");
    // Must stop the test on a mismatch, because the loop uses the service's method index to read
    // expected.
    ASSERT_EQ(service.method_count(), static_cast<int>(expected.size()));
    for (int i = 0; i < service.method_count(); ++i)
    {
        const auto& method = *service.method(i);
        const auto& want = expected[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(method.name(), want.name);
        // gRPC's path of a method: "/" + service full name + "/" + method name.
        EXPECT_EQ("/" + service.full_name() + "/" + method.name(),
                  std::string{"/kestrovia.Rpc/"} + want.name);
        EXPECT_EQ(method.input_type()->full_name(), std::string{"kestrovia."} + want.request);
        EXPECT_EQ(method.output_type()->full_name(), std::string{"kestrovia."} + want.reply);
        // ping is the one plain call with a single request and a single reply; each other method
        // streams in both directions. The conversion to std::string makes this a comparison of
        // text and not of pointers.
        const bool streamed = std::string{want.name} != "ping";
        EXPECT_EQ(method.client_streaming(), streamed);
        EXPECT_EQ(method.server_streaming(), streamed);
    }
}

TEST(RpcSchema, fieldNumbersFollowTheWireFormat)
{
    // One expected field. Number and type together fix the tag on the wire, which is the number
    // times 8 plus the wire type: verbosity_level of LaunchRequest, number 11 and a varint, gets
    // 88, or hex 58.
    struct Field
    {
        const char* message;
        const char* field;
        int number;
        gp::FieldDescriptor::Type type;
        // Kept apart from the type because the descriptor reports a repeated string and a single
        // string with the same type.
        bool repeated;
    };
    using T = gp::FieldDescriptor;
    // A selection and not the full schema: a field that is not listed here can change without this
    // test noticing.
    const std::vector<Field> sample{
        {"LaunchRequest", "verbosity_level", 11, T::TYPE_INT32, false},
        {"LaunchRequest", "network_options", 12, T::TYPE_MESSAGE, true},
        {"LaunchRequest", "zone", 16, T::TYPE_STRING, false},
        {"LaunchReply", "vm_instance_name", 1, T::TYPE_STRING, false},
        {"LaunchReply", "log_line", 6, T::TYPE_STRING, false},
        {"LaunchReply", "zone", 13, T::TYPE_STRING, false},
        {"LaunchError", "error_codes", 1, T::TYPE_ENUM, true},
        {"InfoRequest", "verbosity_level", 3, T::TYPE_INT32, false},
        {"InfoRequest", "snapshots", 5, T::TYPE_BOOL, false},
        {"InstanceDetails", "num_snapshots", 9, T::TYPE_INT32, false},
        {"InstanceDetails", "creation_timestamp", 12, T::TYPE_MESSAGE, false},
        {"InstanceDetails", "os", 13, T::TYPE_STRING, false},
        {"MountInfo", "longest_path_len", 1, T::TYPE_UINT32, false},
        {"SnapshotDetails", "children", 4, T::TYPE_STRING, true},
        {"DetailedInfoItem", "zone", 9, T::TYPE_MESSAGE, false},
        {"ListVMInstance", "current_release", 5, T::TYPE_STRING, false},
        {"ZonesReply", "log_line", 1, T::TYPE_STRING, false},
        {"ZonesReply", "zones", 2, T::TYPE_MESSAGE, true},
        {"StopRequest", "cancel_shutdown", 3, T::TYPE_BOOL, false},
        {"StopRequest", "verbosity_level", 4, T::TYPE_INT32, false},
        {"StopRequest", "force_stop", 5, T::TYPE_BOOL, false},
        {"DeleteRequest", "purge", 2, T::TYPE_BOOL, false},
        {"DeleteRequest", "verbosity_level", 3, T::TYPE_INT32, false},
        {"DeleteRequest", "purge_snapshots", 4, T::TYPE_BOOL, false},
        {"SSHInfoReply", "ssh_info", 1, T::TYPE_MESSAGE, true},
        {"SSHInfoReply", "log_line", 2, T::TYPE_STRING, false},
        {"MountRequest", "mount_type", 5, T::TYPE_ENUM, false},
        {"ZonesStateRequest", "verbosity_level", 1, T::TYPE_INT32, false},
        {"SetReply", "hcs_migration_report", 4, T::TYPE_MESSAGE, false},
        {"CloneRequest", "verbosity_level", 3, T::TYPE_INT32, false},
        {"DaemonInfoReply", "available_space", 2, T::TYPE_UINT64, false},
        {"DaemonInfoReply", "cpus", 3, T::TYPE_UINT32, false},
        {"DaemonInfoReply", "memory", 4, T::TYPE_UINT64, false},
    };
    for (const auto& want : sample)
    {
        SCOPED_TRACE(std::string{want.message} + "." + want.field);
        const auto* field =
            message(std::string{"kestrovia."} + want.message).FindFieldByName(want.field);
        // Ends the whole test at the first missing field; the rows after it are then not checked.
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->number(), want.number);
        EXPECT_EQ(field->type(), want.type);
        EXPECT_EQ(field->is_repeated(), want.repeated);
    }

    // Numbers that messages skip carry no field.
    EXPECT_EQ(message("kestrovia.LaunchRequest").FindFieldByNumber(10), nullptr);
    // These gaps are not declared as reserved, as the next test confirms, so the schema compiler
    // would accept a new field with such a number. This check is what reports it.
    EXPECT_EQ(message("kestrovia.LaunchReply").FindFieldByNumber(4), nullptr);
    EXPECT_EQ(message("kestrovia.LaunchReply").FindFieldByNumber(5), nullptr);
    EXPECT_EQ(message("kestrovia.InfoRequest").FindFieldByNumber(2), nullptr);
    EXPECT_EQ(message("kestrovia.SnapshotDetails").FindFieldByNumber(3), nullptr);
    EXPECT_EQ(message("kestrovia.ListVMInstance").FindFieldByNumber(4), nullptr);
}

TEST(RpcSchema, instanceDetailsReservesTheOldAddressField)
{
    const auto& details = message("kestrovia.InstanceDetails");
    EXPECT_EQ(details.FindFieldByNumber(8), nullptr);
    ASSERT_EQ(details.reserved_range_count(), 1);
    EXPECT_EQ(details.reserved_range(0)->start, 8);
    // The end is exclusive: 8 to 9 covers the number 8 alone.
    EXPECT_EQ(details.reserved_range(0)->end, 9);
    ASSERT_EQ(details.reserved_name_count(), 1);
    // Reserving the name as well as the number makes the compiler refuse a new field that reuses
    // either.
    EXPECT_EQ(details.reserved_name(0), "ipv6");

    // No other message reserves anything.
    const auto& file = schema_file();
    // Walks the top-level messages; nested types are not looked at.
    for (int i = 0; i < file.message_type_count(); ++i)
    {
        const auto& type = *file.message_type(i);
        // Comparing addresses is enough, because the pool holds one descriptor for each type.
        if (&type == &details)
            continue;
        // Neither count can be negative, so a sum of 0 means that both are 0.
        EXPECT_EQ(type.reserved_range_count() + type.reserved_name_count(), 0) << type.name();
    }
}

TEST(RpcSchema, exactlyThreeFieldsHavePresenceAmongScalars)
{
    std::vector<std::string> optional_fields;
    std::vector<std::string> real_oneofs;
    const auto& file = schema_file();
    for (int i = 0; i < file.message_type_count(); ++i)
    {
        const auto& type = *file.message_type(i);
        for (int f = 0; f < type.field_count(); ++f)
        {
            const auto& field = *type.field(f);
            // True for a proto3 field written with the word optional. Message fields have presence
            // without it and are therefore not collected.
            if (field.has_optional_keyword())
            {
                optional_fields.push_back(type.name() + "." + field.name());
                EXPECT_TRUE(field.has_presence());
                // Protobuf models such a field as the sole member of a synthetic oneof named after
                // it with an underscore in front: snapshot_name lies in _snapshot_name.
                ASSERT_NE(field.containing_oneof(), nullptr);
                EXPECT_EQ(field.containing_oneof()->name(), "_" + field.name());
            }
        }
        // This count leaves out the synthetic oneofs. Protobuf places them after the real ones, so
        // the indexes below it reach the real ones through oneof_decl.
        for (int o = 0; o < type.real_oneof_decl_count(); ++o)
            real_oneofs.push_back(type.name() + "." + type.oneof_decl(o)->name());
    }
    // The order of messages in the file does not matter, but a fourth optional field fails the
    // test just as a missing one does. Adding or removing the word changes whether a receiver can
    // tell an unset value from an empty one or 0.
    EXPECT_THAT(optional_fields, UnorderedElementsAre("InstanceSnapshotPair.snapshot_name",
                                                      "InstanceDetails.num_snapshots",
                                                      "CloneRequest.destination_name"));
    EXPECT_THAT(real_oneofs,
                UnorderedElementsAre("LaunchReply.create_oneof", "DetailedInfoItem.extra_info",
                                     "ListReply.list_contents"));
}
