#pragma once
// The operations every master-key flow performs on the key block kept in the
// scope's vault_meta row: classifying it, resolving the data key with a typed
// secret, building a fresh block, making a wrap that is proven to open,
// writing (and publishing) a block, and re-wrapping a weak wrap. Operations
// taking a connection run inside the caller's SyncDb::with_conn; the writers
// open their own transaction. Every failure is the token the front end gets
// or a database error text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/rows.hpp"
#include "vault/state.hpp"
#include "vault_core/keyblock.hpp"

namespace quorvy::vault {

using vault_core::keyblock::VaultKdf;
using vault_core::keyblock::Wrap;

inline constexpr std::string_view kPassSlot = "pass";
inline constexpr std::string_view kRecoverySlot = "recovery";

inline constexpr std::string_view kKdfCorrupt = "vault_kdf_corrupt";
inline constexpr std::string_view kNeedsBootstrap = "vault_needs_bootstrap";
inline constexpr std::string_view kKeyMissing = "vault_key_missing";
inline constexpr std::string_view kPassphraseRequired = "passphrase_required";
inline constexpr std::string_view kBadPassphrase = "bad_passphrase";
inline constexpr std::string_view kUpdateRequired = "vault_update_required";

// Which slot opened the data key.
enum class DekSource { pass, recovery };

struct OpenedDek {
    Dek dek;
    DekSource source = DekSource::pass;
};

// A live row of the scope (not deleted) with ciphertext.
std::expected<bool, std::string> has_encrypted_items(Connection& conn, std::string_view scope);

// None for a NULL kdf column; "vault_kdf_corrupt" for text that is not JSON;
// the parser's unlock token for a refused block.
std::expected<std::optional<VaultKdf>, std::string> kdf_of(const VaultMetaRow& row);
// A block with at least one wrap; a block without wraps is "vault_kdf_corrupt".
std::expected<bool, std::string> is_protected_meta(const VaultMetaRow& row);

// The slot is chosen by the secret's shape; each failed slot's note is logged.
std::expected<OpenedDek, std::string> open_with_secret(std::string_view vault_id, const VaultKdf& block,
                                                       std::string_view secret);
// The data key of the scope's block: never from an unprotected scope.
std::expected<OpenedDek, std::string> resolve_dek(Connection& conn, std::string_view scope, const VaultMetaRow& row,
                                                  std::optional<std::string_view> secret);
// The stored block equals the expected one as a JSON value (member order aside).
std::expected<void, std::string> verify_kdf_block_in_db(Connection& conn, std::string_view scope,
                                                        const VaultKdf& expected);

// 32 bytes from the operating system ("OS RNG failed: ...").
std::expected<Dek, std::string> random_dek();
// Version 1, the key check of the key, "pass" under the passphrase and
// "recovery" under the words joined by single spaces.
std::expected<VaultKdf, std::string> build_master_block(std::string_view vault_id, const Dek& key,
                                                        std::string_view passphrase,
                                                        const std::vector<std::string>& words, std::uint64_t epoch);
// One wrap at this machine's costs, opened again before it is answered.
std::expected<Wrap, std::string> make_and_verify_wrap(std::string_view vault_id, std::string_view slot,
                                                      std::string_view secret, const Dek& key,
                                                      std::string_view key_check, std::uint32_t version,
                                                      std::uint64_t effective_epoch);

// Writes the block into the scope's row (rev + 1); no check, no publishing.
std::expected<void, std::string> write_kdf_block(Connection& conn, std::string_view scope, const VaultKdf& block);
// Writes, checks the stored block, proves the secret opens it (when given) and
// queues the "__meta__" upsert, all in one transaction.
std::expected<void, std::string> write_kdf_block_verified_and_published(Connection& conn, std::string_view scope,
                                                                        std::string_view vault_id, const Dek& key,
                                                                        const VaultKdf& block,
                                                                        std::optional<std::string_view> secret);
// Re-seals the slot that opened the key when its wrap is weak; nothing while
// remote key-block changes are staged.
std::expected<void, std::string> upgrade_weak_wrap(Connection& conn, std::string_view scope, const VaultMetaRow& row,
                                                   const Dek& key, DekSource source, std::string_view secret);

}  // namespace quorvy::vault
