#pragma once
// The call a page sends over the command channel, read before it is handled.

#include <expected>
#include <string>
#include <string_view>

#include "framework/requests.hpp"

namespace quorvy::framework {

// A call as the command channel receives it: the command is the
// percent-decoded path (query and fragment cut off); an octet-stream body is
// raw bytes, any other body that is not empty is JSON with no repeated keys.
// Fails with the refusal's text for a body that does not read.
std::expected<InvokeRequest, std::string> channel_call(std::string_view path, std::string_view content_type,
                                                       std::string body);

}  // namespace quorvy::framework
