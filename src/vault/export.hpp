/*
 * Splits exporting into two layers. The vault_export part works on text and keys: it assembles the
 * items, seals them into a JSON envelope and reverses that step. The vault_export_ticket part
 * stands in front of it, where gated_export redeems a ticket held by ExportTickets and only then
 * calls export_data_core. Typed errors stay within the sealing and opening functions, while the
 * outer functions return plain strings for the front end.
 */
#pragma once
// The vault export: the items document, its envelope sealed under an export
// password, the opening of such an envelope, and the one-time ticket that a
// re-entered passphrase buys for one export.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/secret.hpp"
#include "sync/db/db.hpp"
#include "vault/state.hpp"
#include "vault_core/kdf.hpp"

namespace quorvy::command {
class CommandTable;
}

namespace quorvy::vault_export {

inline constexpr std::string_view kFormat = "quorvy-vault-export";
// Part of what the GCM tag covers. Changing it makes every existing envelope fail to open, and the
// failure shows up as a wrong password.
inline constexpr std::string_view kAad = "quorvy-vault-export:v1";
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMinPasswordChars = 8;

// A kind for the program to act on, with a detail for diagnosis. The constructor is private, so
// instances are made through of().
class ExportError {
public:
    enum class Kind { password_required, password_too_short, password_too_long, password_wrong, unsupported, corrupt, failed };
    static ExportError of(Kind kind, std::string detail = {}) { return ExportError(kind, std::move(detail)); }
    Kind kind() const { return kind_; }
    // What the front end receives.
    std::string_view token() const;
    // What only the diagnostic log sees.
    std::string detail() const;

private:
    ExportError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

using KdfParams = vault_core::kdf::KdfParams;

// The token, and the warning "vault: export refused (<detail>)".
std::string token_of(const ExportError& error);

std::expected<common::SecretBytes, ExportError> derive_export_key(std::string_view password,
                                                                  std::span<const std::uint8_t> salt,
                                                                  const KdfParams& params);
// Decodes base64 and insists on the expected byte count; what names the field in the error detail.
std::expected<std::vector<std::uint8_t>, ExportError> decode_exact(std::string_view text, std::string_view what,
                                                                   std::size_t expected);
std::expected<std::string, ExportError> seal_export(std::string_view document, std::string_view password,
                                                    const KdfParams& params);
std::expected<std::string, ExportError> unseal_export(std::string_view content, std::string_view password);

// The pretty-printed items document of the scope.
std::expected<std::string, std::string> assemble_items_json(sync::Connection& conn, std::string_view scope,
                                                            std::string_view vault_id, const vault::Dek& key);
// Needs an unlocked vault. The password is ignored for a plaintext export, and without one an
// encrypted export is refused.
std::expected<std::string, std::string> export_data_core(vault::SharedVault& vault, sync::SyncDb& db, bool plaintext,
                                                         std::optional<std::string_view> password);

}  // namespace quorvy::vault_export

namespace quorvy::vault_export_ticket {

inline constexpr std::chrono::seconds kTicketLifetime{60};

// An empty ticket means that none is outstanding, and issued has a meaning only while a ticket is
// set.
struct TicketSlot {
    std::optional<std::string> ticket;
    std::chrono::steady_clock::time_point issued{};
};

// Holds at most one ticket for all callers, guarded by a lock. The caller passes in the time, and
// both calls must use the same steady clock, which changes to the wall clock do not affect.
class ExportTickets {
public:
    std::expected<std::string, std::string> mint(std::chrono::steady_clock::time_point now);
    std::expected<void, std::string> redeem(std::optional<std::string_view> presented,
                                            std::chrono::steady_clock::time_point now);

private:
    common::Guarded<TicketSlot> slot_;
};

struct ExportRequest {
    std::string format;
    std::optional<std::string> password;  // wiped when the export is done
    // Borrowed, like db: both must outlive the call, and a null one is answered with an error.
    vault::SharedVault* vault = nullptr;
    sync::SyncDb* db = nullptr;
};

std::expected<std::string, std::string> gated_export(ExportTickets& tickets, std::optional<std::string_view> ticket,
                                                     std::chrono::steady_clock::time_point now, ExportRequest request);

// vault_export_authorize, vault_export_data, vault_export_unseal.
void register_commands(command::CommandTable& table);

}  // namespace quorvy::vault_export_ticket
