// Event-stream bodies from an outside MCP server, read whole and piece by
// piece the way the HTTP transport reads them; every message found is sorted
// and answered as the transports do.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "mcp_client/rpc/rpc.hpp"

namespace rpc = quorvy::mcp_client::rpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (auto& message : rpc::sse_messages(body)) {
        auto kind = rpc::classify(message);
        if (auto* a = std::get_if<rpc::Answer>(&kind)) {
            (void)rpc::result_of(a->message);
        } else if (auto* r = std::get_if<rpc::ServerRequest>(&kind)) {
            (void)rpc::reply_to_server(r->id, r->method).dump();
        }
    }
    // The transport's reader, fed in pieces of varying size.
    rpc::SseReader reader;
    std::size_t at = 0;
    for (std::size_t piece = 1; at < size; piece = piece * 3 % 17 + 1) {
        (void)reader.feed(body.substr(at, piece));
        at += piece;
    }
    (void)reader.finish();
    (void)rpc::model_tool_name(body.substr(0, size / 2), body.substr(size / 2));
    return 0;
}
