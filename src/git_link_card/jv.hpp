#pragma once
// Lenient field reads out of a forge's JSON answer by a dotted path: a missing,
// null, empty or mistyped value is simply absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quorvy::git_link_card::jv {

using Json = common::json::Json;

// A non-empty string.
std::optional<std::string> s(const Json& v, std::string_view path);
// A non-negative integer, or a decimal text such as "1000+" or "+7".
std::optional<std::uint64_t> n(const Json& v, std::string_view path);
// A boolean; false otherwise.
bool b(const Json& v, std::string_view path);
// An array's elements; empty otherwise.
std::vector<Json> arr(const Json& v, std::string_view path);
// The value at the path, null when there is none.
const Json* at(const Json& v, std::string_view path);

}  // namespace quorvy::git_link_card::jv
