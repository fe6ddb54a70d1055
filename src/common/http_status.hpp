#pragma once
// The standard reason phrases of HTTP status codes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::common {

// Nothing for a code without a registered phrase.
std::optional<std::string_view> reason_phrase(std::uint16_t status);

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_line(std::uint16_t status);

}  // namespace quorvy::common
