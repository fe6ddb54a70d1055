/*
 * Keeps the set of launch-token hashes and covers a token's life from minting to revocation. A
 * minted token leaves as plain text while its SHA-256 hash is stored with the session; a later
 * lookup by hash tells whether it is accepted and whose it is. The set has its own lock, separate
 * from the state lock under which running_set fetches it. If that lock cannot be taken, lookups
 * find nothing and inserts are refused.
 */
#include "mcp/launch_tokens.hpp"

#include <thread>

#include "browser/owner.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "mcp/mcp.hpp"
#include "mcp/transport.hpp"
#include "terminal/mcp_endpoint.hpp"

namespace quorvy::mcp::launch_tokens {

namespace {

auto log() { return common::logger("quorvy::mcp"); }

// Every entry is compared whole, so the time taken does not tell where a match was.
template <class F>
void visit_matches(std::map<std::string, std::string>& entries, std::string_view hash, F&& on_match) {
    for (const auto& [key, session] : entries) {
        // Only the length can end a comparison early; stored hashes come from one function, so
        // their length gives nothing away about their content.
        if (key.size() != hash.size()) continue;
        unsigned char diff = 0;
        // Differences are gathered with OR instead of leaving the loop. 'a' ^ 'b' is 3, and once a
        // bit is set no later equal pair clears it, so diff is 0 only if all characters agree.
        for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(key[i] ^ hash[i]);
        if (diff == 0) on_match(session);
    }
}

// With a port pointer the server must be running and have a port; without one the set is returned
// regardless, so revocation does not depend on the running flag.
std::shared_ptr<LaunchTokens> running_set(framework::AppHandle& app, std::uint16_t* port) {
    auto state = state_of(app);
    if (!state) return nullptr;
    auto locked = lock(*state);
    if (!locked) return nullptr;
    if (port) {
        if (!(*locked)->running || !(*locked)->port) return nullptr;
        *port = *(*locked)->port;
    }
    return (*locked)->launch_tokens;
}

}  // namespace

bool LaunchTokens::accepts(std::string_view hash) {
    auto entries = entries_.lock("launch tokens");
    if (!entries) return false;
    bool found = false;
    // The callback only sets a flag, since returning from it could not and should not cut the walk
    // short.
    visit_matches(**entries, hash, [&](const std::string&) { found = true; });
    return found;
}

// Map keys are unique, so at most one entry matches. The session is copied out because the entry
// may be revoked as soon as the lock is released.
std::optional<std::string> LaunchTokens::session_of(std::string_view hash) {
    auto entries = entries_.lock("launch tokens");
    if (!entries) return std::nullopt;
    std::optional<std::string> session;
    visit_matches(**entries, hash, [&](const std::string& s) { session = s; });
    return session;
}

bool LaunchTokens::insert(std::string hash, std::string session) {
    auto entries = entries_.lock("launch tokens");
    // The limit is tested before storing, under the same lock, so two threads cannot both take the
    // last place. With 63 entries the insert succeeds and makes 64; the next is refused until a
    // revoke frees a place.
    if (!entries || (*entries)->size() >= MAX_TOKENS) return false;
    (**entries)[std::move(hash)] = std::move(session);
    return true;
}

// Looks at the values, not the keys, as a session may hold several tokens. An unknown session
// removes nothing.
void LaunchTokens::revoke(std::string_view session) {
    auto entries = entries_.lock("launch tokens");
    if (!entries) return;
    std::erase_if(**entries, [&](const auto& entry) { return entry.second == session; });
}

// A lock that cannot be taken also reads as 0, so 0 does not prove that the set is empty.
std::size_t LaunchTokens::size() {
    auto entries = entries_.lock("launch tokens");
    return entries ? (*entries)->size() : 0;
}

std::optional<Minted> mint_for_session(framework::AppHandle& app, std::string_view session_id) {
    std::uint16_t port = 0;
    auto set = running_set(app, &port);  // the state lock is released here
    if (!set) return std::nullopt;
    auto bytes = common::random_bytes(32);
    if (!bytes) return std::nullopt;
    std::string token = common::to_hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // The raw bytes are as secret as the hex text made from them, so they are cleared once
    // converted.
    common::wipe(bytes->data(), bytes->size());
    const bool kept = set->insert(transport::hex_of_sha256(token), std::string(session_id));
    // Built before the next line clears token; swapping the two would hand out a wiped value.
    Minted minted{port, common::SecretBytes(std::string_view(token))};
    common::wipe(token.data(), token.size());
    if (!kept) return std::nullopt;
    return minted;
}

void revoke_for_session(framework::AppHandle& app, std::string_view session_id) {
    browser::owner::forget_terminal_pane(session_id);
    if (auto set = running_set(app, nullptr)) set->revoke(session_id);
}

// Returns at once. The probe is called on the new thread, so whatever it captures must stay valid
// there and bear use from another thread.
void revoke_when_done(framework::AppHandle& app, std::string session_id, RunProbe still_running,
                      std::chrono::milliseconds period) {
    framework::AppHandle* handle = &app;
    try {
        std::thread([handle, session_id = std::move(session_id), still_running = std::move(still_running), period] {
            for (;;) {
                std::this_thread::sleep_for(period);
                auto running = still_running();
                // An unreadable run counts as ended: withdrawing a token early is preferred to
                // leaving it valid with nobody watching.
                if (!running || !*running) break;
            }
            revoke_for_session(*handle, session_id);
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread throws system_error when no thread can be started. The caller sees no
        // exception, only the log entry, and goes on without a watcher.
        log()->error("mcp: launch-token watcher did not start: {}", e.what());
    }
}

void offer_to_terminals(framework::AppHandle& app) {
    framework::AppHandle* handle = &app;
    terminal::mcp_endpoint::McpLaunchTokens seam;
    seam.mint = [handle](std::string_view session) -> std::optional<terminal::mcp_endpoint::LaunchToken> {
        auto minted = mint_for_session(*handle, session);
        // Any reason for not minting reaches the terminal as the same empty answer.
        if (!minted) return std::nullopt;
        return terminal::mcp_endpoint::LaunchToken{minted->port, std::move(minted->token)};
    };
    // The terminal forgets its pane itself before it revokes.
    seam.revoke = [handle](std::string_view session) {
        if (auto set = running_set(*handle, nullptr)) set->revoke(session);
    };
    app.manage(std::move(seam));
}

}  // namespace quorvy::mcp::launch_tokens
