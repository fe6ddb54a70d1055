// A response body's UTF-8 validity judged piece by piece, as the spool sees
// it: the first byte picks where the rest is cut, and every cut must give the
// answer of the whole body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "http_request/utf8_tracker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t step = data[0] % 7 + 1;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    quorvy::http_request::Utf8Tracker pieces;
    for (std::size_t at = 0; at < body.size(); at += step) pieces.feed(body.substr(at, step));
    quorvy::http_request::Utf8Tracker whole;
    whole.feed(body);
    const bool expected = quorvy::common::is_valid_utf8(body);
    if (pieces.valid() != expected || whole.valid() != expected) std::abort();
    return 0;
}
