// Raw bytes to the door: read by the listener's own request reader and put
// through every check, or (first byte 's') read as a settings file. Neither may
// crash; the request reads the same whether its bytes come at once or a few at
// a time, and a settings record that reads writes back to text that reads as
// the same record.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/server/settings.hpp"
#include "mcp/server/transport.hpp"
#include "mcp/server/transport_reader.hpp"

namespace transport = quorvy::mcp::transport;
namespace settings = quorvy::mcp::settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.starts_with('s')) {
        input.remove_prefix(1);
        auto read = settings::McpSettings::parse(input);
        if (!read) return 0;
        auto again = settings::McpSettings::parse(read->to_text());
        if (!again || !(*again == *read)) std::abort();
        (void)read->grants();
        return 0;
    }
    auto request = transport::read_request(input);
    auto in_pieces = transport::read_request(input, 7);
    if (request.has_value() != in_pieces.has_value()) std::abort();
    if (!request) return 0;
    if (request->headers != in_pieces->headers || request->body != in_pieces->body ||
        request->too_large != in_pieces->too_large)
        std::abort();
    static auto tokens = std::make_shared<quorvy::mcp::launch_tokens::LaunchTokens>();
    static const auto provider = std::make_shared<std::function<std::optional<transport::OwnedCtx>()>>([] {
        transport::OwnedCtx ctx;
        ctx.version = "0.0.0";
        ctx.token_hash = transport::hex_of_sha256("fuzz-token");
        ctx.launch_tokens = tokens;
        ctx.port = 8762;
        return std::optional<transport::OwnedCtx>(std::move(ctx));
    });
    std::atomic<bool> stop{false};
    const auto answer = transport::serve_one(*request, provider, stop);
    if (answer.status < 200 || answer.status > 599) std::abort();
    (void)transport::wire_text(answer, true);
    return 0;
}
