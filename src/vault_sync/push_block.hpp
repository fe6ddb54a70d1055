#pragma once
// What the sync engine's push stage asks before it uploads the vault scope:
// the push hold (a newer build's key block or payloads wait, so this build
// must not overwrite them), and the push block, why the server last refused
// a vault push while the meta row's upsert waited. Both run under the SyncDb
// lock, without the vault lock.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sync/engine/neighbours.hpp"
#include "vault/rows.hpp"

namespace quorvy::vault_sync {

// Everything held, the held item ids, or nothing held.
using PushHold = sync::neighbours::PushHold;

std::expected<PushHold, std::string> push_hold(vault::Connection& conn);

namespace push_block {

inline constexpr std::string_view kKey = "rekey_push_blocked";
inline constexpr std::string_view kReauth = "reauth";
inline constexpr std::string_view kRekeyed = "rekeyed";

// "reauth" for a fresh sign-in or second factor refusal, "rekeyed" for a
// re-key refusal; none for any other text.
std::optional<std::string_view> reason_of(std::string_view refusal);
// Stores the reason only while the meta row's upsert is queued.
std::expected<void, std::string> note_refused(vault::Connection& conn, std::string_view refusal);
std::expected<void, std::string> clear(vault::Connection& conn);
// The stored reason while the meta row's upsert is queued, else none.
std::expected<std::optional<std::string>, std::string> state(vault::Connection& conn);
std::expected<bool, std::string> meta_queued(vault::Connection& conn);

}  // namespace push_block

// Hands the sync engine the push hold and the refusal note.
void install_push_hooks();

}  // namespace quorvy::vault_sync
