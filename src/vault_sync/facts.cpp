/*
 * Turns stored text into optional facts: a number kept in the vault_device table, and the epoch
 * and date inside a key block's JSON. For the two readers a failed read, absent data and text that
 * does not parse all end as none, so their callers have no error to handle. Only the delete
 * reports failure.
 */
#include "vault_sync/facts.hpp"

#include <charconv>

#include "common/json_canonical.hpp"
#include "sync/engine/vault_records.hpp"
#include "vault_core/keyblock.hpp"

namespace quorvy::vault_sync::facts {

std::optional<std::int64_t> parse_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Only digits may remain once one sign is gone. Without this check "+-5" would lose its plus
    // and parse as -5.
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    // Parsed with its sign so that the smallest value still fits.
    const std::string signed_text = (negative ? "-" : "") + std::string(text);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    // A value out of range ends here: "9223372036854775808" gives none, while the same digits with
    // a minus still fit.
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> last_synced(vault::Connection& conn) {
    auto value = sync::vault_records::device_get(conn, "last_synced_at");
    if (!value || !*value) return std::nullopt;
    return parse_decimal(**value);
}

KeyFacts key_facts(const vault::VaultMetaRow* row) {
    if (!row || !row->kdf) return {};
    auto json = common::json::read(*row->kdf);
    if (!json) return {};
    auto block = vault_core::keyblock::VaultKdf::parse(*json);
    if (!block || !*block) return {};
    KeyFacts out;
    // A block below version 2 counts as epoch 1, whatever its own epoch field holds.
    out.key_epoch = (*block)->v < 2 ? 1 : (*block)->epoch;
    // Each level is checked before use, so a missing or oddly typed wrap leaves only the date
    // empty and the epoch stays set.
    const auto& wraps = (*block)->wraps;
    if (wraps.is_object())
        if (auto pass = wraps.find("pass"); pass != wraps.end() && pass->is_object())
            if (auto at = pass->find("createdAt"); at != pass->end() && at->is_string())
                out.passphrase_set_at = at->get<std::string>();
    return out;
}

std::expected<void, std::string> forget(vault::Connection& conn) {
    auto stmt = sync::Statement::prepare(conn, "DELETE FROM vault_device WHERE key = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, std::string_view("last_synced_at")); !b) return b;
    if (auto done = stmt->run(); !done) return std::unexpected(done.error());
    return {};
}

}  // namespace quorvy::vault_sync::facts
