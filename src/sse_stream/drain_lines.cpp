/*
 * Splits finished lines off the buffer and leaves an unfinished tail there for the next call.
 */
#include "sse_stream/sse_stream.hpp"

namespace quorvy::sse_stream {

std::vector<std::string> drain_lines(std::string& buffer) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t lf; (lf = buffer.find('\n', start)) != std::string::npos; start = lf + 1) {
        std::size_t end = lf;
        if (end > start && buffer[end - 1] == '\r') --end;
        lines.push_back(http_stream::lossy_utf8(std::string_view(buffer).substr(start, end - start)));
    }
    // With "a\r\nb", "a" is returned and "b" stays; without an LF nothing is erased.
    buffer.erase(0, start);
    return lines;
}

}  // namespace quorvy::sse_stream
