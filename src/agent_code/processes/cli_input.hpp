#pragma once
// The open standard input of agent chat processes: the user's follow-up
// messages and control answers written as single JSON lines, and the reading
// of the agent's output that closes the input once a turn ended with nothing
// left unanswered.
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "agent_code/agent_code.hpp"

namespace quorvy::agent_code::cli_input {

inline constexpr std::size_t kMaxMessageChars = 200'000;
inline constexpr std::size_t kMaxRequestIdBytes = 200;
inline constexpr std::size_t kMaxResponseLineBytes = 65'536;
// A longer output line is dropped rather than held.
inline constexpr std::size_t kMaxPartialLine = 16u << 20;

inline constexpr std::string_view kBadMessage = "message is required (at most 200000 characters)";
inline constexpr std::string_view kBadAnswer = "request_id and an object response are required";
inline constexpr std::string_view kResponseTooLarge = "response too large";
inline constexpr std::string_view kInputClosed = "input_closed";
inline constexpr std::string_view kWriteFailed = "write_failed: ";

// What the output of one open input has shown so far.
struct Track {
    std::deque<std::string> pending;  // sent, not yet echoed, oldest first
    std::string partial_line;         // after the last newline
    bool dropping = false;            // inside a line over kMaxPartialLine
    bool closing = false;             // a turn ended with nothing pending

    // Takes one chunk of the agent's standard output.
    void feed(std::string_view chunk);

private:
    void line(std::string_view text);
};

// {"type":"user","message":{"role":"user","content":text}} and "\n".
std::string user_line(std::string_view text);
// The control-response line, or kBadAnswer / kResponseTooLarge.
Result<std::string> control_response_line(std::string_view request_id, const Json& response);

// Takes the write end of the child's standard input; the opening bytes are the
// first the agent reads (written on a thread of its own). An earlier entry of
// the id is replaced and its pipe closed.
void register_input(std::string_view id, int fd, std::string opening);
void observe(std::string_view id, std::string_view chunk);
Result<void> send(std::string_view id, std::string_view text);
Result<void> answer(std::string_view id, std::string_view request_id, const Json& response);
void close(std::string_view id);
void close_all();
// An entry exists for the id.
bool is_open(std::string_view id);

// Writes every byte to a pipe; a closed reader gives EPIPE, never SIGPIPE,
// and an agent that stops reading makes it fail after kWriteLimit.
inline constexpr std::chrono::seconds kWriteLimit{30};
Result<void> write_all(int fd, std::string_view bytes);

// Commands.
Result<Json> cli_chat_send(App app, const std::string& id, const std::string& text);
Result<Json> cli_chat_answer(App app, const std::string& id, const std::string& request_id, const Json& response);
Result<Json> cli_chat_close_input(const std::string& id);

}  // namespace quorvy::agent_code::cli_input
