#pragma once
// Turns a terminal's byte stream into text without splitting a UTF-8
// character between two chunks: an incomplete sequence at the end of a chunk
// is held back and put in front of the next one.
#include <string>
#include <string_view>

namespace quorvy::terminal {

class Utf8Carry {
public:
    // The chunk (after what was held back) as text, invalid sequences as U+FFFD,
    // minus an incomplete sequence at its end.
    std::string push(std::string_view chunk);
    // What is still held back, as text (an incomplete sequence becomes U+FFFD).
    std::string finish();

    // push for a reader that reads straight into one buffer it keeps: prepare
    // makes `buffer` what was held back followed by `room` bytes to fill and
    // answers where they start; commit, once `filled` of them were filled,
    // turns `buffer` into the text push would answer.
    char* prepare(std::string& buffer, std::size_t room);
    void commit(std::string& buffer, std::size_t filled);

    const std::string& pending() const { return pending_; }

private:
    std::string pending_;  // at most 3 bytes
    std::size_t held_ = 0;  // what prepare put in front of the bytes to fill
};

}  // namespace quorvy::terminal
