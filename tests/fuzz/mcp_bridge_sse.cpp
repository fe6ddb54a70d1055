// Event-stream bytes from the MCP endpoint, cut into pieces at the input's
// own choice: the relay writes the same lines however the bytes are cut, each
// one line of UTF-8.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "bin/quorvy_mcp_bridge/bridge.hpp"
#include "bin/quorvy_mcp_bridge/text.hpp"

namespace b = quorvy_mcp_bridge;

namespace {

// Relays one event stream twice through pump_sse, once in small pieces and once in pieces of
// PIECE_SIZE, and aborts if the written lines differ. Pieces plays the stream from a queue, Lines
// checks and collects the output, and relay joins them for one cut.
class Pieces final : public b::EventStream {
public:
    Pieces(std::string_view bytes, std::size_t size) {
        for (std::size_t at = 0; at < bytes.size(); at += size) pieces_.emplace_back(bytes.substr(at, size));
    }
    bool read_piece(std::string& into) override {
        if (pieces_.empty()) return false;
        // Appends, so bytes already in the caller's string are kept.
        into += pieces_.front();
        pieces_.pop_front();
        return true;
    }

private:
    std::deque<std::string> pieces_;
};

class Lines final : public b::Output {
public:
    bool write_all(std::string_view bytes) override {
        // Each call must carry exactly one whole line, its only newline at the end.
        if (bytes.empty() || bytes.back() != '\n') std::abort();
        bytes.remove_suffix(1);
        if (bytes.find('\n') != std::string_view::npos || bytes.find('\r') != std::string_view::npos) std::abort();
        if (!b::text::valid_utf8(bytes)) std::abort();
        lines.emplace_back(bytes);
        return true;
    }
    std::vector<std::string> lines;
};

std::vector<std::string> relay(std::string_view stream, std::size_t piece, const b::Json& id) {
    Pieces pieces(stream, piece);
    Lines out;
    b::pump_sse(pieces, out, id);
    return out.lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Ranges from 1 to 64 (a byte of 130 gives 3); a size of 0 would keep the loop in Pieces from
    // advancing.
    const std::size_t piece = 1 + data[0] % 64;
    // The number 7 and the string "7" are different ids in JSON.
    const b::Json ids[] = {nullptr, 7, "7"};
    const b::Json& id = ids[data[1] % 3];
    const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

    if (relay(stream, piece, id) != relay(stream, b::PIECE_SIZE, id)) std::abort();
    return 0;
}
