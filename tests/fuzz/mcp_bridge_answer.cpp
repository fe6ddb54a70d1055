// A plain answer of the MCP endpoint as the bridge relays it: the body read in
// the charset its content type names (the input's first line; the rest is the
// body), then written out as one line. Any charset and any bytes give valid
// UTF-8 on one line.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "bin/quorvy_mcp_bridge/http_client.hpp"
#include "bin/quorvy_mcp_bridge/text.hpp"

namespace b = quorvy_mcp_bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nl = input.find('\n');
    std::optional<std::string> type;
    std::string_view body = input;
    if (nl != std::string_view::npos) {
        type = std::string(input.substr(0, nl));
        body = input.substr(nl + 1);
    }
    const std::string text = b::decode_body(body, type);
    if (!b::text::valid_utf8(text)) std::abort();
    const std::string line = b::text::flatten_line_breaks(text);
    if (line.find_first_of("\r\n") != std::string::npos || !b::text::valid_utf8(line)) std::abort();
    return 0;
}
