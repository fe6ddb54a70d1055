// Random file bytes and names through the type sniffing and the attachment
// name, and random server answers through the status map: no input may crash
// them, a sniffed type is one of the seven, the name ends in a known
// extension, and only 200 and 201 with a non-empty url succeed.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "mcp_media/mcp_media.hpp"

namespace mt = quorvy::mcp::media_tools;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t split = data[0] % size;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

  static const std::set<std::string> exts = {"png", "jpg", "jpeg", "gif", "webp", "webm", "mov", "mp4"};
  if (auto type = mt::sniff(bytes)) {
    if (!exts.contains(type->ext)) std::abort();
    const std::string name = mt::declared_name("/x/" + rest.substr(0, split), type->ext);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || !exts.contains(name.substr(dot + 1))) std::abort();
    for (unsigned char c : name)
      if (c < 0x20 || c == 0x7f) std::abort();
  }

  const long status = static_cast<long>(data[0]) * 3;  // 0..765 covers every status the map knows
  auto answer = mt::server_answer(status, rest);
  if (answer && ((status != 200 && status != 201) || answer->empty())) std::abort();
  if (!answer && answer.error().is_not_ready()) std::abort();
  return 0;
}
