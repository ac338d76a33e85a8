// The text of a message in the GUI's log lines: its type name followed by its set fields as a
// map in the JSON field names ("StopRequest{instanceNames: {instanceName: [web]}}"), and the
// masking of secrets in those lines.
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace kestrovia::gui
{
inline constexpr auto hidden_text = "*hidden*";

std::string repr(const google::protobuf::Message& message);

// The request's text with what must never reach a log replaced by "*hidden*": the value of a
// "local.passphrase" set request.
std::string masked_request_repr(const google::protobuf::Message& request);

// A copy of the reply, as logged for `request`, with the private keys of SSH details and a
// passphrase read back from the daemon replaced by "*hidden*".
std::string masked_reply_repr(const google::protobuf::Message& request,
                              const google::protobuf::Message& reply);
} // namespace kestrovia::gui
