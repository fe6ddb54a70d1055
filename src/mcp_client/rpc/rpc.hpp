#pragma once
// The MCP client's JSON-RPC message layer: building requests and
// notifications, reading answers, sorting incoming messages, replying to the
// server's own requests, reading event-stream bodies and making model-facing
// tool names. Pure functions: no connection, lock or clock.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/json_budget.hpp"

namespace quorvy::mcp_client::rpc {

using Json = common::json::Json;

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kClientName = "Quorvy";
inline constexpr std::string_view kClientVersion = "1.1.9";

// What one message of a server may hold once parsed, whatever its transport.
inline constexpr common::JsonBudget kMessageBudget = common::kMcpMessageBudget;
// "not a JSON answer: " and the parse's text: how a refused answer is reported.
inline constexpr std::string_view kNotJson = "not a JSON answer: ";

// Whether a parse's error is the message budget's: the text was JSON as far
// as it was read, but held more than the budget allows or nested deeper than
// its depth. Either is an answer refused, not a text that is no message.
inline bool over_budget(std::string_view error) {
    constexpr std::string_view kNestedDeeper = "JSON nested deeper than ";  // common::json_depth_error's start
    return common::json_over_budget(error) || error.starts_with(kNestedDeeper);
}

// {"jsonrpc":"2.0","id":id,"method":method,"params":params}
Json request(std::uint64_t id, std::string_view method, Json params);
// {"jsonrpc":"2.0","method":method}
Json notification(std::string_view method);
// protocolVersion, empty capabilities, clientInfo.
Json initialize_params();

// The answer's result (null when absent), or "<message> (<code>)" when it
// carries an `error` member of any value.
std::expected<Json, std::string> result_of(const Json& answer);

struct Answer {
    std::uint64_t id = 0;
    Json message;
};
struct ServerRequest {
    std::string method;
    Json id;  // exactly as received
};
struct Other {};
using Incoming = std::variant<Answer, ServerRequest, Other>;

Incoming classify(Json message);

// "ping" gets an empty result; every other method error -32601.
Json reply_to_server(Json id, std::string_view method);

// The JSON messages in a complete or partial text/event-stream body, in
// order; arrays are spread, data that is not JSON is skipped. Data past the
// budget or its depth is skipped too, and its refusal put in `refused` when given.
std::vector<Json> sse_messages(std::string_view body, const common::JsonBudget& budget = kMessageBudget,
                               std::optional<std::string>* refused = nullptr);
// The same; with answers_only, an event whose message is an object without
// an "id" member (a notification, never an answer) is passed over unparsed.
std::vector<Json> sse_messages_of(std::string_view body, const common::JsonBudget& budget,
                                  std::optional<std::string>* refused, bool answers_only);

// The whole characters at the front of carry, read as UTF-8 with bad bytes
// replaced; a character cut off at the end stays in carry for the next piece.
std::string take_utf8(std::string& carry);

// An event stream read piece by piece as its bytes arrive: each event is
// parsed once, when the blank line that ends it arrives, so the work grows
// with the stream's length. A character split between pieces waits for its
// rest.
class SseReader {
public:
    // With answers_only, the messages that may answer a request (sse_messages_of).
    explicit SseReader(const common::JsonBudget& budget = kMessageBudget, bool answers_only = false)
        : budget_(budget), answers_only_(answers_only) {}
    // The messages of the events that these bytes complete.
    std::vector<Json> feed(std::string_view bytes);
    // The messages of an unterminated last event, at the end of the stream.
    std::vector<Json> finish();
    // The bytes of the event still open.
    std::size_t pending() const { return buffer_.size() + carry_.size(); }
    // The first event whose data was past the budget, as the parse refused it.
    const std::optional<std::string>& refused() const { return refused_; }

private:
    common::JsonBudget budget_;
    bool answers_only_ = false;
    std::optional<std::string> refused_;
    std::string buffer_;
    std::string carry_;
    std::size_t line_start_ = 0;
};

// "mcp__<server>__<tool>", each part sanitised to [A-Za-z0-9-] with "_" for
// every other character, cut to 64 bytes.
std::string model_tool_name(std::string_view server_name, std::string_view tool_name);

}  // namespace quorvy::mcp_client::rpc
