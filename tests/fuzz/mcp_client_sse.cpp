// Event-stream bytes from an outside MCP server, fed to the HTTP transport's
// reader whole and in pieces of varying size (characters cut between them):
// both give the same messages, each sorted and answered as the transports do,
// and under a small budget both refuse the same event. Read for answers only,
// the notifications passed over, the stream gives the same answers.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp_client/rpc/rpc.hpp"

namespace rpc = quorvy::mcp_client::rpc;

namespace {

struct Read {
    std::vector<rpc::Json> messages;
    std::optional<std::string> refused;
    bool operator==(const Read&) const = default;
};

Read read(std::string_view bytes, bool cut, const quorvy::common::JsonBudget& budget = rpc::kMessageBudget,
          bool answers_only = false) {
    rpc::SseReader reader(budget, answers_only);
    std::vector<rpc::Json> out;
    auto keep = [&](std::vector<rpc::Json> messages) {
        for (auto& m : messages) out.push_back(std::move(m));
    };
    if (!cut) {
        keep(reader.feed(bytes));
    } else {
        std::size_t at = 0;
        for (std::size_t piece = 1; at < bytes.size(); piece = piece * 3 % 17 + 1) {
            keep(reader.feed(bytes.substr(at, piece)));
            at += piece;
        }
    }
    keep(reader.finish());
    return {std::move(out), reader.refused()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto whole = read(body, false);
    if (read(body, true) != whole) std::abort();
    const quorvy::common::JsonBudget small{.values = size % 16, .text_bytes = size % 64};
    if (read(body, true, small) != read(body, false, small)) std::abort();
    for (const auto& message : whole.messages) {
        auto kind = rpc::classify(message);
        if (auto* a = std::get_if<rpc::Answer>(&kind)) {
            (void)rpc::result_of(a->message);
        } else if (auto* r = std::get_if<rpc::ServerRequest>(&kind)) {
            (void)rpc::reply_to_server(r->id, r->method).dump();
        }
    }
    auto answers = [](const std::vector<rpc::Json>& messages) {
        std::vector<rpc::Json> out;
        for (const auto& m : messages)
            if (std::holds_alternative<rpc::Answer>(rpc::classify(m))) out.push_back(m);
        return out;
    };
    if (answers(read(body, true, rpc::kMessageBudget, true).messages) != answers(whole.messages)) std::abort();
    (void)rpc::model_tool_name(body.substr(0, size / 2), body.substr(size / 2));
    return 0;
}
