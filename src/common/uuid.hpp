#pragma once
// The program's one UUID source: random (version 4) and time-ordered
// (version 7) ids from OpenSSL's generator, written as 36 lowercase
// hyphenated characters.
#include <expected>
#include <string>

namespace quorvy::common {

std::expected<std::string, std::string> uuid_v4();
// 48 bits of Unix milliseconds, then random bits (RFC 9562 layout).
std::expected<std::string, std::string> uuid_v7();

}  // namespace quorvy::common
