/*
 * Turns protobuf messages into one-line text through reflection, so a new message type needs no
 * code here. A message's set fields are walked in turn, and a nested message leads back into the
 * same walk, so the depth of the text follows that of the message. The two masked variants
 * overwrite certain values in a copy before that walk, which leaves the caller's message
 * unchanged.
 */
#include <kestrovia/client/gui/message_repr.h>
#include <kestrovia/rpc/kestrovia.pb.h>

#include <fmt/format.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <memory>

namespace kestrovia::gui
{
namespace
{
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The key whose value is hidden both when it is set and when it is read back. The match is exact.
constexpr auto secret_setting = "local.passphrase";

// Declared ahead because the calls form a circle: map_text, field_value, scalar, message_value and
// back to map_text.
std::string map_text(const Message& message);

// Drops the leading package and joins what is left with underscores: "kestrovia.A.B" becomes
// "A_B". A name from another package keeps its package part, with the dots replaced too.
std::string type_name(const Message& message)
{
    auto name = message.GetDescriptor()->full_name();
    if (const auto package = std::string{"kestrovia."}; name.starts_with(package))
        name.erase(0, package.size());
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

std::string message_value(const Message& message)
{
    // A nested timestamp reads as a date and time instead of its seconds and nanos fields. A
    // timestamp handed straight to repr doesn't pass through here and is shown field by field.
    if (message.GetDescriptor()->full_name() == "google.protobuf.Timestamp")
        return google::protobuf::util::TimeUtil::ToString(
            static_cast<const google::protobuf::Timestamp&>(message));
    return map_text(message);
}

// Formats one value. The index counts only for a repeated field; callers pass 0 for a singular
// one. Reflection demands the getter that matches both the field's C++ type and its repeatedness,
// hence the pair of calls in each case.
std::string scalar(const Message& message, const Reflection& reflection,
                   const FieldDescriptor* field, int index)
{
    const bool repeated = field->is_repeated();
    switch (field->cpp_type())
    {
    case FieldDescriptor::CPPTYPE_INT32:
        return std::to_string(repeated ? reflection.GetRepeatedInt32(message, field, index)
                                       : reflection.GetInt32(message, field));
    case FieldDescriptor::CPPTYPE_INT64:
        return std::to_string(repeated ? reflection.GetRepeatedInt64(message, field, index)
                                       : reflection.GetInt64(message, field));
    case FieldDescriptor::CPPTYPE_UINT32:
        return std::to_string(repeated ? reflection.GetRepeatedUInt32(message, field, index)
                                       : reflection.GetUInt32(message, field));
    case FieldDescriptor::CPPTYPE_UINT64:
        return std::to_string(repeated ? reflection.GetRepeatedUInt64(message, field, index)
                                       : reflection.GetUInt64(message, field));
    case FieldDescriptor::CPPTYPE_DOUBLE:
        return fmt::format("{}", repeated ? reflection.GetRepeatedDouble(message, field, index)
                                          : reflection.GetDouble(message, field));
    case FieldDescriptor::CPPTYPE_FLOAT:
        return fmt::format("{}", repeated ? reflection.GetRepeatedFloat(message, field, index)
                                          : reflection.GetFloat(message, field));
    case FieldDescriptor::CPPTYPE_BOOL:
        return (repeated ? reflection.GetRepeatedBool(message, field, index)
                         : reflection.GetBool(message, field))
                   ? "true"
                   : "false";
    case FieldDescriptor::CPPTYPE_ENUM:
        return (repeated ? reflection.GetRepeatedEnum(message, field, index)
                         : reflection.GetEnum(message, field))
            ->name();
    case FieldDescriptor::CPPTYPE_STRING:
        return repeated ? reflection.GetRepeatedString(message, field, index)
                        : reflection.GetString(message, field);
    case FieldDescriptor::CPPTYPE_MESSAGE:
        return message_value(repeated ? reflection.GetRepeatedMessage(message, field, index)
                                      : reflection.GetMessage(message, field));
    }
    // The cases cover protobuf's C++ types, so this return only gives the function an end after
    // the switch.
    return {};
}

// A map entry's key and value ("name: value").
std::string map_entry(const Message& entry)
{
    // Protobuf stores a map as repeated entry messages in which field 1 is the key and field 2 the
    // value. Both are singular, so the index 0 is ignored.
    const auto* descriptor = entry.GetDescriptor();
    const auto& reflection = *entry.GetReflection();
    return scalar(entry, reflection, descriptor->FindFieldByNumber(1), 0) + ": " +
           scalar(entry, reflection, descriptor->FindFieldByNumber(2), 0);
}

std::string field_value(const Message& message, const Reflection& reflection,
                        const FieldDescriptor* field)
{
    if (!field->is_repeated())
        return scalar(message, reflection, field, 0);

    // Maps count as repeated too, so both kinds share this loop and differ in brackets and entry
    // text: a list gives "[1, 2]", a map "{a: 1, b: 2}".
    const auto count = reflection.FieldSize(message, field);
    std::string text = field->is_map() ? "{" : "[";
    for (int i = 0; i < count; ++i)
    {
        if (i)
            text += ", ";
        text += field->is_map() ? map_entry(reflection.GetRepeatedMessage(message, field, i))
                                : scalar(message, reflection, field, i);
    }
    return text + (field->is_map() ? "}" : "]");
}

std::string map_text(const Message& message)
{
    const auto& reflection = *message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    // ListFields reports only fields that are set, in order of field number. A proto3 number
    // without presence that holds 0 is therefore left out, and a message with nothing set gives
    // "{}".
    reflection.ListFields(message, &fields);

    std::string text = "{";
    for (std::size_t i = 0; i < fields.size(); ++i)
    {
        if (i)
            text += ", ";
        text += fields[i]->json_name() + ": " + field_value(message, reflection, fields[i]);
    }
    return text + "}";
}

// A checked downcast: descriptors are compared by address, so the cast happens only for exactly T,
// and other messages give null. The result points into the message and lives no longer than it.
template <typename T>
const T* as(const Message& message)
{
    return message.GetDescriptor() == T::descriptor() ? static_cast<const T*>(&message) : nullptr;
}
} // namespace

std::string repr(const Message& message)
{
    return type_name(message) + map_text(message);
}

std::string masked_request_repr(const Message& request)
{
    if (const auto* set = as<SetRequest>(request); set && set->key() == secret_setting)
    {
        // The request is const and belongs to the caller, so the value is replaced in a copy. An
        // empty value is replaced as well, so the text doesn't show whether one was given.
        auto copy = *set;
        copy.set_val(hidden_text);
        return repr(copy);
    }
    return repr(request);
}

std::string masked_reply_repr(const Message& request, const Message& reply)
{
    // Here the reply's type alone decides, whatever the request was. Each entry's private key is
    // overwritten while the other fields stay readable.
    if (const auto* ssh = as<SSHInfoReply>(reply))
    {
        auto copy = *ssh;
        for (auto& [name, info] : *copy.mutable_ssh_info())
            info.set_priv_key_base64(hidden_text);
        return repr(copy);
    }
    // For a GetReply the key is taken from the request, so callers must pass the request that this
    // reply answers. With a mismatched pair the value is printed as it came.
    if (const auto* get = as<GetRequest>(request); get && get->key() == secret_setting)
        if (const auto* value = as<GetReply>(reply))
        {
            auto copy = *value;
            copy.set_value(hidden_text);
            return repr(copy);
        }
    return repr(reply);
}
} // namespace kestrovia::gui
