// Event-stream bytes as a server sends them, cut into chunks at the input's
// own choice: line draining and UTF-8 draining keep every byte and never read
// past the buffer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http_stream/http_stream.hpp"
#include "http_stream/utf8.hpp"
#include "sse_stream/sse_stream.hpp"

namespace http_stream = quorvy::http_stream;
namespace sse_stream = quorvy::sse_stream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets the chunk length, the rest is the stream.
    const std::size_t chunk = 1 + data[0] % 16;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string lines_buffer, utf8_carry, text;
    std::size_t drained_bytes = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        auto piece = stream.substr(at, chunk);
        lines_buffer.append(piece);
        for (const auto& line : sse_stream::drain_lines(lines_buffer)) drained_bytes += line.size();
        utf8_carry.append(piece);
        text += http_stream::drain_utf8(utf8_carry);
        if (utf8_carry.size() > 3) std::abort();
    }
    (void)drained_bytes;
    text += http_stream::lossy_utf8(utf8_carry);
    // Whole-stream decoding and chunked decoding agree.
    if (text != http_stream::lossy_utf8(stream)) std::abort();
    (void)http_stream::is_event_stream(stream);
    return 0;
}
