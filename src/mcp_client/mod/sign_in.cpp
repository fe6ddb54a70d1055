// The sign-in commands, the connector account and the agent passthrough.
#include <algorithm>

#include "common/http_status.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "framework/app_handle.hpp"
#include "mcp_client/mcp_client.hpp"
#include "mcp_client/presets/presets.hpp"
#include "mcp_client/rpc/rpc.hpp"
#include "vault/secure_storage.hpp"

namespace quorvy::mcp_client {
namespace {

// Carries out the commands for signing in, signing out and asking about the state of a sign-in.
// Signing in probes a server without a preset to learn whether it wants a sign-in, runs the OAuth
// flow, stores the tokens or holds them in memory, and then connects. Signing out takes a copy of
// the token to revoke, stops the sessions, removes the stored entries and revokes last. The state
// queries combine three sources: the vault, the tokens held in memory and the live sessions. Vault
// entries belong to a token slot, which several servers of one account can share.
auto log() { return common::logger("quorvy::mcp_client"); }

constexpr auto kRevokeLimit = std::chrono::seconds(10);

std::mutex& opener_mutex() {
    static std::mutex m;
    return m;
}
oauth::Opener& opener_override() {
    static oauth::Opener o;
    return o;
}

// The test override wins if one is set. The usual opener keeps a reference to app, which must
// therefore outlive it.
oauth::Opener opener_for(framework::AppHandle& app) {
    {
        std::lock_guard lock(opener_mutex());
        if (opener_override()) return opener_override();
    }
    return [&app](const std::string& url) -> std::expected<void, std::string> {
        if (auto opened = app.open_external(url); !opened)
            return std::unexpected("could not open the browser: " + opened.error());
        return {};
    };
}

// Both words mean that the vault cannot be used for now, so the caller queues the deletion for
// later and does not report a failure.
bool lock_problem(std::string_view error) {
    return error.find("locked") != std::string_view::npos || error.find("bootstrap") != std::string_view::npos;
}

// Folds a locked vault and a missing sign-in into the same empty result; callers that must tell
// them apart use load_tokens() directly.
std::optional<oauth::Tokens> loaded(framework::AppHandle& app, const std::string& slot) {
    auto got = load_tokens(app, slot);
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
}

// Revokes a Google sign-in at the provider; failures are only logged.
void revoke(const presets::Preset& preset, oauth::Tokens tokens) {
    // The refresh token is preferred because it is the longer-lived grant; the access token stands
    // in when there is none.
    std::string token = tokens.refresh_token.value_or(tokens.access_token);
    auto fail = [](const std::string& why) {
        log()->info("mcp: could not revoke the sign-in at the provider ({}); signed out here", why);
    };
    std::string body = oauth::form_encode({{"token", token}});
    // The local copy is overwritten once it has been encoded into the body.
    common::wipe(token.data(), token.size());
    if (!oauth::https_or_loopback(preset.revocation)) return fail(std::string(oauth::kNeedsHttps));
    auto conn = http::HttpConn::make(preset.revocation, {});
    if (!conn) return fail(conn.error());
    auto reply = (*conn)->fetch("POST", preset.revocation, {{"content-type", "application/x-www-form-urlencoded"}},
                                std::move(body), kRevokeLimit);
    if (!reply) return fail(reply.error());
    if (reply->first < 200 || reply->first > 299) fail("revoke answered " + common::status_line(reply->first));
}

}  // namespace

void set_opener_for_tests(oauth::Opener opener) {
    std::lock_guard lock(opener_mutex());
    opener_override() = std::move(opener);
}

std::expected<Json, std::string> mcp_client_sign_in(framework::AppHandle& app, ServerConfig config,
                                                    std::vector<std::string> also) {
    if (config.transport != "http") return std::unexpected(std::string("only remote servers sign in"));
    if (google_gate::is_google(config.connector, config.url) && !google_gate::ALLOWED.load())
        return std::unexpected(std::string(kGoogleOff));
    auto headers = resolve_pairs(app, config.headers);
    if (!headers) return std::unexpected(headers.error());
    // Copied before the headers are moved into the first connection, because the probe below needs
    // them for a connection of its own.
    http::HeaderPairs probe_headers = *headers;
    auto made = http::HttpConn::make(config.url, std::move(*headers));
    if (!made) return std::unexpected(made.error());
    std::shared_ptr<http::HttpConn> conn(std::move(*made));

    const auto preset = config.connector ? presets::preset(*config.connector) : std::nullopt;
    std::optional<std::string> scope_override;
    if (preset) {
        // A preset's sign-in is tied to its own server, so a config that names the connector but
        // points elsewhere is turned away before any browser opens.
        if (!same_server(preset->server_address, config.url))
            return std::unexpected(config.name + " must use its own address (" + preset->server_address +
                                   "). Remove it and add it again.");
        scope_override = presets::scope_for(*preset, also);
    }
    std::optional<std::string> challenge;
    bool needs_sign_in = true;
    if (!preset) {
        // The whole handshake without a token: a server may let initialize
        // through and refuse only a later step, whose challenge then counts.
        auto probe_conn = http::HttpConn::make(config.url, std::move(probe_headers));
        if (!probe_conn) return std::unexpected(probe_conn.error());
        Session probing(config.name, config.url, Transport(std::shared_ptr<http::HttpConn>(std::move(*probe_conn))));
        auto probe = handshake(probing, config.name);
        probing.close();
        if (probe) {
            // The server completed the handshake without a token, so the flow goes straight to
            // connecting.
            needs_sign_in = false;
        } else if (probe.error().starts_with(kAuthRequired)) {
            // The error is the marker followed by the server's challenge. Cutting off the marker
            // leaves the challenge for the OAuth flow; an empty remainder counts as no challenge.
            std::string rest = probe.error().substr(kAuthRequired.size());
            if (!rest.empty()) challenge = std::move(rest);
        } else {
            return std::unexpected(probe.error());
        }
    }
    if (needs_sign_in) {
        oauth::SignIn in;
        in.server = config.url;
        in.challenge = challenge;
        if (preset) in.connector = preset->id;
        in.scope_override = scope_override;
        in.opener = opener_for(app);
        auto tokens = oauth::sign_in(*conn, in);
        if (!tokens) return std::unexpected(tokens.error());
        const std::string slot = token_slot(config.id, config.connector);
        const std::string owner = secure_storage::backend_owner(app);
        // A provider may leave out the refresh token when the user signs in again. The earlier
        // one, from the vault or else from memory, is then carried over, provided merge_refresh()
        // finds that both belong to the same account.
        if (!tokens->refresh_token) {
            auto previous = loaded(app, slot);
            if (!previous) previous = held_copy(slot, owner);
            if (auto merged = merge_refresh(*tokens, previous); !merged) return std::unexpected(merged.error());
        }
        VaultTokens store(app, slot, config.url, owner, sign_out_gen(slot, owner));
        // Must come before the save. A deletion still queued from an earlier sign-out would
        // otherwise hide the new sign-in from load_tokens() and remove it at the next flush. The
        // sign-out generation does not change here, so the store made above stays valid.
        begin_sign_in(slot, owner);
        if (auto saved = store.save(*tokens); !saved) {
            log()->info("mcp: new sign-in kept in memory until the Vault can store it ({})", saved.error());
            store.hold(*tokens);
        }
    }
    conn.reset();
    // The tokens are not passed along; by now they are in the vault or held in memory.
    return mcp_client_connect(app, std::move(config));
}

std::expected<Json, std::string> mcp_client_sign_out(framework::AppHandle& app, std::string server_id,
                                                     std::optional<std::string> connector) {
    const std::string slot = token_slot(server_id, connector);
    const std::string owner = secure_storage::backend_owner(app);
    const auto preset = connector ? presets::preset(*connector) : std::nullopt;
    std::optional<oauth::Tokens> to_revoke;
    if (preset && !preset->revocation.empty()) {
        // Fetched before anything is stopped or deleted, since the steps below drop all three
        // sources. The held copy comes first because it exists when the vault could not be
        // written, which makes the vault's copy the older one.
        to_revoke = held_copy(slot, owner);
        if (!to_revoke)
            for (const auto& s : sessions_on(slot, owner, server_id))
                if (s->auth) {
                    to_revoke = s->auth->copy();
                    break;
                }
        if (!to_revoke) to_revoke = loaded(app, slot);
    }
    if (const std::size_t stopped = stop_sessions(slot, owner, server_id); stopped > 1)
        log()->info("mcp: signed out of a shared account; stopped {} connection(s)", stopped);

    std::optional<std::string> kept_error;
    std::vector<std::string> entries{slot};
    // An entry under the server's own id counts as signed in for mcp_client_signed_in(), so it has
    // to go as well.
    if (server_id != slot) entries.push_back(server_id);
    for (const auto& entry : entries) {
        // Raising the generation before the deletion makes a refresh that is still under way find
        // its store outdated, so that it does not write the sign-in back.
        sign_out_now(entry, owner);
        auto deleted = secure_storage::backend_delete(app, kNamespace, "oauth:" + entry);
        if (deleted)
            delete_done(entry, owner);
        else if (lock_problem(deleted.error()))
            queue_delete(entry, owner);
        else if (entry == slot)
            kept_error = deleted.error();
    }
    // Comes after the local sign-out, so a slow or failing provider does not delay that part, and
    // its failure does not change the result. A token is present just when a preset was found, so
    // the preset can be dereferenced.
    if (to_revoke) revoke(*preset, std::move(*to_revoke));
    if (kept_error) return std::unexpected(*kept_error);
    return Json(nullptr);
}

bool mcp_client_signed_in(framework::AppHandle& app, std::string server_id, std::optional<std::string> connector) {
    const std::string slot = token_slot(server_id, connector);
    const std::string owner = secure_storage::backend_owner(app);
    // A queued deletion means that the user has signed out, even though the vault may still
    // contain the entry.
    if (delete_pending(slot, owner)) return false;
    if (loaded(app, slot)) return true;
    if (slot != server_id && loaded(app, server_id)) return true;
    if (any_held(slot, owner)) return true;
    auto session = sessions::find(server_id);
    return session && session->auth;
}

std::expected<Json, std::string> mcp_client_account(framework::AppHandle& app, std::optional<std::string> connector) {
    // With an empty server id the slot is empty unless the connector has an account, which is how
    // other connectors are recognised.
    const std::string slot = token_slot("", connector);
    if (slot.empty()) return std::unexpected(std::string("not an account connector"));
    const std::string owner = secure_storage::backend_owner(app);
    auto answer = [](const oauth::Tokens& t) {
        Json j = Json::object();
        j["signedIn"] = true;
        j["email"] = t.email ? Json(*t.email) : Json(nullptr);
        j["scope"] = t.scope ? Json(*t.scope) : Json(nullptr);
        return j;
    };
    Json signed_out = Json::object();
    signed_out["signedIn"] = false;
    if (delete_pending(slot, owner)) return signed_out;
    auto stored = load_tokens(app, slot);
    if (stored && *stored) return answer(**stored);
    std::optional<oauth::Tokens> memory = held_copy(slot, owner);
    if (!memory)
        for (const auto& [key, s] : sessions::snapshot())
            if (s->slot == slot && s->auth && s->auth->owner == owner) {
                memory = s->auth->copy();
                break;
            }
    if (memory) return answer(*memory);
    // load_tokens() fails for lock trouble alone, so this flag tells "cannot know yet" apart from
    // "signed out".
    if (!stored) signed_out["vaultLocked"] = true;
    return signed_out;
}

}  // namespace quorvy::mcp_client
