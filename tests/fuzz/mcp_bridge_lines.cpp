// Standard-input lines of the MCP bridge: every line is blank, a parse error
// or a message whose headers are safe to send and whose id survives the error
// line; the same text as a --url is checked without surprises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bin/quorvy_mcp_bridge/bridge.hpp"
#include "bin/quorvy_mcp_bridge/text.hpp"

namespace b = quorvy_mcp_bridge;

namespace {

void check_line(std::string_view line) {
    const b::LineOutcome outcome = b::read_line(line);
    if (outcome.kind != b::LineOutcome::Kind::message) return;
    if (!b::text::valid_utf8(line)) std::abort();
    const b::Message& m = outcome.message;
    if (m.body.empty() || line.find(m.body) == std::string_view::npos) std::abort();
    if (m.client_name) b::remember_client_name(*m.client_name);
    for (const auto& [name, value] : b::request_headers(m, "token", b::client_name()))
        for (const char c : value)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) std::abort();
    const b::Json back = b::Json::parse(b::error_line(m.id, 1001, b::NOT_RUNNING));
    if (back["id"].dump() != m.id.dump()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = 0; at <= input.size();) {
        std::size_t nl = input.find('\n', at);
        if (nl == std::string_view::npos) nl = input.size();
        check_line(input.substr(at, nl - at));
        at = nl + 1;
    }
    // The same bytes as an endpoint URL: an accepted URL stays accepted once
    // its host is lower-cased.
    if (b::url_allowed(input) && !b::url_allowed(b::canonical_url(input))) std::abort();
    (void)b::encode_header(input);
    return 0;
}
