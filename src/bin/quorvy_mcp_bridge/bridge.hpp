#pragma once
// quorvy-mcp-bridge: relays one JSON-RPC message per standard-input line to
// Quorvy's local MCP endpoint and writes every answer, streamed notification
// and failure to standard output as one JSON line. It links nothing of the
// desktop program, only the header-only bounded reader and JSON budget every
// client of the program uses; libcurl stays inside http_client.cpp.
#include <chrono>
#include <cstddef>
#include <expected>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bounded_read.hpp"

namespace quorvy_mcp_bridge {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view DEFAULT_URL = "http://127.0.0.1:8762/mcp";
inline constexpr std::string_view TOKEN_VARIABLE = "QUORVY_MCP_TOKEN";

inline constexpr std::string_view NOT_RUNNING =
    "Quorvy is not running, or you are signed out. Open Quorvy and sign in to Quorvy.";
inline constexpr std::string_view UNFINISHED = "Quorvy did not finish answering";
inline constexpr std::string_view TOKEN_REJECTED =
    "HTTP 401: the MCP token was rejected (regenerate it in Quorvy \u2192 Settings \u2192 MCP)";
inline constexpr std::string_view STREAM_CLOSED =
    "Quorvy closed the notification stream; send subscriptions/listen again";

// "HTTP <status>: Quorvy refused the request".
std::string refused_text(long status);
// "Quorvy did not answer within <seconds> s".
std::string head_timeout_text(std::chrono::milliseconds limit);

// The waits of the two HTTP clients. Tests shorten them.
struct Limits {
    std::chrono::milliseconds head{130'000};          // status and headers, connecting included
    std::chrono::milliseconds body{60'000};           // a whole JSON answer (general client)
    std::chrono::milliseconds piece{60'000};          // each event-stream piece (general client)
    std::chrono::milliseconds stream_connect{10'000}; // connecting (stream client)
};

struct Settings {
    std::string url{DEFAULT_URL};
    std::string token;
    Limits limits;
};

// Standard output, shared by the message loop and every stream relay.
class Output {
public:
    virtual ~Output() = default;
    // Writes all bytes and flushes; false when that failed.
    virtual bool write_all(std::string_view bytes) = 0;

    std::mutex lock;
};

// Writes to a file descriptor.
class FdOutput final : public Output {
public:
    explicit FdOutput(int fd) : fd_(fd) {}
    bool write_all(std::string_view bytes) override;

private:
    int fd_;
};

// Writes text and a line feed under the output lock and flushes; false when
// the lock was unusable or writing failed.
bool write_line(Output& out, std::string_view text);

// {"jsonrpc":"2.0","id":<id>,"error":{"code":<code>,"message":<message>}}, compact.
std::string error_line(const Json& id, int code, std::string_view message);

// The value as it stands when it is plain printable ASCII and not itself in
// the encoded form; otherwise "=?base64?" + Base64 of its bytes + "?=".
std::string encode_header(std::string_view value);

// What the command line asked for.
struct Arguments {
    bool help = false;
    std::string url{DEFAULT_URL};
};
Arguments scan_arguments(const std::vector<std::string>& args);
std::string help_text();
// True when the URL is plain http to 127.0.0.1 or localhost.
bool url_allowed(std::string_view url);
// The accepted URL with its host in lower case.
std::string canonical_url(std::string_view url);
std::string refusal_text(std::string_view url);

// One input line, as the loop sends it.
struct Message {
    Json id;                          // null when absent
    std::string method;               // empty when absent or not a string
    std::string protocol_version;     // params._meta["io.modelcontextprotocol/protocolVersion"]
    std::optional<std::string> name;  // tools/call, prompts/get: params.name; resources/read: params.uri
    std::optional<std::string> client_name; // initialize: params.clientInfo.name
    std::string body;                 // the trimmed line, byte for byte
    bool is_notification() const { return id.is_null(); }
};

// What one input line (without its line feed; a carriage return at its end
// goes) asks for: nothing (blank), a parse error, a message, or the end of
// the input (a line that is not UTF-8 is a read error).
struct LineOutcome {
    enum class Kind { blank, parse_error, message, unreadable } kind = Kind::blank;
    Message message;
};
LineOutcome read_line(std::string_view line);

// One input line into line, without its line feed; false at the end of the
// input. A line longer than max is read away to its end and comes back
// empty with too_long set, so an endless line cannot fill memory.
inline constexpr std::size_t MAX_INPUT_LINE = quorvy::common::kMessageLimit;
bool next_input_line(std::istream& in, std::string& line, bool& too_long, std::size_t max = MAX_INPUT_LINE);

// The request headers of a message, in the order they are sent, as
// (name, value) pairs; client_name is the remembered CLIENT_NAME.
std::vector<std::pair<std::string, std::string>> request_headers(const Message& m, const std::string& token,
                                                                  const std::optional<std::string>& client_name);

// The client name of the last initialize, cut to 128 characters.
struct ClientName {
    std::mutex lock;
    std::optional<std::string> value;
};
extern ClientName CLIENT_NAME;
void remember_client_name(std::string_view name);
std::optional<std::string> client_name();

// The body of an event-stream answer, read in pieces.
class EventStream {
public:
    virtual ~EventStream() = default;
    // Appends the next piece (at most 8192 bytes) to into; false at the end of
    // the stream or when reading failed.
    virtual bool read_piece(std::string& into) = 0;
};

inline constexpr std::size_t PIECE_SIZE = 8192;

// The most one answer body, or one event of an event-stream answer, may hold.
inline constexpr std::size_t MAX_ANSWER = quorvy::common::kMessageLimit;
// "Quorvy's answer is over <MAX_ANSWER> bytes"
std::string too_large_text();

// Splits event-stream bytes into events; the data lines of each event joined
// by line feeds, as UTF-8 (undecodable bytes as U+FFFD). Line ends split
// across pieces are handled. An event over MAX_ANSWER is an error.
class SseSplitter {
public:
    // The events that the piece finished, in order.
    std::expected<std::vector<std::string>, std::string> feed(std::string_view piece);

private:
    quorvy::common::EventStreamSplitter events_{MAX_ANSWER, too_large_text()};
};

// The line written for one event: the data re-written as compact JSON when it
// is JSON, else the text with line breaks turned into spaces.
std::string event_line(const std::string& data);

// Relays one event-stream answer until it ends; closes with the
// stream-closed error line when no answer to the request's id came.
void pump_sse(EventStream& stream, Output& out, const Json& id);

// Byte-exact equality of JSON values: 1 and 1.0 differ, "7" and 7 differ.
bool same_json(const Json& a, const Json& b);

class Clients;

// The message loop: reads in until it ends or output fails.
void run_loop(std::istream& in, const std::shared_ptr<Output>& out, const Settings& settings, const Clients& clients);

// The program: arguments, URL check, token, clients, loop; the exit status.
int main(int argc, char** argv);

} // namespace quorvy_mcp_bridge
