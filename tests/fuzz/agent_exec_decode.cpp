// The process pumps' output decoding: bytes fed in pieces (the first byte
// picks the piece sizes) give the same text as the whole bytes decoded at
// once, and the kept-output trim always leaves whole characters.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent_code/processes/exec_decode.hpp"
#include "common/text.hpp"

namespace exec = quorvy::agent_code::exec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = data[0] % 16 + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    exec::Utf8Carry carry;
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += step) text += carry.feed(bytes.substr(at, step));
    text += carry.finish();
    if (text != quorvy::common::utf8_lossy(bytes)) std::abort();
    std::string kept = text;
    const std::size_t max = data[0] * 3u;
    const std::size_t removed = exec::trim_front(kept, max);
    if (removed + kept.size() != text.size() || kept.size() > max || !quorvy::common::is_valid_utf8(kept)) std::abort();
    return 0;
}
