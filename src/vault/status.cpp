#include "vault/status.hpp"

namespace quorvy::vault {

common::json::Json VaultStatus::to_json() const {
    common::json::Json o = common::json::Json::object();
    o["initialized"] = initialized;
    o["unlocked"] = unlocked;
    o["itemCount"] = item_count;
    o["protected"] = is_protected;
    return o;
}

VaultStatus status_of(const VaultState& state, Connection& conn, std::string_view scope) {
    VaultStatus status;
    status.unlocked = state.unlocked();
    auto meta = get_vault_meta(conn, scope);
    if (!meta || !*meta) return status;
    status.initialized = true;
    // A key block that cannot be read still counts as protected.
    status.is_protected = (*meta)->kdf.has_value();
    auto stmt = sync::Statement::prepare(conn,
                                         "SELECT COUNT(*) FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 "
                                         "AND item_type != 'passkey'");
    if (stmt && stmt->bind(1, scope)) {
        auto row = stmt->step();
        if (row && *row) status.item_count = static_cast<std::uint32_t>(stmt->column_int(0));
    }
    return status;
}

}  // namespace quorvy::vault
