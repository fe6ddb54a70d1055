#pragma once
// Output bytes to text for the process pumps: invalid UTF-8 becomes U+FFFD,
// but a character split between two reads is carried over whole; and the
// kept tail of that text.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvy::agent_code::exec {

class Utf8Carry {
public:
    // The text of the bytes so far; up to 3 bytes of a character cut off at
    // the end wait for the next read.
    std::string feed(std::string_view bytes);
    // What is still carried, at end of file (a cut-off character is U+FFFD).
    std::string finish();

private:
    std::string carry_;
};

// The kept tail of a process's output. Dropped bytes stay in the buffer until
// as many as are kept have piled up, so trimming moves each byte at most once.
class KeptText {
public:
    std::string_view view() const { return std::string_view(buf_).substr(begin_); }
    operator std::string_view() const { return view(); }
    std::size_t size() const { return buf_.size() - begin_; }
    bool empty() const { return size() == 0; }
    friend bool operator==(const KeptText& a, std::string_view b) { return a.view() == b; }
    // Appends text, then drops bytes from the front so at most max remain,
    // moving the cut forward to a character boundary; the number dropped.
    std::size_t append(std::string_view text, std::size_t max);

private:
    std::string buf_;
    std::size_t begin_ = 0;
};

}  // namespace quorvy::agent_code::exec
