#include "mcp_terminal/terminal_approval.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/log.hpp"
#include "common/uuid.hpp"
#include "mcp/server/redact.hpp"

namespace quorvy::mcp::terminal_approval {
namespace {

auto log() { return common::logger("quorvy::mcp_terminal"); }

std::int64_t system_epoch_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return std::max<std::int64_t>(ms, 0);
}

bool live(const SessionGrant& g, Instant now) { return now - g.granted_at < GRANT_LIFETIME && g.uses < GRANT_USES; }

// Sweepers and run threads of every book, joined at the program's exit.
struct Threads {
    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex lock;
    std::list<Worker> workers;

    template <class F>
    void start(F body) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard guard(lock);
        workers.remove_if([](Worker& w) { return w.done->load(); });
        workers.push_back({done, std::jthread([done, body = std::move(body)](std::stop_token stop) mutable {
                               body(stop);
                               done->store(true);
                           })});
    }
};
Threads& threads() {
    static Threads t;
    return t;
}

}  // namespace

std::string_view word(Decision decision) {
    switch (decision) {
    case Decision::approved: return "approved";
    case Decision::auto_approved: return "auto_approved";
    case Decision::refused: return "refused";
    case Decision::refused_timeout: return "refused_timeout";
    case Decision::cancelled: return "cancelled";
    case Decision::not_allowed: return "not_allowed";
    case Decision::vault_locked: return "vault_locked";
    case Decision::vault_update_required: return "vault_update_required";
    }
    return "";
}

Approvals::Approvals(std::shared_ptr<ApprovalUi> ui, std::shared_ptr<AuditSink> audit,
                     std::shared_ptr<CommandRunner> runner, std::uint16_t server_port, WallClock wall)
    : ui_(std::move(ui)), audit_(std::move(audit)), runner_(std::move(runner)), server_port_(server_port),
      wall_(wall ? std::move(wall) : WallClock(system_epoch_ms)) {}

std::shared_ptr<Approvals> Approvals::create(std::shared_ptr<ApprovalUi> ui, std::shared_ptr<AuditSink> audit,
                                             std::shared_ptr<CommandRunner> runner, std::uint16_t server_port,
                                             WallClock wall) {
    return std::make_shared<Approvals>(std::move(ui), std::move(audit), std::move(runner), server_port,
                                       std::move(wall));
}

void Approvals::start_sweeper() {
    try {
        threads().start([book = shared_from_this()](std::stop_token stop) {
            while (!book->stopped.load() && !stop.stop_requested()) {
                std::this_thread::sleep_for(SWEEP_EVERY);
                if (book->stopped.load()) break;
                book->sweep(Clock::now());
            }
        });
    } catch (const std::system_error& e) {
        log()->error("[mcp] terminal approval sweeper did not start: {}", e.what());
    }
}

std::expected<ApprovalPrompt, ProposeError> Approvals::propose(const std::string& conn_id, const Target& target,
                                                               const std::string& command,
                                                               std::uint64_t timeout_secs, Instant now, bool visible,
                                                               std::optional<PendingFile> file) {
    if (stopped.load()) return std::unexpected(ProposeError::Stopped);
    auto id = common::uuid_v4();
    if (!id) return std::unexpected(ProposeError::Stopped);
    ApprovalPrompt prompt;
    Entry made;
    bool auto_approved = false;
    {
        auto list = entries.lock("terminal approvals");
        if (!list) return std::unexpected(ProposeError::Stopped);
        auto& all = **list;
        if (std::any_of(all.begin(), all.end(),
                        [](const Entry& e) { return e.state.kind == State::Kind::AwaitingApproval; }))
            return std::unexpected(ProposeError::Busy);
        if (!file) {
            const bool running_here = std::any_of(all.begin(), all.end(), [&](const Entry& e) {
                return e.conn_id == conn_id && e.state.kind == State::Kind::Running;
            });
            if (running_here && grant_check(conn_id, now, false)) return std::unexpected(ProposeError::Busy);
            auto_approved = grant_check(conn_id, now, true);
        }
        Entry e;
        e.id = *id;
        e.conn_id = conn_id;
        e.conn_name = target.conn_name;
        e.host = target.host;
        e.username = target.username;
        e.port = target.port;
        e.command = command;
        e.run_timeout = std::chrono::seconds(timeout_secs);
        e.expires_at = now + EXPIRY;
        if (auto_approved) {
            e.state.kind = State::Kind::Running;
            e.started_at = Clock::now();
            e.visible = true;
        } else {
            e.state.kind = State::Kind::AwaitingApproval;
            e.visible = visible;
        }
        prompt = ApprovalPrompt{e.id, conn_id, e.conn_name, e.host, e.username, e.port, command,
                                wall_() + 120000, visible, std::nullopt};
        if (file) prompt.file = file->preview;
        e.file = std::move(file);
        all.push_back(e);
        made = snapshot(all.back());
    }
    if (auto_approved) {
        audit_line(made, Decision::auto_approved);
        ui_->auto_approved(prompt);
        spawn_run(made.id, made.conn_id, made.command, made.run_timeout, true, std::nullopt);
    } else {
        ui_->prompt(prompt);
    }
    return prompt;
}

bool Approvals::grant_check(std::string_view conn_id, Instant now, bool consume) {
    auto list = grants_.lock("terminal grants");
    if (!list) return false;
    auto it = std::find_if((*list)->begin(), (*list)->end(), [&](const SessionGrant& g) { return g.conn_id == conn_id; });
    if (it == (*list)->end()) return false;
    if (!live(*it, now)) {
        (*list)->erase(it);
        return false;
    }
    if (consume) ++it->uses;
    return true;
}

void Approvals::grant(const std::string& conn_id, const std::string& conn_name, Instant now) {
    auto list = grants_.lock("terminal grants");
    if (!list) return;
    auto& all = **list;
    std::erase_if(all, [&](const SessionGrant& g) { return g.conn_id == conn_id || !live(g, now); });
    all.push_back({conn_id, conn_name, now, 0});
    while (all.size() > MAX_GRANTS) {
        auto oldest = std::min_element(all.begin(), all.end(), [](const SessionGrant& a, const SessionGrant& b) {
            return a.granted_at < b.granted_at;
        });
        all.erase(oldest);
    }
}

Json Approvals::session_grant_statuses(Instant now) {
    Json out = Json::array();
    auto list = grants_.lock("terminal grants");
    if (!list) return out;
    std::vector<SessionGrant> shown;
    for (const auto& g : **list)
        if (live(g, now)) shown.push_back(g);
    std::stable_sort(shown.begin(), shown.end(),
                     [](const SessionGrant& a, const SessionGrant& b) { return a.granted_at < b.granted_at; });
    for (const auto& g : shown) {
        Json j = Json::object();
        j["connId"] = g.conn_id;
        j["connName"] = g.conn_name;
        j["used"] = g.uses;
        j["remaining"] = GRANT_USES - g.uses;
        j["expiresInSeconds"] = std::chrono::duration_cast<std::chrono::seconds>(GRANT_LIFETIME - (now - g.granted_at)).count();
        out.push_back(std::move(j));
    }
    return out;
}

void Approvals::revoke_session_grant() {
    if (auto list = grants_.lock("terminal grants")) (*list)->clear();
}

void Approvals::revoke_session_grant_for(std::string_view conn_id) {
    if (auto list = grants_.lock("terminal grants"))
        std::erase_if(**list, [&](const SessionGrant& g) { return g.conn_id == conn_id; });
}

bool Approvals::respond(std::string_view approval_id, bool approve, bool visible, bool grant_session) {
    Entry answered;
    {
        auto list = entries.lock("terminal approvals");
        if (!list) return false;
        auto it = std::find_if((*list)->begin(), (*list)->end(), [&](const Entry& e) {
            return e.id == approval_id && e.state.kind == State::Kind::AwaitingApproval;
        });
        if (it == (*list)->end()) return false;
        if (approve) {
            it->state.kind = State::Kind::Running;
            it->started_at = Clock::now();
            it->visible = visible;
        } else {
            it->state = State::refused("refused");
            it->finished_at = Clock::now();
        }
        answered = snapshot(*it);
    }
    if (approve) {
        audit_line(answered, Decision::approved);
        if (grant_session) grant(answered.conn_id, answered.conn_name, Clock::now());
        spawn_run(answered.id, answered.conn_id, answered.command, answered.run_timeout, answered.visible,
                  answered.file);
    } else {
        audit_line(answered, Decision::refused);
        ui_->cancelled(answered.id);
    }
    return true;
}

void Approvals::spawn_run(const std::string& id, const std::string& conn_id, const std::string& command,
                          std::chrono::seconds timeout, bool visible, std::optional<PendingFile> file) {
    auto body = [book = shared_from_this(), id, conn_id, command, timeout, visible,
                 file = std::move(file)](std::stop_token) {
        const auto began = Clock::now();
        auto result = file ? book->runner_->put_file(conn_id, file->path, file->content, file->mode)
                           : book->runner_->run(conn_id, command, timeout, visible);
        book->complete(id, std::move(result),
                       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began));
    };
    try {
        threads().start(std::move(body));
    } catch (const std::system_error& e) {
        // No thread, no run: the proposal fails as a run would that could not be carried out.
        complete(id, std::unexpected(std::string("run thread did not start: ") + e.what()),
                 std::chrono::milliseconds(0));
    }
}

void Approvals::complete(const std::string& approval_id, std::expected<ExecOutput, std::string> result,
                         std::chrono::milliseconds elapsed) {
    {
        auto list = entries.lock("terminal approvals");
        if (!list) return;
        auto it = std::find_if((*list)->begin(), (*list)->end(), [&](const Entry& e) {
            return e.id == approval_id && e.state.kind == State::Kind::Running;
        });
        if (it == (*list)->end()) return;
        if (!result) {
            log()->warn("[mcp] terminal command failed: {}", result.error());
            it->state = {State::Kind::Failed, "execution_failed", {}};
        } else {
            it->state = {State::Kind::Completed, "", *result};
        }
        it->finished_at = Clock::now();
    }
    AuditRecord r = base_record("outcome");
    r.approval_id = approval_id;
    r.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
    if (result) {
        r.outcome = "completed";
        r.exit_code = result->exit_code;
        r.stdout_bytes = result->stdout_text.size();
        r.stderr_bytes = result->stderr_text.size();
    } else {
        r.outcome = "failed";
    }
    audit_->write(r);
}

void Approvals::sweep(Instant now) {
    std::vector<Entry> timed_out;
    {
        auto list = entries.lock("terminal approvals");
        if (!list) return;
        for (auto& e : **list)
            if (e.state.kind == State::Kind::AwaitingApproval && now >= e.expires_at) {
                e.state = State::refused("timeout");
                e.finished_at = now;
                timed_out.push_back(snapshot(e));
            }
        std::erase_if(**list, [&](const Entry& e) { return e.finished_at && now - *e.finished_at >= RETENTION; });
    }
    for (const auto& e : timed_out) {
        audit_line(e, Decision::refused_timeout);
        ui_->cancelled(e.id);
    }
}

void Approvals::shut_down() {
    stopped.store(true);
    revoke_session_grant();
    std::vector<Entry> cancelled;
    if (auto list = entries.lock("terminal approvals")) {
        for (auto& e : **list)
            if (e.state.kind == State::Kind::AwaitingApproval) {
                e.state = State::refused("cancelled");
                cancelled.push_back(snapshot(e));
            }
        (*list)->clear();
    }
    for (const auto& e : cancelled) {
        audit_line(e, Decision::cancelled);
        ui_->cancelled(e.id);
    }
}

AuditRecord Approvals::base_record(std::string kind) const {
    AuditRecord r;
    r.kind = std::move(kind);
    r.at = wall_();
    r.server_port = server_port_;
    return r;
}

void Approvals::audit_line(const Entry& entry, Decision decision) {
    AuditRecord r = base_record("decision");
    r.approval_id = entry.id;
    r.conn_id = entry.conn_id;
    r.conn_name = entry.conn_name;
    r.host = entry.host;
    r.username = entry.username;
    r.port = entry.port;
    // A password or token typed into a command never lands in the file.
    r.command = redact::scrub(entry.command);
    r.decision = std::string(word(decision));
    if (decision == Decision::approved || decision == Decision::auto_approved)
        r.run_mode = entry.file ? "sftp" : entry.visible ? "visible_tab" : "background";
    audit_->write(r);
}

void Approvals::audit_prerefusal(const std::string& conn_id, const std::string& conn_name, const std::string& command,
                                 Decision decision) {
    AuditRecord r = base_record("decision");
    r.conn_id = conn_id;
    r.conn_name = conn_name;
    r.command = redact::scrub(command);
    r.decision = std::string(word(decision));
    audit_->write(r);
}

void join_threads() {
    std::list<Threads::Worker> workers;
    {
        std::lock_guard guard(threads().lock);
        workers.swap(threads().workers);
    }
    for (auto& w : workers) w.thread.request_stop();
    workers.clear();  // joins
}

}  // namespace quorvy::mcp::terminal_approval
