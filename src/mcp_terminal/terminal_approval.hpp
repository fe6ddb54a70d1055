#pragma once
// The approval book: every proposed command or file write waits here for the
// user or a session grant, runs on a thread of its own, and keeps its result
// for the agent's polls; decisions and outcomes go to the audit file.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "mcp_terminal/terminal_audit.hpp"
#include "mcp_terminal/terminal_conn.hpp"
#include "mcp_terminal/terminal_prompt.hpp"

namespace quorvy::mcp::terminal_approval {

using Json = common::json::Json;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using terminal_audit::AuditRecord;
using terminal_audit::AuditSink;
using terminal_conn::CommandRunner;
using terminal_conn::ExecOutput;
using terminal_conn::Target;
using terminal_prompt::ApprovalPrompt;
using terminal_prompt::ApprovalUi;
using terminal_prompt::FilePreview;

inline constexpr std::chrono::seconds EXPIRY{120};
inline constexpr std::chrono::seconds RETENTION{600};
inline constexpr std::chrono::seconds GRANT_LIFETIME{1800};
inline constexpr std::uint32_t GRANT_USES = 25;
inline constexpr std::size_t MAX_GRANTS = 5;
inline constexpr std::chrono::milliseconds SWEEP_EVERY{500};

struct PendingFile {
    std::string path;
    std::string content;
    FilePreview preview;
    std::optional<std::uint32_t> mode;
};

struct State {
    enum class Kind { AwaitingApproval, Running, Refused, Failed, Completed };
    Kind kind = Kind::AwaitingApproval;
    std::string reason;  // Refused, Failed
    ExecOutput output;   // Completed

    bool operator==(const State&) const = default;
    static State refused(std::string reason) { return {Kind::Refused, std::move(reason), {}}; }
};

struct Entry {
    std::string id;
    std::string conn_id;
    std::string conn_name;
    std::string host;
    std::string username;
    std::string command;
    std::optional<PendingFile> file;
    State state;
    std::chrono::seconds run_timeout{30};
    Instant expires_at;
    std::optional<Instant> started_at;
    std::optional<Instant> finished_at;
    std::uint32_t polls = 0;
    std::uint16_t port = 22;
    bool visible = true;
};

struct SessionGrant {
    std::string conn_id;
    std::string conn_name;
    Instant granted_at;
    std::uint32_t uses = 0;
};

enum class ProposeError { Busy, Stopped };

enum class Decision { approved, auto_approved, refused, refused_timeout, cancelled, not_allowed, vault_locked,
                      vault_update_required };
std::string_view word(Decision decision);

class Approvals : public std::enable_shared_from_this<Approvals> {
public:
    // Wall-clock epoch milliseconds; tests may set an earlier clock.
    using WallClock = std::function<std::int64_t()>;

    static std::shared_ptr<Approvals> create(std::shared_ptr<ApprovalUi> ui, std::shared_ptr<AuditSink> audit,
                                             std::shared_ptr<CommandRunner> runner, std::uint16_t server_port,
                                             WallClock wall = {});
    void start_sweeper();

    std::expected<ApprovalPrompt, ProposeError> propose(const std::string& conn_id, const Target& target,
                                                        const std::string& command, std::uint64_t timeout_secs,
                                                        Instant now, bool visible, std::optional<PendingFile> file);
    bool grant_check(std::string_view conn_id, Instant now, bool consume);
    Json session_grant_statuses(Instant now);
    void revoke_session_grant();
    void revoke_session_grant_for(std::string_view conn_id);
    bool respond(std::string_view approval_id, bool approve, bool visible, bool grant_session);
    void complete(const std::string& approval_id, std::expected<ExecOutput, std::string> result,
                  std::chrono::milliseconds elapsed);
    void sweep(Instant now);
    // The server's stop: no new proposals, no grants, waiting proposals cancelled, every entry dropped.
    void shut_down();

    void audit_line(const Entry& entry, Decision decision);
    void audit_prerefusal(const std::string& conn_id, const std::string& conn_name, const std::string& command,
                          Decision decision);

    std::atomic<bool> stopped{false};
    common::Guarded<std::vector<Entry>> entries;

    Approvals(std::shared_ptr<ApprovalUi> ui, std::shared_ptr<AuditSink> audit, std::shared_ptr<CommandRunner> runner,
              std::uint16_t server_port, WallClock wall);

private:
    void spawn_run(const std::string& id, const std::string& conn_id, const std::string& command,
                   std::chrono::seconds timeout, bool visible, std::optional<PendingFile> file);
    void grant(const std::string& conn_id, const std::string& conn_name, Instant now);
    AuditRecord base_record(std::string kind) const;

    std::shared_ptr<ApprovalUi> ui_;
    std::shared_ptr<AuditSink> audit_;
    std::shared_ptr<CommandRunner> runner_;
    std::uint16_t server_port_;
    WallClock wall_;
    common::Guarded<std::vector<SessionGrant>> grants_;
};

// A deep copy of an entry.
inline Entry snapshot(const Entry& entry) { return entry; }

// Waits for the sweepers and run threads of every book; the program's exit calls it.
void join_threads();

}  // namespace quorvy::mcp::terminal_approval
