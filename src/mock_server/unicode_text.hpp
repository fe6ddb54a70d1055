#pragma once
// The two Unicode text operations the mock server needs beyond ASCII.
#include <string>
#include <string_view>

namespace quorvy::mock_server {

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_white_space(std::string_view text);

// Full Unicode upper-casing (so "ß" becomes "SS"); invalid UTF-8 is left as it is.
std::string to_upper_unicode(std::string_view text);

}  // namespace quorvy::mock_server
