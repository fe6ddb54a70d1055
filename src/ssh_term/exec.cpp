// One-shot remote commands on a per-connection cache of authenticated sessions.
#include <algorithm>

#include "framework/framework.hpp"
#include "ssh_term/exec_cache.hpp"
#include "ssh_term/ssh_term.hpp"
#include "ssh_term/terms.hpp"

namespace quorvy::ssh_term {
namespace {

using Clock = std::chrono::steady_clock;

Registry<ExecEntryPtr>& exec_sessions() {
    static Registry<ExecEntryPtr> r;
    return r;
}
Registry<Clock::time_point>& exec_last_used() {
    static Registry<Clock::time_point> r;
    return r;
}
Registry<std::string>& conn_hosts() {
    static Registry<std::string> r;
    return r;
}

std::chrono::milliseconds exec_timeout(std::optional<std::uint64_t> secs) {
    const std::uint64_t s = std::clamp<std::uint64_t>(secs.value_or(30), 1, 300);
    return std::chrono::seconds(s);
}

// Finished and Interrupted become a result (-1 for Interrupted), the others their message.
std::expected<SshExecOut, std::string> as_result(ssh_exec::ExecOutcome& outcome) {
    if (auto* f = std::get_if<ssh_exec::Finished>(&outcome)) return std::move(f->result);
    if (auto* i = std::get_if<ssh_exec::Interrupted>(&outcome)) {
        i->result.exit_code = -1;
        return std::move(i->result);
    }
    if (auto* n = std::get_if<ssh_exec::NotStarted>(&outcome)) return std::unexpected(n->message);
    return std::unexpected(std::get<ssh_exec::MaybeStarted>(outcome).message);
}

}  // namespace

std::expected<ExecEntryPtr, std::string> cache_exec_session(const std::string& conn_id, Connected connected) {
    auto entry = std::make_shared<ExecEntry>(std::move(connected.session), std::move(connected.target));
    const TrustStamp& stamp = connected.stamp;
    auto ok = ssh_known_hosts::cache_if_current(stamp, [&] {
        exec_sessions().put(conn_id, entry);
        conn_hosts().put(conn_id, stamp.host_id);
    });
    if (!ok) return std::unexpected(ok.error());
    return entry;
}

std::optional<ExecEntryPtr> cached_entry(const std::string& conn_id) {
    if (auto last = exec_last_used().get(conn_id); last && Clock::now() - *last >= kExecIdleLife) {
        exec_sessions().take(conn_id);
        exec_last_used().take(conn_id);
    }
    return exec_sessions().get(conn_id);
}

void touch_exec_session(const std::string& conn_id) { exec_last_used().put(conn_id, Clock::now()); }

void forget_exec_session(const std::string& conn_id) {
    exec_sessions().take(conn_id);
    exec_last_used().take(conn_id);
}

void emit_ai_exec(framework::AppHandle& app, std::string_view conn_id, std::string_view command,
                  const SshExecOut& result) {
    Json payload = Json::object();
    payload["connId"] = std::string(conn_id);
    payload["command"] = std::string(command);
    payload["stdout"] = result.out;
    payload["stderr"] = result.err;
    payload["exitCode"] = result.exit_code;
    app.emit("ssh-term-ai-exec", payload);
}

std::optional<std::expected<SshExecOut, std::string>> exec_on_cached_session(framework::AppHandle& app,
                                                                             const std::string& conn_id,
                                                                             std::string_view command,
                                                                             std::chrono::milliseconds timeout) {
    auto entry = cached_entry(conn_id);
    if (!entry) return std::nullopt;
    std::optional<ssh_exec::ExecOutcome> ran;
    {
        auto held = (*entry)->session.lock();
        if (!held) return std::expected<SshExecOut, std::string>(std::unexpected(std::string(kExecPoisoned)));
        ran = ssh_exec::run_exec(***held, command, timeout);
    }
    ssh_exec::ExecOutcome& outcome = *ran;
    if (ssh_exec::keeps_session(outcome)) touch_exec_session(conn_id);
    else
        exec_sessions().erase_where(
            [&](const std::string& k, const ExecEntryPtr& e) { return k == conn_id && e == *entry; });
    if (std::holds_alternative<ssh_exec::NotStarted>(outcome)) return std::nullopt;
    auto result = as_result(outcome);
    if (result) emit_ai_exec(app, conn_id, command, *result);
    return result;
}

std::expected<SshExecOut, std::string> exec_on_fresh_session(const std::string& conn_id, Connected connected,
                                                             std::string_view command,
                                                             std::chrono::milliseconds timeout) {
    ssh_exec::ExecOutcome outcome = ssh_exec::run_exec(*connected.session, command, timeout);
    if (ssh_exec::keeps_session(outcome)) {
        // A removal of the host's key during the run refuses the cache; the result still stands.
        if (cache_exec_session(conn_id, std::move(connected))) touch_exec_session(conn_id);
    }
    return as_result(outcome);
}

std::expected<SshExecOut, std::string> ssh_term_exec(framework::AppHandle* app, std::string conn_id,
                                                     std::string command, std::optional<std::uint64_t> timeout_secs) {
    const auto timeout = exec_timeout(timeout_secs);
    if (auto cached = exec_on_cached_session(*app, conn_id, command, timeout)) return std::move(*cached);
    auto creds = team_credentials_for_conn(*app, conn_id);
    if (!creds) return std::unexpected(creds.error());
    auto connected = connect_ssh(*app, conn_id, std::move(*creds), true);
    if (!connected) return std::unexpected(connected.error());
    if (auto current = ssh_known_hosts::cache_if_current(connected->stamp); !current)
        return std::unexpected(current.error());
    auto result = exec_on_fresh_session(conn_id, std::move(*connected), command, timeout);
    if (result) emit_ai_exec(*app, conn_id, command, *result);
    return result;
}

void ssh_exec_disconnect(std::string conn_id) { exec_sessions().take(conn_id); }

void drop_exec_sessions_for_host(const std::string& host_id) {
    for (const std::string& id : conn_hosts().keys_where([&](const std::string& h) { return h == host_id; })) {
        exec_sessions().take(id);
        exec_last_used().take(id);
    }
}

}  // namespace quorvy::ssh_term
