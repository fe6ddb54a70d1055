/*
 * Gives a session a bearer token for the running server and takes it back when the session ends.
 * Minting looks up the server's token set and port under the state lock, stores only the token's
 * hash there and hands the plain text to the caller. Revoking goes through the same lookup, either
 * directly, from a watcher thread that polls a run, or from the callbacks the terminal module
 * receives.
 */
#include "mcp/host/token_mint.hpp"

#include <thread>

#include "browser/owner.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "mcp/mcp.hpp"
#include "mcp/server/transport.hpp"
#include "terminal/mcp_endpoint.hpp"

namespace quorvy::mcp::launch_tokens {

namespace {

auto log() { return common::logger("quorvy::mcp"); }

// A caller that passes port asks for a server that is serving, so a stopped one gives null.
// Passing null skips that test, which lets tokens be revoked whatever the running flag says. The
// returned pointer keeps the set alive after the state lock is gone.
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

std::optional<Minted> mint_for_session(framework::AppHandle& app, std::string_view session_id) {
    std::uint16_t port = 0;
    auto set = running_set(app, &port);  // the state lock is released here
    if (!set) return std::nullopt;
    auto bytes = common::random_bytes(32);
    if (!bytes) return std::nullopt;
    std::string token = common::to_hex(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    common::wipe(bytes->data(), bytes->size());
    // The hash is taken over the 64 hex characters, not the 32 raw bytes, because the text is what
    // gets handed out.
    const bool kept = set->insert(transport::hex_of_sha256(token), std::string(session_id));
    Minted minted{port, common::SecretBytes(std::string_view(token))};
    common::wipe(token.data(), token.size());
    // Checked only after the wipe, so the plain text is cleared from this string on refusal too.
    if (!kept) return std::nullopt;
    return minted;
}

void revoke_for_session(framework::AppHandle& app, std::string_view session_id) {
    browser::owner::forget_terminal_pane(session_id);
    if (auto set = running_set(app, nullptr)) set->revoke(session_id);
}

// The thread is detached and keeps only a pointer to app, so app must outlive it.
void revoke_when_done(framework::AppHandle& app, std::string session_id, RunProbe still_running,
                      std::chrono::milliseconds period) {
    framework::AppHandle* handle = &app;
    try {
        std::thread([handle, session_id = std::move(session_id), still_running = std::move(still_running), period] {
            for (;;) {
                // Sleeping comes first, so the probe is not asked at once. With a 2 s period, a
                // run that ends after 3 s is noticed at about 4 s.
                std::this_thread::sleep_for(period);
                auto running = still_running();
                if (!running || !*running) break;
            }
            revoke_for_session(*handle, session_id);
        }).detach();
    } catch (const std::system_error& e) {
        log()->error("mcp: launch-token watcher did not start: {}", e.what());
    }
}

// Both callbacks keep a pointer to app and look the set up anew on each call, so they follow
// whichever set the state holds at that moment.
void offer_to_terminals(framework::AppHandle& app) {
    framework::AppHandle* handle = &app;
    terminal::mcp_endpoint::McpLaunchTokens seam;
    seam.mint = [handle](std::string_view session) -> std::optional<terminal::mcp_endpoint::LaunchToken> {
        auto minted = mint_for_session(*handle, session);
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
