#pragma once
// Who a browser tab or an agent browser belongs to, the per-thread caller, and
// the process-wide links from MCP sessions to owners with the blocked owners.
// Nothing here is stored on disk: it starts empty with SIGNED_OUT set.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "common/guarded.hpp"

namespace quorvy::browser::owner {

// The user at the keyboard, an agent chat or a scheduled agent run.
class Owner {
public:
    enum class Kind { User, Chat, Run };

    static Owner user() { return Owner(Kind::User, {}); }
    static Owner chat(std::string id) { return Owner(Kind::Chat, std::move(id)); }
    static Owner run(std::string id) { return Owner(Kind::Run, std::move(id)); }

    // Exactly "user", or "chat:"/"run:" with an id of 1 to 80 of [A-Za-z0-9._-].
    static std::optional<Owner> parse(std::string_view text);
    // "user", "chat:<id>" or "run:<id>".
    std::string key() const;

    Kind kind() const { return kind_; }
    const std::string& id() const { return id_; }
    bool is_user() const { return kind_ == Kind::User; }
    bool is_agent() const { return kind_ != Kind::User; }
    // A run owner made by sign-out in place of a session's owner.
    bool is_placeholder() const;

    bool operator==(const Owner&) const = default;

private:
    Owner(Kind kind, std::string id) : kind_(kind), id_(std::move(id)) {}
    Kind kind_;
    std::string id_;
};

struct OwnerHash {
    std::size_t operator()(const Owner& o) const {
        return std::hash<std::string>{}(o.id()) * 3 + static_cast<std::size_t>(o.kind());
    }
};

inline constexpr std::string_view kBadOwner = "bad owner";
inline constexpr std::string_view kPlaceholderPrefix = "signed-out.";

// A command's optional owner text: none is the user, a text that does not
// parse is "bad owner".
std::optional<Owner> owner_arg_parse(const std::optional<std::string>& text);

// ---- the current caller of this thread -----------------------------------------

namespace caller {
Owner read();
void set(Owner owner);
// Sets the owner and gives the previous one back, to restore after a call.
Owner replace(Owner owner);
}  // namespace caller

// ---- sessions, terminal panes and blocking ---------------------------------------

// Milliseconds since the Unix epoch on the wall clock, 0 before the epoch.
std::uint64_t now_ms();
using Clock = std::function<std::uint64_t()>;

// "term-" followed by 1 to 20 decimal digits.
bool is_pane_id(std::string_view session_id);

// The bookkeeping behind the free functions below; tests make their own with
// an injected clock. Each table has its own lock; none is held while another
// is taken.
class Sessions {
public:
    explicit Sessions(Clock clock = now_ms) : clock_(std::move(clock)) {}

    void remember_session(const std::string& session_id, Owner owner);
    void forget_session(const std::string& session_id);
    std::optional<Owner> session_owner(const std::optional<std::string>& session_id);
    std::vector<std::pair<std::string, Owner>> session_runs();

    void remember_terminal_pane(const std::string& session_id);
    void forget_terminal_pane(const std::string& session_id);
    void forget_all_terminal_panes();
    bool is_terminal_pane(const std::optional<std::string>& session_id);

    void block(const Owner& owner);
    bool is_blocked(const Owner& owner);
    void block_all_sessions();
    void prune_blocked(const std::function<bool(const Owner&)>& keep);
    // When the owner was first blocked; none when it is not in the blocked map.
    std::optional<std::uint64_t> blocked_since(const Owner& owner);

    // The browser owner of a delegated child: label "mcp:<session>" or "app".
    std::optional<Owner> for_child(std::string_view parent_label, const std::optional<std::string>& parent_chat_id,
                                   const std::optional<Owner>& requested);

    void set_signed_out(bool on) { signed_out_.store(on); }
    bool signed_out() const { return signed_out_.load(); }

private:
    Owner next_placeholder();

    Clock clock_;
    common::Guarded<std::unordered_map<std::string, Owner>> sessions_;
    common::Guarded<std::unordered_set<std::string>> panes_;
    common::Guarded<std::unordered_map<Owner, std::uint64_t, OwnerHash>> blocked_;
    std::atomic<bool> signed_out_{true};
    std::atomic<std::uint64_t> placeholders_{0};
};

// The process-wide bookkeeping.
Sessions& sessions();

inline void remember_session(const std::string& id, Owner owner) { sessions().remember_session(id, std::move(owner)); }
inline void forget_session(const std::string& id) { sessions().forget_session(id); }
inline std::optional<Owner> session_owner(const std::optional<std::string>& id) { return sessions().session_owner(id); }
inline bool is_terminal_pane(const std::optional<std::string>& id) { return sessions().is_terminal_pane(id); }
// The terminal records the panes whose agent programs it attached to the MCP
// server; revoking a pane's launch token and stopping the server forget them.
inline void remember_terminal_pane(std::string_view id) { sessions().remember_terminal_pane(std::string(id)); }
inline void forget_terminal_pane(std::string_view id) { sessions().forget_terminal_pane(std::string(id)); }
inline void forget_all_terminal_panes() { sessions().forget_all_terminal_panes(); }
inline bool is_blocked(const Owner& owner) { return sessions().is_blocked(owner); }
inline void block(const Owner& owner) { sessions().block(owner); }

// ---- session watchers ---------------------------------------------------------

// The shared process record of an agent command-line run, as far as the
// session watcher reads it. The runs' own record takes its place when agent
// runs are built; the watcher only asks whether it still runs.
struct RunRecord {
    enum class Status { Running, Exited, Stopped, Failed };
    Status status = Status::Running;
};
using SharedRun = std::shared_ptr<common::Guarded<RunRecord>>;

// Owns the session watchers: each looks at its run every interval and forgets
// the session once the run has ended. The destructor (or stop_all) stops and
// joins every watcher, so none outlives the application's run.
class SessionWatchers {
public:
    explicit SessionWatchers(Sessions& sessions = owner::sessions(),
                             std::chrono::milliseconds interval = std::chrono::seconds(2))
        : sessions_(sessions), interval_(interval) {}
    ~SessionWatchers() { stop_all(); }
    SessionWatchers(const SessionWatchers&) = delete;
    SessionWatchers& operator=(const SessionWatchers&) = delete;

    // Starts the watcher of one run's session (forget_browser_when_done).
    void watch(std::string session_id, SharedRun run);
    void stop_all();
    // Watchers whose run has not ended yet.
    std::size_t running();

private:
    void reap_locked();

    Sessions& sessions_;
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    struct Watcher {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Watcher> watchers_;
    bool stopped_ = false;
};

}  // namespace quorvy::browser::owner
