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
    // the end wait for the next read. The view is valid until the next call and,
    // for plain ASCII with nothing carried, is bytes itself.
    std::string_view feed(std::string_view bytes);
    // What is still carried, at end of file (a cut-off character is U+FFFD).
    std::string_view finish();

private:
    std::string carry_;
    std::string text_;
};

// The kept tail of a process's output, in a ring of at most max bytes once it
// is full, so each byte is copied in once; a read of the whole text turns the
// ring so it starts at the front again.
class KeptText {
public:
    std::string_view view() const;
    operator std::string_view() const { return view(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    friend bool operator==(const KeptText& a, std::string_view b) { return a.view() == b; }
    // Appends text, then drops bytes from the front so at most max remain,
    // moving the cut forward to a character boundary; the number dropped.
    std::size_t append(std::string_view text, std::size_t max);

private:
    char at(std::size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
    // Linear while it is shorter than max; then a ring of exactly max bytes.
    mutable std::string buf_;
    mutable std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace quorvy::agent_code::exec
