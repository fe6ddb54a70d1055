#include "terminal/utf8_carry.hpp"

#include <algorithm>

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
    std::string buffer = std::move(pending_);
    pending_.clear();
    buffer.append(chunk);
    const std::size_t examined = std::min<std::size_t>(buffer.size(), 3);
    for (std::size_t back = 1; back <= examined; ++back) {
        const auto byte = static_cast<unsigned char>(buffer[buffer.size() - back]);
        if (byte >= 0x80 && byte <= 0xBF) continue;
        if (const std::size_t need = expected_length(byte); need > back) {
            pending_ = buffer.substr(buffer.size() - back);
            buffer.resize(buffer.size() - back);
        }
        break;
    }
    if (common::is_valid_utf8(buffer)) return buffer;
    return common::utf8_lossy(buffer);
}

std::string Utf8Carry::finish() {
    std::string text = common::utf8_lossy(pending_);
    pending_.clear();
    return text;
}

}  // namespace quorvy::terminal
