/*
 * Keeps wake-up callbacks under numeric tokens in one lock-guarded table and, on a wake, copies
 * the matching ones out under the lock and calls them after it is released.
 */
#include "sync/records/notify.hpp"

#include <vector>

#include "framework/app_handle.hpp"

namespace quorvy::sync::engine {

std::uint64_t OutboxWakers::add(std::string scope_id, Waker waker) {
    auto guard = table_.lock_ignoring_poison();
    Table& t = *guard;
    // Tokens start at 1 and count up, so a removed token is not handed out again.
    const std::uint64_t token = t.next++;
    t.entries.emplace(token, Entry{std::move(scope_id), std::move(waker)});
    return token;
}

void OutboxWakers::remove(std::uint64_t token) {
    auto guard = table_.lock_ignoring_poison();
    (*guard).entries.erase(token);
}

void OutboxWakers::set_scope_waker(ScopeWaker waker) {
    auto guard = table_.lock_ignoring_poison();
    (*guard).scope_waker = std::move(waker);
}

void OutboxWakers::wake(std::string_view scope_id) {
    // Copies let a waker call add() or remove() itself, and stay callable if their entry is erased
    // meanwhile.
    std::vector<Waker> wakers;
    ScopeWaker every_scope;
    {
        auto guard = table_.lock("sync engine");
        if (!guard) return;
        every_scope = (**guard).scope_waker;
        for (const auto& [token, entry] : (**guard).entries)
            if (entry.scope_id == scope_id) wakers.push_back(entry.waker);
    }
    if (every_scope) every_scope(scope_id);
    for (auto& w : wakers)
        if (w) w();
}

void notify_outbox(framework::AppHandle& app, std::string_view scope_id) {
    if (auto* wakers = app.try_state<OutboxWakers>()) wakers->wake(scope_id);
}

}  // namespace quorvy::sync::engine
