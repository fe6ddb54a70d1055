// The approval gate. Each table has its own lock and no operation holds two;
// an asking thread holds none while its question is shown and waits.
#include "browser/agent_gate.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "browser/agent_tabs.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "framework/app_handle.hpp"

namespace quorvy::browser::agent {

namespace {

auto log() { return common::logger("quorvy::browser"); }

// Set by CallerScope for the length of an in-app call and read by ask_user, which then asks no
// question. Work that a tool moves to another thread does not carry the mark.
thread_local bool t_in_app_agent = false;

// Owner key k and host example.org give "k|example.org". The owner must stand first, because stop
// removes an owner's approvals by prefix.
std::string approval_key(const std::string& owner_key, const std::string& host) { return owner_key + "|" + host; }

bool has_text(const std::string& host) {
    // The parameter is an unsigned char because std::isspace is undefined for negative values,
    // which bytes of non-ASCII text can be as plain char.
    return std::ranges::any_of(host, [](unsigned char c) { return !std::isspace(c); });
}

// Owner key to the end of its auto-allow window, in milliseconds on the clock of owner::now_ms.
// The table is never destroyed, so a thread still running at exit can use it.
common::Guarded<std::unordered_map<std::string, std::uint64_t>>& AUTO() {
    static auto* table = new common::Guarded<std::unordered_map<std::string, std::uint64_t>>();
    return *table;
}

std::mutex g_tools_mutex;
Tools g_tools;

// Returns a copy, so a tool runs without the lock and keeps its function even if set_tools
// replaces the set meanwhile.
Tools tools() {
    std::lock_guard lock(g_tools_mutex);
    return g_tools;
}

ToolResult not_ready() { return std::unexpected(ToolError{std::string(kNotReady), std::string(kNotAvailable)}); }

void emit(framework::AppHandle& app, std::string_view event, const Json& payload) {
    app.emit(std::string(event), payload);
}

struct Question {
    std::string host, action, detail, owner_key;
    bool remote = false;
    std::optional<FileNamed> file;
};

// Steps shared by both asks once the owner is known not to be paused.
AskOutcome ask_and_close(framework::AppHandle& app, const Question& q, bool remember, std::chrono::milliseconds wait) {
    // Stays empty when ask_raw could not make an id and so never showed the question. The closing
    // event is sent only for a question that was announced.
    std::optional<std::string> shown;
    const auto outcome = GATE().ask_raw(q.owner_key, q.host, remember, wait, [&](const std::string& id) {
        shown = id;
        Json ask = Json::object();
        ask["id"] = id;
        ask["host"] = q.host;
        ask["action"] = q.action;
        ask["detail"] = q.detail;
        ask["owner"] = q.owner_key;
        ask["remote"] = q.remote;
        // The two file members are absent, not null, when the question names no file.
        if (q.file) {
            ask["filePath"] = q.file->path;
            ask["fileSize"] = q.file->size;
        }
        emit(app, kAskEvent, ask);
    });
    if (shown) {
        Json closed = Json::object();
        closed["id"] = *shown;
        closed["reason"] = outcome_text(outcome);
        emit(app, kAskClosedEvent, closed);
    }
    return outcome;
}

// The common end of the allowed paths in both asks: it reports the activity, touches the owner's
// entry and returns Allowed, so callers can return its result directly.
AskOutcome announce(framework::AppHandle& app, const Question& q, const Owner& owner) {
    Json activity = Json::object();
    activity["host"] = q.host;
    activity["action"] = q.action;
    activity["detail"] = q.detail;
    activity["owner"] = q.owner_key;
    emit(app, kActivityEvent, activity);
    agent_tabs::touch(owner);
    return AskOutcome::Allowed;
}

// Sets the caller (and optionally the in-app mark) for one call and puts the
// previous values back however the call ends.
class CallerScope {
public:
    // replace installs the new owner and returns the old one. The old mark is read before the body
    // changes it, so nested scopes unwind in order. With in_app false the mark is left alone, and
    // a call nested in an in-app call keeps it.
    CallerScope(const Owner& owner, bool in_app)
        : previous_(owner::caller::replace(owner)), in_app_(in_app), was_in_app_(t_in_app_agent) {
        if (in_app_) t_in_app_agent = true;
    }
    ~CallerScope() {
        owner::caller::set(std::move(previous_));
        if (in_app_) t_in_app_agent = was_in_app_;
    }
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

private:
    Owner previous_;
    bool in_app_;
    bool was_in_app_;
};

}  // namespace

std::string_view outcome_text(AskOutcome outcome) {
    switch (outcome) {
        case AskOutcome::Refused: return "refused";
        case AskOutcome::Timeout: return "timeout";
        case AskOutcome::Stopped: return "stopped";
        case AskOutcome::Allowed: return "allowed";
    }
    // Reached only by a value outside the enumeration, which is reported as a refusal.
    return "refused";
}

// ---- reply channel ----------------------------------------------------------------

bool Reply::send(bool allow) {
    std::lock_guard lock(mutex_);
    // Only the first answer counts, and only while someone can still receive it; after a timeout
    // the sender is told false.
    if (!listening_ || answer_ || closed_) return false;
    answer_ = allow;
    cv_.notify_all();
    return true;
}

void Reply::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

std::optional<bool> Reply::wait(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so an answer sent before the wait began is picked
    // up at once.
    cv_.wait_for(lock, wait, [&] { return answer_.has_value() || closed_; });
    // Still under the lock, so an answer either arrives in time and is returned below or makes
    // send report false; none is accepted and then lost.
    listening_ = false;
    return answer_;
}

// ---- the gate ----------------------------------------------------------------------

AgentGate& GATE() {
    static auto* gate = new AgentGate();
    return *gate;
}

bool AgentGate::is_approved(const std::string& owner_key, const std::string& host) {
    auto table = approvals_.lock();
    // An unusable table reads as not approved, so the user is asked.
    return table && (*table)->contains(approval_key(owner_key, host));
}

AskOutcome AgentGate::ask_raw(const std::string& owner_key, const std::string& host, bool remember,
                              std::chrono::milliseconds wait, const std::function<void(const std::string& id)>& show) {
    auto id = common::uuid_v4();
    // Without an id the question cannot be answered, so the action is refused at once and show is
    // not called.
    if (!id) {
        log()->warn("browser: no question id for an agent's action: {}", id.error());
        return AskOutcome::Refused;
    }
    auto reply = std::make_shared<Reply>();
    // Without a usable table the sender stays here: nobody can answer, the wait runs out.
    ReplySender sender(reply);
    // The entry must be in the table before show runs: an answer may come as soon as the id is
    // known, and respond would find nothing.
    if (auto table = waiting_.lock()) (*table)->insert_or_assign(*id, PendingAsk{owner_key, std::move(sender)});
    show(*id);
    const auto answer = reply->wait(wait);
    // Matters after a timeout, when the entry is still there; an answered question was already
    // taken out by respond or refuse_waiting.
    if (auto table = waiting_.lock()) (*table)->erase(*id);
    // A reply that was closed without an answer also ends here as Timeout.
    if (!answer) return AskOutcome::Timeout;
    // Questions cut by stop or by a pause arrive here too, since refuse_waiting sends false.
    // Stopped is reported only when the pause is found before asking.
    if (!*answer) return AskOutcome::Refused;
    if (remember)
        if (auto table = approvals_.lock()) (*table)->insert(approval_key(owner_key, host));
    return AskOutcome::Allowed;
}

bool AgentGate::respond(const std::string& id, bool allow) {
    std::optional<PendingAsk> pending;
    if (auto table = waiting_.lock()) {
        auto found = (*table)->find(id);
        if (found == (*table)->end()) return false;
        // The entry leaves the table under the lock and is answered after it, so a second response
        // to the same id finds nothing and gets false.
        pending.emplace(std::move(found->second));
        (*table)->erase(found);
    } else {
        return false;
    }
    return pending->reply.send(allow);
}

void AgentGate::refuse_waiting(const std::optional<std::string>& owner_key) {
    // The entries are collected first and answered once the table's lock is gone, so that lock and
    // a reply's mutex are not held together.
    std::vector<PendingAsk> cut;
    if (auto table = waiting_.lock()) {
        for (auto it = (*table)->begin(); it != (*table)->end();) {
            if (!owner_key || it->second.owner_key == *owner_key) {
                cut.push_back(std::move(it->second));
                it = (*table)->erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& pending : cut) pending.reply.send(false);
}

void AgentGate::stop(const std::optional<std::string>& owner_key) {
    // Approvals go before the waiting questions are refused, so an agent that asks again right
    // after its refusal does not find the old approval.
    if (auto table = approvals_.lock()) {
        if (!owner_key) {
            (*table)->clear();
        } else {
            // The separator is part of the prefix: "a1|" matches "a1|host" but not "a12|host".
            const auto prefix = *owner_key + "|";
            std::erase_if(**table, [&](const std::string& key) { return key.starts_with(prefix); });
        }
    }
    refuse_waiting(owner_key);
}

void AgentGate::set_paused(const std::string& owner_key, bool on) {
    // The pause is recorded before the waiting questions are refused, so a new attempt already
    // meets it and gets Stopped.
    if (auto table = paused_.lock()) {
        if (on)
            (*table)->insert(owner_key);
        else
            (*table)->erase(owner_key);
    }
    if (on) refuse_waiting(owner_key);
}

bool AgentGate::is_paused(const std::string& owner_key) {
    auto table = paused_.lock();
    return table && (*table)->contains(owner_key);
}

std::chrono::milliseconds AgentGate::wait_for(const Owner& owner) {
    std::lock_guard lock(waits_mutex_);
    // Reads the limits at the start of a question; a wait already running is not changed by
    // set_waits.
    return owner.kind() == Owner::Kind::Run ? waits_.run : waits_.chat;
}

void AgentGate::set_waits(Waits waits) {
    std::lock_guard lock(waits_mutex_);
    waits_ = waits;
}

// ---- auto-allow windows -------------------------------------------------------------

bool auto_allowed(const std::string& owner_key) {
    auto end = auto_until(owner_key);
    // The end itself is outside the window. An expired entry may stay in the table, where it
    // simply no longer allows anything.
    return end && owner::now_ms() < *end;
}

void set_auto(const std::string& owner_key, std::uint64_t seconds) {
    auto table = AUTO().lock_ignoring_poison();
    if (seconds == 0) {
        table->erase(owner_key);
        return;
    }
    // The cap comes before the multiplication, so a huge value cannot overflow. At now = 1000, 30
    // seconds end at 31000, if the cap is not lower; a new window replaces the old one and does
    // not extend it.
    table->insert_or_assign(owner_key, owner::now_ms() + std::min(seconds, kMaxAutoSeconds) * 1000);
}

void clear_auto() { AUTO().lock_ignoring_poison()->clear(); }

// Returns the stored end even when it has passed, so callers must compare it with the clock.
std::optional<std::uint64_t> auto_until(const std::string& owner_key) {
    auto table = AUTO().lock_ignoring_poison();
    auto found = table->find(owner_key);
    if (found == table->end()) return std::nullopt;
    return found->second;
}

// ---- asking -------------------------------------------------------------------------

AskOutcome ask_user(framework::AppHandle& app, const std::string& host, const std::string& action,
                    const std::string& detail) {
    // The owner comes from the caller set for the current call, so the tool has to run inside a
    // CallerScope for its agent to be the one asked about.
    const Owner owner = owner::caller::read();
    Question q{host, action, detail, owner.key(), false, std::nullopt};
    auto& gate = GATE();
    // The pause comes first and so wins over the in-app mark, an open window and an earlier
    // approval.
    if (gate.is_paused(q.owner_key)) return AskOutcome::Stopped;
    // This path stores no approval: once the window has ended, the same host leads to a question
    // again.
    if (t_in_app_agent || auto_allowed(q.owner_key)) return announce(app, q, owner);
    q.remote = has_text(host);
    AskOutcome outcome;
    // Catches a pause set since the first check, before an earlier approval can let the action
    // through.
    if (gate.is_paused(q.owner_key))
        outcome = AskOutcome::Stopped;
    else if (gate.is_approved(q.owner_key, host))
        outcome = AskOutcome::Allowed;
    else
        outcome = ask_and_close(app, q, true, gate.wait_for(owner));
    if (outcome != AskOutcome::Allowed) return outcome;
    return announce(app, q, owner);
}

AskOutcome ask_user_each_time_with(framework::AppHandle& app, const std::string& host, const std::string& action,
                                   const std::string& detail, const EachTimeOptions& options) {
    const Owner owner = owner::caller::read();
    Question q{host, action, detail, owner.key(), false, std::nullopt};
    auto& gate = GATE();
    if (gate.is_paused(q.owner_key)) return AskOutcome::Stopped;
    q.remote = options.remote_check && has_text(host);
    q.file = options.file;
    // Neither the in-app mark, an auto-allow window nor an earlier approval is looked at here, and
    // a yes is not stored, so each call puts its own question.
    const auto outcome = ask_and_close(app, q, false, gate.wait_for(owner));
    if (outcome != AskOutcome::Allowed) return outcome;
    return announce(app, q, owner);
}

bool may_open_popup(const Owner& owner, const std::string& host) {
    // A popup never raises a question. It needs an approval already given for its host or an open
    // window, and an empty host or the user's own browser gets false.
    if (host.empty() || owner.is_user()) return false;
    const auto key = owner.key();
    if (GATE().is_paused(key)) return false;
    return GATE().is_approved(key, host) || auto_allowed(key);
}

// ---- tool calls -----------------------------------------------------------------------

void set_tools(Tools installed) {
    std::lock_guard lock(g_tools_mutex);
    g_tools = std::move(installed);
}

bool in_app_agent() { return t_in_app_agent; }

ToolResult with_caller(const Owner& owner, framework::AppHandle& app, const std::string& tool, const Json& args) {
    CallerScope scope(owner, false);
    const auto installed = tools();
    // A screenshot has its own function, which is told whether the caller is the user; the read
    // comes after the scope is set, so it sees this call's owner.
    if (tool == "browser_screenshot")
        return installed.screenshot ? installed.screenshot(app, args, owner::caller::read().is_user()) : not_ready();
    return installed.call_as ? installed.call_as(app, tool, args, owner) : not_ready();
}

std::expected<Json, std::string> as_in_app_agent(framework::AppHandle& app, const std::string& tool,
                                                 const Json& args, const Owner& owner) {
    CallerScope scope(owner, true);
    const auto installed = tools();
    auto result = installed.call_as ? installed.call_as(app, tool, args, owner) : not_ready();
    if (result) return std::move(*result);
    // The error is flattened to "code: message". For the not-ready code the fixed text is used,
    // whatever message the tool gave with it.
    if (result.error().code == kNotReady)
        return std::unexpected(std::string(kNotReady) + ": " + std::string(kNotAvailable));
    return std::unexpected(result.error().code + ": " + result.error().message);
}

std::expected<Owner, std::string> owner_arg(const std::optional<std::string>& text) {
    if (auto parsed = owner::owner_arg_parse(text)) return *parsed;
    return std::unexpected(std::string(owner::kBadOwner));
}

}  // namespace quorvy::browser::agent
