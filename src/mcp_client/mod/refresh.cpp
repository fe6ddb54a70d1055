// Keeping an HTTP session's sign-in fresh: the on-demand refresh shared by
// everyone who needs it at once, and the keeper that refreshes before expiry.
#include <thread>

#include "common/log.hpp"
#include "mcp_client/mcp_client.hpp"

namespace quorvy::mcp_client {
namespace {

// Renews access tokens so that callers who need one at the same moment share a single request. In
// Session::refresh_shared() the first caller asks for new tokens while the others wait on its
// shared future. Session::refresh() wraps that for use on demand, and keep_fresh() repeats it in a
// loop ahead of expiry. New tokens go to the connection and the session first, then to the vault
// or, failing that, to memory.
auto log() { return common::logger("quorvy::mcp_client"); }

constexpr std::uint64_t kAhead = 300;
constexpr std::uint64_t kFloor = 30;

std::mutex& sleeper_mutex() {
    static std::mutex m;
    return m;
}
std::function<bool(std::chrono::seconds)>& sleeper() {
    static std::function<bool(std::chrono::seconds)> s;
    return s;
}

// False when the keeper is to stop sleeping for good (tests).
bool sleep_for(std::chrono::seconds d) {
    std::function<bool(std::chrono::seconds)> s;
    {
        // Copied under the lock and called after its release, so a long sleep does not block
        // set_sleeper_for_tests().
        std::lock_guard lock(sleeper_mutex());
        s = sleeper();
    }
    if (s) return s(d);
    std::this_thread::sleep_for(d);
    return true;
}

void put_in_place(Session& session, http::HttpConn& conn, const oauth::Tokens& fresh) {
    conn.set_bearer(fresh.access_token);
    session.auth->replace(fresh);
    if (auto saved = session.auth->store->save(fresh); !saved) {
        log()->info("mcp: refreshed sign-in kept in memory until the Vault can store it ({})", saved.error());
        session.auth->store->hold(fresh);
    }
}

// Matches on the error text. These words mean that another try with the same refresh token is
// pointless, so keep_fresh() ends; other errors are retried.
bool refused(std::string_view error) {
    for (std::string_view word : {"invalid_grant", "invalid_client", "unauthorized_client", "signed out"})
        if (error.find(word) != std::string_view::npos) return true;
    return false;
}

}  // namespace

// Null for a stdio session. The pointer is borrowed from the transport, so it must not outlive the
// session.
http::HttpConn* Session::http() const {
    auto* conn = std::get_if<std::shared_ptr<http::HttpConn>>(&transport);
    return conn ? conn->get() : nullptr;
}

std::expected<void, std::string> Session::refresh_shared() {
    auto* conn = http();
    if (!conn || !auth) return std::unexpected(std::string(oauth::kNoRefreshToken));
    std::shared_ptr<std::shared_future<std::expected<void, std::string>>> running;
    std::shared_ptr<std::promise<std::expected<void, std::string>>> mine;
    {
        std::lock_guard lock(auth->refresh_mutex);
        if (auth->refreshing) {
            running = auth->refreshing;
            ++auth->joined;
        } else {
            mine = std::make_shared<std::promise<std::expected<void, std::string>>>();
            auth->refreshing = std::make_shared<std::shared_future<std::expected<void, std::string>>>(
                mine->get_future().share());
        }
    }
    if (running) return running->get();
    std::expected<void, std::string> outcome;
    auto fresh = oauth::refresh(auth->copy(), *conn);
    if (fresh)
        put_in_place(*this, *conn, *fresh);
    else
        outcome = std::unexpected(fresh.error());
    {
        // The new tokens are already in place when the slot is emptied, so a caller who arrives
        // next and starts another refresh copies those and not the old ones. Waiting callers hold
        // their own reference to the future, which set_value() then completes.
        std::lock_guard lock(auth->refresh_mutex);
        auth->refreshing.reset();
    }
    mine->set_value(outcome);
    return outcome;
}

std::expected<void, std::string> Session::refresh() {
    auto done = refresh_shared();
    if (!done) return std::unexpected(std::string(kAuthRequired) + done.error());
    return {};
}

void set_sleeper_for_tests(std::function<bool(std::chrono::seconds)> sleep) {
    std::lock_guard lock(sleeper_mutex());
    sleeper() = std::move(sleep);
}

// The session is locked just for the length of each inner block. While the keeper sleeps it holds
// a weak reference, so it does not keep a dropped session alive.
void keep_fresh(std::weak_ptr<Session> weak) {
    while (true) {
        std::uint64_t wait = 0;
        {
            auto session = weak.lock();
            if (!session || !session->auth) return;
            const std::uint64_t expires = session->auth->copy().expires_at;
            if (expires == 0) return;
            const std::uint64_t now = oauth::now_seconds();
            const std::uint64_t remaining = expires > now ? expires - now : 0;
            wait = remaining > kAhead ? remaining - kAhead : 0;
            // With 3600 seconds left the wait is 3300; with 320 left it would be 20 and is raised
            // to 30, which stops a short-lived token from causing a busy loop.
            if (wait < kFloor + 1) wait = kFloor;
        }
        if (!sleep_for(std::chrono::seconds(wait))) return;
        std::string failure;
        {
            auto session = weak.lock();
            if (!session) return;
            if (!session->http() || !session->auth) continue;
            auto done = session->refresh_shared();
            // Back to the top, where the wait is worked out from the new expiry.
            if (done) continue;
            failure = std::string(kAuthRequired) + done.error();
            if (refused(failure)) {
                log()->info("mcp: {} refused its refresh token; it needs a new sign-in", session->name);
                return;
            }
        }
        if (!sleep_for(kRefreshBackOff)) return;
    }
}

}  // namespace quorvy::mcp_client
