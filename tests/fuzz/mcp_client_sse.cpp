// Event-stream bodies from an outside MCP server, read whole and as growing
// prefixes the way the HTTP transport re-reads them; every message found is
// sorted and answered as the transports do.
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
    // Re-reading a growing body: a few prefixes, as pieces would arrive.
    for (std::size_t cut = 1; cut < size; cut += 1 + size / 4) (void)rpc::sse_messages(body.substr(0, cut));
    (void)rpc::model_tool_name(body.substr(0, size / 2), body.substr(size / 2));
    return 0;
}
