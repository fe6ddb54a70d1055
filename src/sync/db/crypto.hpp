#pragma once
// Encryption at rest of an account database: the keyparams sidecar, the
// Argon2id derivations, the recovery phrase, the key text SQLCipher takes,
// and the export rewrite that turns encryption on and off.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "vault_core/kdf.hpp"

namespace quorvy::sync::crypto {

namespace fs = std::filesystem;

// Argon2id costs: the vault's record (m_cost_kib, t_cost, p_cost).
using KdfParams = vault_core::kdf::KdfParams;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kSaltSize = 16;

struct Sidecar {
    std::uint32_t version = 1;
    KdfParams kdf;
    std::string pass_salt;             // 32 hex digits
    std::string recovery_salt;         // 32 hex digits
    std::string wrapped_key_recovery;  // 64 hex digits
    std::string key_check;             // 64 hex digits
};

fs::path sidecar_path(const fs::path& db_path);
bool encryption_enabled(const fs::path& db_path);
std::string sidecar_text(const Sidecar& sidecar);
std::expected<Sidecar, std::string> parse_sidecar(std::string_view text);
std::expected<void, std::string> write_sidecar(const fs::path& db_path, const Sidecar& sidecar);
void remove_sidecar(const fs::path& db_path);

std::expected<common::SecretBytes, std::string> derive_raw(std::span<const std::uint8_t> secret,
                                                           std::span<const std::uint8_t> salt, const KdfParams& params);
std::string key_check(const common::SecretBytes& key);
// x'<64 lowercase hex digits>'
common::SecretBytes key_pragma(const common::SecretBytes& key);
common::SecretBytes normalize_phrase(std::string_view text);
std::expected<std::vector<std::uint8_t>, std::string> random_salt();

// Times one derivation; none when it failed.
using KdfProbe = std::function<std::optional<std::chrono::milliseconds>(const KdfParams&)>;
KdfParams calibrate_kdf_params();
KdfParams calibrate_kdf_params_with(const KdfProbe& probe);

std::expected<common::SecretBytes, std::string> unlock_key(const fs::path& db_path, std::string_view secret);

// Lower-case hex, and its reader ("Odd number of digits",
// "Invalid character 'c' at position n").
std::string to_hex(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> from_hex(std::string_view text);

// The recovery phrase's word list (BIP-39 English).
const std::vector<std::string_view>& recovery_word_list();

// ---- the rewrite ----------------------------------------------------------------

// The tables counted before and after a rewrite, in order.
const std::array<std::string_view, 16>& row_count_tables();

struct Enabled {
    std::vector<std::string> words;
    common::SecretBytes key;
};

std::expected<Enabled, std::string> enable_at(const fs::path& db_path, std::string_view passphrase,
                                              const KdfParams& params);

// Points inside a rewrite where tests may step in (crash and fault injection).
enum class RewritePoint { AfterSidecar, AfterExport, AfterVerify, AfterSwap };
using RewriteHook = std::function<void(RewritePoint, const fs::path& rewrite_file)>;
// Process-wide; empty outside tests.
void set_rewrite_hook(RewriteHook hook);

// <name>.rewrite-tmp beside the database: the exported copy while a rewrite runs.
fs::path rewrite_file_for(const fs::path& db_path);

// Removes what an interrupted rewrite leaves beside the database, found by its
// names only: the exported copy, the stage folders, and the backups of enables
// (plain copies of a database that is, or is about to be, encrypted).
void remove_rewrite_leftovers(const fs::path& db_path);

std::expected<void, std::string> export_rewrite(const fs::path& db_path, const common::SecretBytes* current_key,
                                                const common::SecretBytes* new_key, std::string_view label);

}  // namespace quorvy::sync::crypto
