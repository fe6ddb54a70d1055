#pragma once
// Text helpers of the bridge: UTF-8, Unicode trimming, Base64, bounded JSON parsing.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bin/quorvy_mcp_bridge/bridge.hpp"
#include "common/json_budget.hpp"

namespace quorvy_mcp_bridge::text {

bool valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view s);
// Strips Unicode White_Space from both ends of valid UTF-8.
std::string_view trim(std::string_view s);
// The first n Unicode scalar values of valid UTF-8.
std::string_view first_chars(std::string_view s, std::size_t n);
std::string base64(std::string_view bytes);
// Every carriage return and line feed replaced by one space.
std::string flatten_line_breaks(std::string_view s);
// One JSON value with nothing but white space around it, within the MCP
// message budget (its depth included: writing and comparing values recurse
// once per level); nothing otherwise.
std::optional<Json> parse_json(std::string_view s);
// The member `id` of one JSON object that has no member `method` (an answer,
// not a request or a notification), read without building the rest: a valid
// answer past the message budget is still known by its id. Nothing for any
// other text, or for an id that alone is past the budget.
std::optional<Json> answer_id(std::string_view s);

} // namespace quorvy_mcp_bridge::text
