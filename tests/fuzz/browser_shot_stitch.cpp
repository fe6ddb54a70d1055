// Tiles of any bytes through the screenshot join: no input may crash it, one
// tile comes back unchanged, and a join of several is a JPEG.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mcp_browser/browser_shot/browser_shot.hpp"

// The input is a list of tiles, each a two-byte big-endian length and that many
// bytes (the last one takes what is left).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<quorvy::mcp::browser_shot::Bytes> tiles;
  std::size_t at = 0;
  while (at < size && tiles.size() < 8) {
    std::size_t length = size - at;
    if (length >= 2) {
      length = std::min<std::size_t>((std::size_t{data[at]} << 8 | data[at + 1]), size - at - 2);
      at += 2;
    }
    tiles.emplace_back(data + at, data + at + length);
    at += length;
  }
  auto joined = quorvy::mcp::browser_shot::stitch(tiles);
  if (tiles.empty() && joined) std::abort();
  if (tiles.size() == 1 && joined != tiles.front()) std::abort();
  if (tiles.size() > 1 && joined && (joined->size() < 4 || (*joined)[0] != 0xFF || (*joined)[1] != 0xD8)) std::abort();
  return 0;
}
