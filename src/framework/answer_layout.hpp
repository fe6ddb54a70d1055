#pragma once
// The console's layout of an answer's JSON text, as its page lays out a head:
// two spaces a level down to kIndentLevels, deeper levels flat as they came,
// so an answer nested hundreds deep is laid out no larger than its text.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvy::framework {

inline constexpr int kIndentLevels = 10;

// `text` is one JSON value as the back end wrote it; tokens are kept as they
// are, only the space between them changes.
std::string lay_out_answer(std::string_view text);

}  // namespace quorvy::framework
