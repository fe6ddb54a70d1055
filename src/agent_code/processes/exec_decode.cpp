/*
 * Turns raw output chunks into valid UTF-8 and keeps only the newest bytes of a text. Utf8Carry
 * holds back a character cut off at the end of one chunk and puts it before the next, so chunks
 * must be fed in reading order, with finish after the last. KeptText starts as a plain string and
 * becomes a ring at the first append that overflows it; view rotates a wrapped ring back into one
 * piece.
 */
#include "agent_code/processes/exec_decode.hpp"

#include <algorithm>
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
        // The mask picks the top bit of each of the eight bytes, which is set only outside ASCII.
        // The memcpy lets the word start at any address.
        if (word & 0x8080808080808080ull) return false;
    }
    for (; i < bytes.size(); ++i)
        if (static_cast<unsigned char>(bytes[i]) & 0x80) return false;
    return true;
}
}  // namespace

std::string_view Utf8Carry::feed(std::string_view bytes) {
    // With bytes carried, even a pure ASCII chunk takes the long way, since the carried bytes must
    // come out first.
    if (carry_.empty() && all_ascii(bytes)) return bytes;
    std::string data = std::move(carry_);
    carry_.clear();
    data.append(bytes);
    // The last lead byte among the final four; a character cut off there is carried.
    std::size_t at = data.size();
    // A chunk ending in E2 82 stops at back = 2 on the lead byte E2; both bytes are carried, and
    // an AC at the start of the next chunk completes the euro sign. Four continuation bytes in a
    // row leave at at the end, so nothing is carried.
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
    text_ = common::utf8_lossy(data);
    return text_;
}

std::string_view Utf8Carry::finish() {
    std::string rest = std::move(carry_);
    // A moved-from string has unspecified content, so it is emptied explicitly.
    carry_.clear();
    text_ = common::utf8_lossy(rest);
    return text_;
}

std::string_view KeptText::view() const {
    // True only when the text wraps past the end of buf_, so repeated reads without an append
    // between them rotate once.
    if (head_ + size_ > buf_.size()) {
        std::rotate(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_), buf_.end());
        head_ = 0;
    }
    return std::string_view(buf_).substr(head_, size_);
}

std::size_t KeptText::append(std::string_view text, std::size_t max) {
    const std::size_t total = size_ + text.size();
    if (total <= max && head_ == 0 && buf_.size() == size_) {
        buf_.append(text);
        size_ = total;
        return 0;
    }
    // The first byte kept, counted over the old text followed by the new.
    std::size_t cut = total > max ? total - max : 0;
    // Reads old and new text as one sequence, so the cut may fall in either.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(i < size_ ? at(i) : text[i - size_]); };
    while (cut < total && is_continuation(byte(cut))) ++cut;
    if (buf_.size() != max) {
        // Becomes a ring of max bytes with the kept old text at its front.
        std::string ring(max, '\0');
        for (std::size_t i = cut; i < size_; ++i) ring[i - cut] = at(i);
        buf_ = std::move(ring);
        head_ = 0;
        size_ = cut < size_ ? size_ - cut : 0;
    } else if (cut >= size_) {
        // None of the old text survives, so the new text can start at the front.
        head_ = 0;
        size_ = 0;
    } else {
        head_ = (head_ + cut) % max;
        size_ -= cut;
    }
    // Skips the new bytes that lie before the cut; size_ has changed by now, so the old size is
    // computed again. With max 10, 8 old and 15 new bytes, cut is 13 and the first 5 new bytes are
    // skipped.
    const std::string_view add = text.substr(cut > total - text.size() ? cut - (total - text.size()) : 0);
    if (add.empty()) return cut;
    // In a ring of 10 holding 8 bytes from slot 0, adding 5 cuts 3: head_ is 3, size_ is 5 and end
    // is 8. Two bytes go to slots 8 and 9, the other three to the front.
    const std::size_t end = (head_ + size_) % max;
    const std::size_t first = std::min(add.size(), max - end);
    std::memcpy(buf_.data() + end, add.data(), first);
    std::memcpy(buf_.data(), add.data() + first, add.size() - first);
    size_ += add.size();
    return cut;
}

}  // namespace quorvy::agent_code::exec
