#include "agent_code/processes/exec_decode.hpp"

#include <cstdint>
#include <cstring>

#include "common/text.hpp"

namespace quorvy::agent_code::exec {

namespace {
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool all_ascii(std::string_view bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; i < bytes.size(); ++i)
        if (static_cast<unsigned char>(bytes[i]) & 0x80) return false;
    return true;
}
}  // namespace

std::string Utf8Carry::feed(std::string_view bytes) {
    if (carry_.empty() && all_ascii(bytes)) return std::string(bytes);
    std::string data = std::move(carry_);
    carry_.clear();
    data.append(bytes);
    // The last lead byte among the final four; a character cut off there is carried.
    std::size_t at = data.size();
    for (std::size_t back = 1; back <= 4 && back <= data.size(); ++back) {
        if (!is_continuation(static_cast<unsigned char>(data[data.size() - back]))) {
            at = data.size() - back;
            break;
        }
    }
    if (at < data.size() &&
        common::utf8_step(data, at).kind == common::Utf8Step::Kind::Incomplete) {
        carry_.assign(data, at, std::string::npos);
        data.resize(at);
    }
    return common::utf8_lossy(data);
}

std::string Utf8Carry::finish() {
    std::string rest = std::move(carry_);
    carry_.clear();
    return common::utf8_lossy(rest);
}

std::size_t KeptText::append(std::string_view text, std::size_t max) {
    buf_.append(text);
    std::size_t dropped = 0;
    if (size() > max) {
        std::size_t cut = begin_ + (size() - max);
        while (cut < buf_.size() && is_continuation(static_cast<unsigned char>(buf_[cut]))) ++cut;
        dropped = cut - begin_;
        begin_ = cut;
    }
    if (begin_ >= max) {
        buf_.erase(0, begin_);
        begin_ = 0;
    }
    return dropped;
}

}  // namespace quorvy::agent_code::exec
