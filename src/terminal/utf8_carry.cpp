/*
 * Cuts a byte stream into valid UTF-8 texts, carrying a character split between two reads over to
 * the next one. push is prepare, a copy and commit; prepare puts the held bytes first and
 * remembers their number in held_, which commit needs to find the end of the filled part, so the
 * two are called in pairs on the same buffer.
 */
#include "terminal/utf8_carry.hpp"

#include <algorithm>
#include <cstring>

#include "common/text.hpp"

namespace quorvy::terminal {

namespace {

std::size_t expected_length(unsigned char lead) {
    if (lead >= 0xC0 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    return 0;
}

}  // namespace

std::string Utf8Carry::push(std::string_view chunk) {
    std::string buffer;
    if (!chunk.empty()) std::memcpy(prepare(buffer, chunk.size()), chunk.data(), chunk.size());
    commit(buffer, chunk.size());
    return buffer;
}

char* Utf8Carry::prepare(std::string& buffer, std::size_t room) {
    held_ = pending_.size();
    // The bytes to fill are written by the caller: they are not cleared first.
    buffer.resize_and_overwrite(held_ + room, [&](char* p, std::size_t n) {
        std::memcpy(p, pending_.data(), held_);
        return n;
    });
    pending_.clear();
    return buffer.data() + held_;
}

void Utf8Carry::commit(std::string& buffer, std::size_t filled) {
    buffer.erase(held_ + filled);  // shrinks only
    held_ = 0;
    const std::size_t examined = std::min<std::size_t>(buffer.size(), 3);
    for (std::size_t back = 1; back <= examined; ++back) {
        const auto byte = static_cast<unsigned char>(buffer[buffer.size() - back]);
        if (byte >= 0x80 && byte <= 0xBF) continue;
        // With E2 82 at the end, back reaches 2 at E2, which needs 3 bytes, so both are held. A
        // complete character has need equal to back and stays.
        if (const std::size_t need = expected_length(byte); need > back) {
            pending_.assign(buffer, buffer.size() - back);
            buffer.erase(buffer.size() - back);
        }
        break;
    }
    if (!common::is_valid_utf8(buffer)) buffer = common::utf8_lossy(buffer);
}

std::string Utf8Carry::finish() {
    std::string text = common::utf8_lossy(pending_);
    pending_.clear();
    return text;
}

}  // namespace quorvy::terminal
