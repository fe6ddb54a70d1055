#pragma once
// Output bytes to text for the process pumps: invalid UTF-8 becomes U+FFFD,
// but a character split between two reads is carried over whole.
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

// Removes bytes from the front so at most max remain, moving the cut forward to
// a character boundary; the number removed.
std::size_t trim_front(std::string& text, std::size_t max);

}  // namespace quorvy::agent_code::exec
