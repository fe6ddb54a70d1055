/*
 * Checks UTF-8 across pieces with two bits of state: a flag that stays false once cleared, and the
 * bytes of an unfinished character. A feed first completes that character, then scans the rest and
 * saves a new unfinished tail.
 */
#include "http_request/utf8_tracker.hpp"

#include <cstdint>
#include <cstring>

#include "common/text.hpp"

namespace quorvy::http_request {

void Utf8Tracker::feed(std::string_view bytes) {
    using Kind = common::Utf8Step::Kind;
    if (!valid_) return;
    std::size_t i = 0;
    // First the character the last piece cut off, a byte at a time.
    while (!pending_.empty() && i < bytes.size()) {
        pending_ += bytes[i++];
        // With E2 82 pending, AC completes the character and clears pending_; an Incomplete step
        // just takes the next byte.
        const auto step = common::utf8_step(pending_, 0);
        if (step.kind == Kind::IllFormed) {
            valid_ = false;
            return;
        }
        if (step.kind == Kind::Valid) pending_.clear();
    }
    while (i < bytes.size()) {
        // Plain ASCII eight bytes at a time.
        std::uint64_t word;
        if (i + 8 <= bytes.size() && (std::memcpy(&word, bytes.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
            i += 8;
            continue;
        }
        const auto step = common::utf8_step(bytes, i);
        if (step.kind == Kind::Valid) {
            i += step.length;
        } else if (step.kind == Kind::Incomplete) {
            pending_.assign(bytes.substr(i));
            return;
        } else {
            valid_ = false;
            return;
        }
    }
}

}  // namespace quorvy::http_request
