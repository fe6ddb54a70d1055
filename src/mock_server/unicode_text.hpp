#pragma once
// The text operations of the mock server: Unicode trimming and upper-casing,
// and ASCII case for HTTP names.
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace quorvy::mock_server {

// The text without Unicode white space (the White_Space property) at either end.
std::string_view trim_white_space(std::string_view text);

// Full Unicode upper-casing (so "ß" becomes "SS"); invalid UTF-8 is left as it is.
std::string to_upper_unicode(std::string_view text);

using common::ascii_iequals;
using common::ascii_lower;

}  // namespace quorvy::mock_server
