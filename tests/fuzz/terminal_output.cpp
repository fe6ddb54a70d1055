// A program's output through the terminal's UTF-8 carry, read in chunks into
// one kept buffer as the session's reader reads it: every event is valid
// UTF-8, and however the bytes are split, the events together say what the
// whole output said at once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "terminal/utf8_carry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk sizes, the rest is the output.
    const unsigned pattern = data[0];
    const std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);

    quorvy::terminal::Utf8Carry carry;
    std::string buffer, events;
    for (std::size_t at = 0, turn = 0; at < output.size(); ++turn) {
        const std::size_t chunk = std::min<std::size_t>(1 + ((pattern >> (turn % 8)) * 7 + turn) % 9, output.size() - at);
        std::memcpy(carry.prepare(buffer, 16), output.data() + at, chunk);
        carry.commit(buffer, chunk);
        at += chunk;
        if (!quorvy::common::is_valid_utf8(buffer)) std::abort();
        if (carry.pending().size() > 3) std::abort();
        events += buffer;
        // A read that brings nothing changes nothing.
        carry.prepare(buffer, 16);
        carry.commit(buffer, 0);
        if (!buffer.empty()) std::abort();
    }
    events += carry.finish();

    quorvy::terminal::Utf8Carry whole;
    std::string at_once = whole.push(output);
    at_once += whole.finish();
    if (events != at_once) std::abort();
    return 0;
}
