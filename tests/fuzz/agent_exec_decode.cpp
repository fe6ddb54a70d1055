// The process pumps' output decoding and the kept output: bytes fed in pieces
// (the first byte picks the piece sizes and the kept limit) give the same text
// as the whole bytes decoded at once, and the kept tail, appended read by read
// as the pumps append it, is the text's own tail in whole characters.
#include <cstddef>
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
    const std::size_t max = data[0] * 3u;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    exec::Utf8Carry carry;
    exec::KeptText kept;
    std::string text;
    std::size_t dropped = 0;
    auto read = [&](std::string_view piece) {
        dropped += kept.append(piece, max);
        text += piece;
        if (kept.size() > max || dropped + kept.size() != text.size()) std::abort();
    };
    for (std::size_t at = 0; at < bytes.size(); at += step) read(carry.feed(bytes.substr(at, step)));
    read(carry.finish());
    if (text != quorvy::common::utf8_lossy(bytes)) std::abort();
    if (!std::string_view(text).ends_with(kept.view()) || !quorvy::common::is_valid_utf8(kept.view())) std::abort();
    return 0;
}
