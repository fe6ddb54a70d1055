/*
 * Logs recent tool calls and authentication times, and throttles calls by counting them per
 * minute. The log stamps entries with wall-clock milliseconds and drops its oldest entry when
 * full. The limiter counts one call in several fixed sixty-second windows, then names the first
 * bucket over its limit and the seconds left. Neither part takes a lock, so callers that share one
 * across threads must serialise their calls.
 */
#include <algorithm>
#include <chrono>
#include <limits>

#include "mcp/server/activity.hpp"
#include "mcp/server/ratelimit.hpp"

namespace quorvy::mcp {

namespace activity {

namespace {
std::int64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : ms;
}
}  // namespace

common::json::Json ActivityEntry::to_json() const {
    common::json::Json out = common::json::Json::object();
    out["at"] = at;
    out["tool"] = tool;
    out["allowed"] = allowed;
    out["reason"] = reason ? common::json::Json(*reason) : common::json::Json(nullptr);
    return out;
}

void ActivityLog::note_auth(bool accepted) {
    (accepted ? last_agent_at : last_rejected_at) = now_ms();
}

void ActivityLog::record(std::string_view tool, bool allowed, std::optional<std::string_view> reason) {
    // Room is made before the push, so the log holds MAX_ENTRIES at most.
    if (entries.size() >= MAX_ENTRIES) entries.pop_front();
    entries.push_back(ActivityEntry{now_ms(), std::string(tool.substr(0, MAX_TOOL_NAME)), allowed,
                                    reason ? std::optional<std::string>(std::string(*reason)) : std::nullopt});
}

}  // namespace activity

namespace ratelimit {

namespace {

// Indexed by Bucket's numeric value, as windows is in check, so these orders must agree.
constexpr std::array<std::string_view, 5> BUCKETS = {"any", "read", "write", "destructive", "terminal_poll"};
constexpr std::uint32_t LIMIT_ANY = 240, LIMIT_READ = 240, LIMIT_WRITE = 60, LIMIT_DESTRUCTIVE = 10, LIMIT_POLL = 60;

std::int64_t whole_seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

void count(Window& w, Clock::time_point now) {
    // Fractions are cut off: a call 59.9 s after the start still joins the old window, one at 60 s
    // opens a new window with count 1.
    if (whole_seconds(w.started, now) >= 60) w = Window{now, 0};
    if (w.count < std::numeric_limits<std::uint32_t>::max()) ++w.count;
}

}  // namespace

std::string_view bucket_name(Bucket bucket) { return BUCKETS[static_cast<std::size_t>(bucket)]; }

void Limiter::reset() {
    const auto at = now ? now() : Clock::now();
    for (auto& w : windows) w = Window{at, 0};
}

// Counts first and judges after, so refused calls use up the windows too.
Verdict Limiter::check(registry::Surface surface, bool write, bool destructive) {
    const auto at = now ? now() : Clock::now();
    auto& any = windows[0];
    auto& per_access = windows[write ? 2 : 1];
    auto& heavy = windows[3];
    auto& poll = windows[4];
    const bool polling = surface == registry::Surface::Terminal && !write;
    if (polling) count(poll, at);
    count(any, at);
    count(per_access, at);
    if (destructive) count(heavy, at);

    std::optional<Bucket> over;
    // Narrow buckets come first: the 61st terminal read in a window answers TerminalPoll, though
    // reads stand at 61 of 240.
    if (polling && poll.count > LIMIT_POLL) over = Bucket::TerminalPoll;
    else if (destructive && heavy.count > LIMIT_DESTRUCTIVE) over = Bucket::Destructive;
    else if (write && per_access.count > LIMIT_WRITE) over = Bucket::Write;
    else if (!write && per_access.count > LIMIT_READ) over = Bucket::Read;
    else if (any.count > LIMIT_ANY) over = Bucket::Any;
    if (!over) return {};
    const std::int64_t elapsed = whole_seconds(windows[static_cast<std::size_t>(*over)].started, at);
    return {over, elapsed > 60 ? 0u : static_cast<std::uint64_t>(60 - elapsed)};
}

}  // namespace ratelimit

}  // namespace quorvy::mcp
