#pragma once
// A page's passkey request payload turned into the authenticator's request,
// and the origin a tab's address has.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ceremony/authenticator.hpp"
#include "common/json.hpp"

namespace quorvy::browser::passkey::params {

using Json = common::json::Json;

// "scheme://host[:port]" of an http or https address; none otherwise.
std::optional<std::string> origin_of(std::string_view url);
// The payload's non-empty "rpId" unchanged, else the origin's normalised
// host; "invalid_origin" when the origin is not usable.
std::expected<std::string, std::string> rp_id_or_default(const Json& payload, std::string_view origin);
std::expected<ceremony::AssertRequest, std::string> assert_request(const Json& payload, std::string_view origin);
std::expected<ceremony::CreateRequest, std::string> create_request(const Json& payload, std::string_view origin);

}  // namespace quorvy::browser::passkey::params
