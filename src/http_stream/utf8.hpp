#pragma once
// UTF-8 text from arbitrary byte chunks.
#include <string>
#include <string_view>

namespace quorvy::http_stream {

// Removes from carry every byte that can become text now and returns that
// text: ill-formed sequences become U+FFFD at once, while a character cut off
// by the end of the buffer stays in carry for the next call.
std::string drain_utf8(std::string& carry);

// The bytes as text, every ill-formed or incomplete sequence as U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace quorvy::http_stream
