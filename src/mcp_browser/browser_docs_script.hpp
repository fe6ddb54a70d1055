#pragma once

#include <array>
#include <cstddef>

namespace quorvy::mcp {

// `docs()` for the page scripts: the page's document, then those of its
// frames that the page may read, breadth first, at most 30.
inline constexpr char kDocsFunctionJs[] = R"JS(
  function docs() {
    var out = [document], i = 0;
    while (i < out.length) {
      var d = out[i++];
      if (out.length >= 30) continue;
      var frames = d.querySelectorAll('iframe,frame');
      for (var k = 0; k < frames.length; k++) {
        try {
          var cd = frames[k].contentDocument;
          if (cd && cd.documentElement) out.push(cd);
        } catch (x) {}
      }
    }
    return out;
  })JS";

// The pieces of a script joined at compile time into one terminated text.
template <std::size_t... N>
constexpr auto join_script(const char (&... pieces)[N]) {
    std::array<char, (N + ...) - sizeof...(N) + 1> out{};
    std::size_t at = 0;
    auto put = [&](const char* piece, std::size_t size) {
        for (std::size_t i = 0; i + 1 < size; ++i) out[at++] = piece[i];
    };
    (put(pieces, N), ...);
    return out;
}

}  // namespace quorvy::mcp
