// The store of sign-ins: vault items by token slot, what is held in memory
// while the vault cannot be written, queued sign-outs and sign-out generations.
#include <map>
#include <set>

#include "common/guarded.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "framework/app_handle.hpp"
#include "mcp_client/mcp_client.hpp"
#include "mcp_client/presets/presets.hpp"
#include "vault/secure_storage.hpp"

namespace quorvy::mcp_client {
namespace {

// Keeps sign-ins in the vault and bridges the times when it cannot be written. One guarded state,
// keyed by owner and slot, records tokens held in memory, deletions still to be done and a counter
// of sign-outs. VaultTokens writes for a session and compares that counter to notice that its
// sign-in has ended. flush_held_with() later applies the queued deletions and then the held
// tokens. Vault calls are made without the state lock, which the helpers called around them take
// for themselves.
auto log() { return common::logger("quorvy::mcp_client"); }

using Key = std::pair<std::string, std::string>;  // owner, slot

// The server field is the address the tokens were obtained for; held_for() checks it before giving
// them out.
struct Held {
    std::string owner;
    std::string server;
    oauth::Tokens tokens;
};

// A generation rises by one per sign-out and is not reset by a new sign-in or a change of owner,
// so an old store cannot match again by chance.
struct State {
    std::map<Key, Held> held;
    std::set<Key> pending;
    std::map<Key, std::uint64_t> generations;
};

common::Guarded<State>& H() {
    static common::Guarded<State> state;
    return state;
}

std::string key_of(std::string_view slot) { return "oauth:" + std::string(slot); }

bool lock_problem(std::string_view error) {
    return error.find("locked") != std::string_view::npos || error.find("bootstrap") != std::string_view::npos;
}

// A preset with an account name.
std::optional<presets::Preset> account_preset(const std::optional<std::string>& connector) {
    if (!connector) return std::nullopt;
    auto p = presets::preset(*connector);
    if (!p || p->account.empty()) return std::nullopt;
    return p;
}

}  // namespace

// Connectors whose presets name the same account share one slot: for an account called acme it is
// account:acme. Without such a preset the slot is the server id itself.
std::string token_slot(std::string_view server_id, const std::optional<std::string>& connector) {
    if (auto p = account_preset(connector)) return "account:" + p->account;
    return std::string(server_id);
}

std::expected<std::optional<oauth::Tokens>, std::string> load_tokens(framework::AppHandle& app,
                                                                     const std::string& slot, bool unset_is_empty) {
    const std::string owner = secure_storage::backend_owner(app);
    // Checked first, because the vault can still contain an entry whose deletion is waiting.
    if (delete_pending(slot, owner)) return std::nullopt;
    auto got = secure_storage::backend_get(app, kNamespace, key_of(slot));
    if (!got) {
        // A vault that was never set up holds no sign-in.
        if (unset_is_empty && got.error().find("bootstrap") != std::string::npos) return std::nullopt;
        // Only lock trouble becomes an error, which asks the user to unlock. Other read failures
        // count as having no sign-in.
        if (lock_problem(got.error())) return std::unexpected(std::string(kUnlockForSignIn));
        return std::nullopt;
    }
    if (!*got) return std::nullopt;
    auto tokens = oauth::tokens_from_text(**got);
    // Overwrites the raw text once the tokens have been parsed out of it.
    common::wipe((*got)->data(), (*got)->size());
    return tokens;
}

std::expected<void, std::string> write_tokens(framework::AppHandle& app, const std::string& slot,
                                              const oauth::Tokens& tokens) {
    std::string text = oauth::to_text(tokens);
    auto done = secure_storage::backend_set(app, kNamespace, key_of(slot), text);
    common::wipe(text.data(), text.size());
    return done;
}

// Without an account preset the two addresses must name the same server. With one, the asked
// address must be the preset's own, while the signed address may be that of any preset with the
// same account; this lets one sign-in serve several connectors.
bool url_fits(const std::optional<std::string>& connector, std::string_view signed_address, std::string_view asked) {
    if (auto p = account_preset(connector)) {
        if (!same_server(p->server_address, asked)) return false;
        for (const auto& other : presets::all())
            if (other.account == p->account && same_server(signed_address, other.server_address)) return true;
        return false;
    }
    return same_server(signed_address, asked);
}

bool tokens_fit(const oauth::Tokens& t, std::string_view asked, const std::optional<std::string>& connector) {
    if (!t.server_url.empty()) return url_fits(connector, t.server_url, asked);
    // Tokens without a recorded server address are matched by the origin of their resource. If no
    // origin can be derived, they do not fit.
    const auto resource = oauth::origin_key(t.resource);
    if (auto p = account_preset(connector)) {
        if (!resource || !same_server(p->server_address, asked)) return false;
        for (const auto& other : presets::all())
            if (other.account == p->account && oauth::origin_key(other.server_address) == resource) return true;
        return false;
    }
    const auto origin = oauth::origin_key(asked);
    return resource && origin && *resource == *origin;
}

std::optional<oauth::Tokens> held_for(const std::string& slot, const std::string& owner, std::string_view asked,
                                      const std::optional<std::string>& connector) {
    // Copied under the lock so that the address comparison runs without it.
    std::optional<Held> copy;
    {
        auto s = H().lock_ignoring_poison();
        auto it = s->held.find({owner, slot});
        if (it == s->held.end()) return std::nullopt;
        copy = it->second;
    }
    if (!url_fits(connector, copy->server, asked)) return std::nullopt;
    return std::move(copy->tokens);
}

std::optional<oauth::Tokens> held_copy(const std::string& slot, const std::string& owner) {
    auto s = H().lock_ignoring_poison();
    auto it = s->held.find({owner, slot});
    if (it == s->held.end()) return std::nullopt;
    return it->second.tokens;
}

bool any_held(const std::string& slot, const std::string& owner) {
    auto s = H().lock_ignoring_poison();
    return s->held.contains({owner, slot});
}

bool delete_pending(const std::string& slot, const std::string& owner) {
    auto s = H().lock_ignoring_poison();
    return s->pending.contains({owner, slot});
}

void queue_delete(const std::string& slot, const std::string& owner) {
    H().lock_ignoring_poison()->pending.insert({owner, slot});
}

void delete_done(const std::string& slot, const std::string& owner) {
    H().lock_ignoring_poison()->pending.erase({owner, slot});
}

std::uint64_t sign_out_gen(const std::string& slot, const std::string& owner) {
    auto s = H().lock_ignoring_poison();
    auto it = s->generations.find({owner, slot});
    // 0 stands for a slot that has not been signed out.
    return it == s->generations.end() ? 0 : it->second;
}

// Erases the held copy and raises the generation in one locked step. A store created at generation
// 0 sees 1 from then on, and its save() and hold() do nothing.
std::uint64_t sign_out_now(const std::string& slot, const std::string& owner) {
    auto s = H().lock_ignoring_poison();
    s->held.erase({owner, slot});
    return ++s->generations[{owner, slot}];
}

void begin_sign_in(const std::string& slot, const std::string& owner) {
    auto s = H().lock_ignoring_poison();
    s->held.erase({owner, slot});
    s->pending.erase({owner, slot});
}

void hold_entry(const std::string& slot, const std::string& owner, const std::string& server, const oauth::Tokens& t) {
    auto s = H().lock_ignoring_poison();
    s->held.insert_or_assign(Key{owner, slot}, Held{owner, server, t});
}

std::expected<void, std::string> merge_refresh(oauth::Tokens& fresh, const std::optional<oauth::Tokens>& previous) {
    // Nothing to carry over: the new tokens have their own refresh token, or there is no earlier
    // one for the same client. This is a success and leaves them unchanged.
    if (fresh.refresh_token || !previous || previous->client_id != fresh.client_id || !previous->refresh_token)
        return {};
    // A refresh token must not pass from one account to another. If both sides have a subject id,
    // it decides; otherwise both need an email, compared without regard to case. With neither pair
    // available the accounts cannot be shown to match, and the merge is refused.
    if (fresh.sub && previous->sub) {
        if (*fresh.sub != *previous->sub) return std::unexpected(std::string(kOtherAccount));
    } else if (!fresh.email || !previous->email || !common::ascii_iequals(*fresh.email, *previous->email)) {
        return std::unexpected(std::string(kOtherAccount));
    }
    fresh.refresh_token = previous->refresh_token;
    return {};
}

// The generation is raised before the deletion, so a refresh that finishes meanwhile does not
// restore the entry. A locked vault queues the deletion; other failures are just logged.
void forget_local(framework::AppHandle& app, const std::string& slot, const std::string& owner) {
    sign_out_now(slot, owner);
    auto deleted = secure_storage::backend_delete(app, kNamespace, key_of(slot));
    if (deleted) {
        delete_done(slot, owner);
    } else if (lock_problem(deleted.error())) {
        queue_delete(slot, owner);
    } else {
        log()->info("mcp: could not delete a sign-in ({})", deleted.error());
    }
}

// The store belongs to one owner and one sign-out generation. A change in either means that its
// tokens must not be kept any more.
bool VaultTokens::still_valid() {
    return secure_storage::backend_owner(*app_) == owner_ && sign_out_gen(slot_, owner_) == generation_;
}

std::expected<void, std::string> VaultTokens::save(const oauth::Tokens& tokens) {
    // Reported as success on purpose of the caller's next step: an error would lead it to hold the
    // tokens in memory.
    if (!still_valid()) return {};
    // A failed write returns here and leaves the held and queued entries as they were.
    if (auto written = write_tokens(*app_, slot_, tokens); !written) return written;
    // The vault now has the newest tokens. An older held copy would overwrite them at the next
    // flush, and a queued deletion would remove them, so both are dropped.
    auto s = H().lock_ignoring_poison();
    s->held.erase({owner_, slot_});
    s->pending.erase({owner_, slot_});
    return {};
}

void VaultTokens::hold(const oauth::Tokens& tokens) {
    if (!still_valid()) return;
    hold_entry(slot_, owner_, server_, tokens);
}

std::size_t flush_held_with(const std::string& owner, const Writer& write, const Deleter& remove) {
    // Both lists are copied under the lock, so the vault calls below run without it and new
    // entries can arrive meanwhile.
    std::vector<std::string> deletions;
    std::vector<std::pair<std::string, oauth::Tokens>> writes;
    {
        auto s = H().lock_ignoring_poison();
        for (const auto& pair : s->pending)
            if (pair.first == owner) deletions.push_back(pair.second);
        for (const auto& [pair, held] : s->held)
            if (pair.first == owner) writes.emplace_back(pair.second, held.tokens);
    }
    // Deletions go first. If a slot has both a queued deletion and a newer held sign-in, the write
    // then comes last and the sign-in survives. A failed deletion stays queued for the next flush.
    for (const auto& slot : deletions) {
        if (auto done = remove(slot); done)
            delete_done(slot, owner);
        else
            log()->info("mcp: queued sign-out not applied yet ({})", done.error());
    }
    std::size_t count = 0;
    for (const auto& [slot, tokens] : writes) {
        if (auto done = write(slot, tokens); !done) {
            log()->info("mcp: held sign-in not stored yet ({})", done.error());
            continue;
        }
        ++count;
        auto s = H().lock_ignoring_poison();
        // The entry is dropped only if it still has the token just written. If a refresh replaced
        // it during the write, the newer one stays for the next flush.
        if (auto it = s->held.find({owner, slot}); it != s->held.end() && it->second.tokens.access_token == tokens.access_token)
            s->held.erase(it);
    }
    return count;
}

void flush_held_tokens_soon(framework::AppHandle& app) {
    {
        auto s = H().lock_ignoring_poison();
        if (s->held.empty() && s->pending.empty()) return;
    }
    // Vault access can block, so it runs on a worker. The task refers to app, which must outlive
    // it, and reads the owner when it starts, so entries of any other owner are left alone.
    app.runtime().spawn_blocking([&app] {
        const std::string owner = secure_storage::backend_owner(app);
        const std::size_t stored = flush_held_with(
            owner, [&app](const std::string& slot, const oauth::Tokens& t) { return write_tokens(app, slot, t); },
            [&app](const std::string& slot) { return secure_storage::backend_delete(app, kNamespace, key_of(slot)); });
        if (stored > 0) log()->info("mcp: stored {} sign-in(s) refreshed while the Vault was locked", stored);
    });
}

void on_owner_changed() {
    {
        auto s = H().lock_ignoring_poison();
        if (!s->held.empty())
            log()->info("mcp: account changed; dropping {} sign-in(s) held for the previous Vault", s->held.size());
        // Queued deletions and generations stay. The deletions are keyed by their owner and can
        // still be applied when a flush runs for that owner.
        s->held.clear();
    }
    // Every session leaves the list, since its sign-in belongs to the previous owner. The
    // references are released when this function returns, after the list lock is gone.
    auto taken = sessions::take_if([](const std::string&, const Session&) { return true; });
    if (!taken.empty()) log()->info("mcp: account changed; disconnected {} connection(s)", taken.size());
}

void reset_store_for_tests() {
    auto s = H().lock_ignoring_poison();
    *s = State{};
}

}  // namespace quorvy::mcp_client
