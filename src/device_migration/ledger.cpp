// The adoption ledger: which signed-out rows an account already took, kept as
// device_prefs rows in both databases.
#include "device_migration/device_migration.hpp"
#include "device_migration/sql_value.hpp"

namespace quorvy::device_migration {

const std::array<std::string_view, 8>& handoff_tables() {
    static const std::array<std::string_view, 8> tables = {WORKSPACE_TABLES[0], WORKSPACE_TABLES[1],
                                                           WORKSPACE_TABLES[2], WORKSPACE_TABLES[3],
                                                           WORKSPACE_TABLES[4], WORKSPACE_TABLES[5],
                                                           WORKSPACE_TABLES[6], kExtensionDocuments};
    return tables;
}

std::string personal_scope(std::string_view user_id) { return "personal:" + std::string(user_id); }

std::string adoption_pref_key(std::string_view table, std::string_view local_id) {
    return std::string(kAdoptedPrefix) + std::string(table) + ":" + std::string(local_id);
}

std::string js_claim_pref_key(std::string_view local_workspace_id) {
    return std::string(kClaimedPrefix) + std::string(local_workspace_id);
}

bool AdoptionState::is_taken(std::string_view table, const std::string& id) const {
    const std::string t(table);
    if (auto it = adopted.find(t); it != adopted.end() && it->second.contains(id)) return true;
    if (auto it = claimed_rows.find(t); it != claimed_rows.end() && it->second.contains(id)) return true;
    return false;
}

std::set<std::string> AdoptionState::exclude_ids(std::string_view table) const {
    std::set<std::string> out;
    const std::string t(table);
    if (auto it = adopted.find(t); it != adopted.end())
        for (const auto& [id, _] : it->second) out.insert(id);
    if (auto it = claimed_rows.find(t); it != claimed_rows.end()) out.insert(it->second.begin(), it->second.end());
    return out;
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_pref_prefix(
    Connection& conn, std::string_view schema, std::string_view user_id, std::string_view key_prefix) {
    auto st = detail::Stmt::prepare(conn, "SELECT key, value FROM " + std::string(schema) +
                                              "device_prefs\n              WHERE workspace_id = ?1 AND "
                                              "substr(key, 1, length(?2)) = ?2");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_text(1, personal_scope(user_id)); !b) return std::unexpected(b.error());
    if (auto b = st->bind_text(2, key_prefix); !b) return std::unexpected(b.error());
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        const detail::Value key = st->column(0);
        if (!key.is_text()) return std::unexpected("device_prefs key is not text: " + key.describe());
        const detail::Value value = st->column(1);
        if (!key.bytes.starts_with(key_prefix)) continue;
        out.emplace_back(key.bytes.substr(key_prefix.size()), value.kind == detail::Value::Kind::Null ? "" : value.bytes);
    }
    return out;
}

std::expected<Ledger, std::string> read_adoption_ledger_in(Connection& conn, std::string_view schema,
                                                           std::string_view user_id) {
    auto pairs = read_pref_prefix(conn, schema, user_id, kAdoptedPrefix);
    if (!pairs) return std::unexpected(pairs.error());
    Ledger out;
    for (auto& [suffix, value] : *pairs) {
        const auto colon = suffix.find(':');
        if (colon == std::string::npos) continue;
        out[suffix.substr(0, colon)][suffix.substr(colon + 1)] = value;
    }
    return out;
}

std::expected<AdoptionState, std::string> read_adoption_state(Connection& first, std::string_view first_schema,
                                                              Connection* second, std::string_view second_schema,
                                                              std::string_view user_id) {
    AdoptionState state;
    auto mine = read_adoption_ledger_in(first, first_schema, user_id);
    if (!mine) return std::unexpected(mine.error());
    state.adopted = std::move(*mine);
    if (second) {
        auto theirs = read_adoption_ledger_in(*second, second_schema, user_id);
        if (!theirs) return std::unexpected(theirs.error());
        for (auto& [table, ids] : *theirs)
            for (auto& [id, value] : ids) state.adopted[table][id] = value;
    }
    auto claims = read_pref_prefix(first, first_schema, user_id, kClaimedPrefix);
    if (!claims) return std::unexpected(claims.error());
    for (auto& [id, value] : *claims) state.js_claims[id] = value;
    if (state.js_claims.empty()) return state;

    for (std::string_view table : WORKSPACE_TABLES) {
        const std::string column = table == "workspaces" ? "id" : "workspace_id";
        auto st = detail::Stmt::prepare(first, "SELECT id FROM " + std::string(first_schema) + std::string(table) +
                                                   " WHERE " + column + " = ?1");
        if (!st) return std::unexpected(st.error());
        std::set<std::string> rows;
        for (const auto& [claimed, _] : state.js_claims) {
            st->reset();
            if (auto b = st->bind_text(1, claimed); !b) return std::unexpected(b.error());
            for (;;) {
                auto row = st->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                rows.insert(st->column(0).bytes);
            }
        }
        if (!rows.empty()) state.claimed_rows[std::string(table)] = std::move(rows);
    }
    return state;
}

}  // namespace quorvy::device_migration
