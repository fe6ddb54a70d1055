#pragma once
// Agent requests for a picture of the desktop: who asks, which agent runs the
// user is watching, the screenshot grants of chats, consent requests waiting
// for the user, the chat modes the front end reports and whether the vault
// view is open. On Linux no picture is taken: every request that passes the
// argument checks is refused, so no consent request or chat grant is made here.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/json.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::screen_capture {

using Json = common::json::Json;

inline constexpr std::string_view kRevokedEvent = "screen-capture-revoked";
inline constexpr std::string_view kInvalidArguments = "invalid_arguments";
inline constexpr std::string_view kBadTarget = "`target` is screen, monitor or window.";
inline constexpr std::string_view kWindowRequired =
    "`window` (part of the window's title or program name) is required for target window.";
inline constexpr std::string_view kScreenNotAllowed = "screen_not_allowed";
inline constexpr std::string_view kScreenNotAllowedText =
    "The user turned off screenshots for agents in Quorvy (Settings > MCP server > Screenshots of your screen). "
    "Tell the user; do not take a screenshot any other way (no shell commands or other tools).";
inline constexpr std::string_view kNotSupported = "not_supported";
inline constexpr std::string_view kNotSupportedText = "Screenshots of the desktop work on Windows for now.";
inline constexpr std::string_view kNotReadyText = "not_ready: try again in a moment";

// Who asks for a screenshot.
struct Caller {
    std::string label;
    // "in-app:<chat id or ->", "mcp:<session id>" or "mcp-main".
    std::string key;
    std::optional<std::string> chat_id;
    std::optional<std::string> mode;
    bool child = false;
    bool attended = false;
};

// A tool error: a snake_case code and a sentence. An empty code is the tool
// layer's message-less not-ready error.
struct ToolError {
    std::string code;
    std::string message;
};
using ToolResult = std::expected<Json, ToolError>;

enum class Target { Screen, Monitor, Window };
struct Request {
    Target target = Target::Screen;
    unsigned monitor = 1;  // 1 to 16, Monitor only
    std::string window;    // at most 200 characters, Window only
    bool attach = false;
};

// The tool's arguments as run reads them.
std::expected<Request, ToolError> parse_request(const Json& args);

// The screenshot tool.
ToolResult run(framework::AppHandle& app, const Json& args, const Caller& caller);

namespace imp {
// The platform capture step; on Linux it refuses every request.
ToolResult run(framework::AppHandle& app, const Request& request, const Caller& caller);
}  // namespace imp

// The trimmed label when not blank, else "External MCP client (claims: <name>)".
std::string client_label(const std::optional<std::string>& label, const std::optional<std::string>& claimed);

// ---- the user's answers and the grants --------------------------------------------

enum class AnswerKind : std::uint8_t { Refuse = 0, AllowOnce = 1, AllowChat = 2, Pick = 3, Always = 4, Never = 5 };
struct Answer {
    AnswerKind kind = AnswerKind::Refuse;
    std::uint64_t number = 0;  // Pick only
};
Answer answer_of(bool allow, bool allow_chat, bool always, bool never, std::optional<std::uint64_t> pick);

// A zero-capacity hand-over of one answer: send completes only when a waiting
// request takes it, and fails at once when none waits.
class Channel {
public:
    bool send(Answer answer);
    // Waits for an answer; none when the wait times out.
    std::optional<Answer> receive(std::chrono::milliseconds limit);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool waiting_ = false;
    std::optional<Answer> slot_;
    bool taken_ = false;
};

struct ChatGrant {
    std::optional<std::string> mode;  // the chat mode in force when granted
};

class Gate {
public:
    // Request id to its reply channel; an entry may hold none.
    common::Guarded<std::map<std::string, std::shared_ptr<Channel>>> pending;
    // Chat id to its screenshot grant.
    common::Guarded<std::map<std::string, ChatGrant>> chats;

    // Hands the answer to the request waiting under id; true when it took it.
    bool respond(const std::string& id, std::uint8_t kind, std::uint64_t number);
};
namespace gate {
Gate& G();
}

// ---- the runs the user watches ----------------------------------------------------

// A new run of an in-app chat: records an attended run and withdraws a grant
// the chat holds under another mode (or none).
void on_turn(framework::AppHandle& app, const std::string& run_key, const std::optional<std::string>& chat_id,
             const std::string& mode, bool attended);
void forget_turn(const std::string& run_key);
bool attended_turn(const std::optional<std::string>& run_key);
namespace attended_turns {
common::Guarded<std::set<std::string>>& T();
}

// Removes the chat's grant (true when there was one) and always announces it.
bool revoke_chat(framework::AppHandle& app, const std::string& chat_id);

// ---- what the front end reports ------------------------------------------------------

using LiveModes = std::map<std::string, std::string>;
inline constexpr std::size_t kMaxLiveModes = 2000;
// Keeps entries whose key and value are 1 to 120 of [A-Za-z0-9._-], at most 2000.
LiveModes clean_modes(const LiveModes& modes);
void set_live_modes(LiveModes modes);
LiveModes live_modes();
namespace live_modes_table {
common::Guarded<LiveModes>& M();
}

// 0 before the first report, 1 closed, 2 open.
std::uint8_t vault_state();

// ---- commands ---------------------------------------------------------------------

using App = framework::AppHandle*;
template <class T>
using Result = std::expected<T, std::string>;

Result<Json> screen_capture(App app, const std::optional<Json>& args, const std::optional<std::string>& chat_id,
                            const std::optional<std::string>& mode, std::optional<bool> attended,
                            std::optional<bool> child);
Result<Json> screen_capture_respond(const std::string& id, bool allow, std::optional<bool> allow_chat,
                                    std::optional<bool> always, std::optional<bool> never,
                                    std::optional<std::uint64_t> pick);
Result<Json> screen_capture_vault_open(bool open);
Result<Json> screen_capture_chat_modes(const std::map<std::string, std::string>& modes);
Result<Json> screen_capture_revoke(App app, const std::string& chat_id);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::screen_capture
