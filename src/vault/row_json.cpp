// The JSON forms of the two row records.
#include "common/json_read.hpp"
#include "vault/rows.hpp"

namespace quorvy::vault {
namespace {

using common::read_field;
using common::json::Json;

template <class T>
Json opt(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Reads each named field into its member; the first failure wins.
struct FieldReader {
    const Json& obj;
    std::string error;

    template <class T>
    void operator()(std::string_view name, T& out) {
        if (!error.empty()) return;
        auto r = read_field<T>(obj, name);
        if (!r)
            error = r.error();
        else
            out = std::move(*r);
    }
};

}  // namespace

Json to_json(const VaultMetaRow& r) {
    Json o = Json::object();
    o["workspace_id"] = r.workspace_id;
    o["vault_id"] = r.vault_id;
    o["version"] = r.version;
    o["kdf"] = opt(r.kdf);
    o["sync_default"] = r.sync_default;
    o["bridge_enabled"] = r.bridge_enabled;
    o["bridge_token_hash"] = opt(r.bridge_token_hash);
    o["passkeys_enabled"] = r.passkeys_enabled;
    o["passkey_approval"] = r.passkey_approval;
    o["settings_extra"] = r.settings_extra;
    o["updated_at"] = r.updated_at;
    o["rev"] = r.rev;
    o["version_ctr"] = r.version_ctr;
    o["server_seq"] = opt(r.server_seq);
    return o;
}

Json to_json(const VaultItemRow& r) {
    Json o = Json::object();
    o["id"] = r.id;
    o["workspace_id"] = r.workspace_id;
    o["vault_id"] = r.vault_id;
    o["item_type"] = r.item_type;
    o["name"] = r.name;
    o["idx"] = r.idx;
    o["favorite"] = r.favorite;
    o["sync_mode"] = r.sync_mode;
    o["created_at"] = r.created_at;
    o["nonce"] = opt(r.nonce);
    o["data"] = opt(r.data);
    o["updated_at"] = r.updated_at;
    o["version"] = r.version;
    o["deleted"] = r.deleted;
    o["server_seq"] = opt(r.server_seq);
    return o;
}

std::expected<VaultMetaRow, std::string> meta_row_from_json(const Json& v) {
    if (!v.is_object()) return std::unexpected(common::invalid_type(v, "struct VaultMetaRow"));
    VaultMetaRow r;
    FieldReader f{v, {}};
    f("workspace_id", r.workspace_id);
    f("vault_id", r.vault_id);
    f("version", r.version);
    f("kdf", r.kdf);
    f("sync_default", r.sync_default);
    f("bridge_enabled", r.bridge_enabled);
    f("bridge_token_hash", r.bridge_token_hash);
    f("passkeys_enabled", r.passkeys_enabled);
    f("passkey_approval", r.passkey_approval);
    f("settings_extra", r.settings_extra);
    f("updated_at", r.updated_at);
    f("rev", r.rev);
    f("version_ctr", r.version_ctr);
    f("server_seq", r.server_seq);
    if (!f.error.empty()) return std::unexpected(f.error);
    return r;
}

std::expected<VaultItemRow, std::string> item_row_from_json(const Json& v) {
    if (!v.is_object()) return std::unexpected(common::invalid_type(v, "struct VaultItemRow"));
    VaultItemRow r;
    FieldReader f{v, {}};
    f("id", r.id);
    f("workspace_id", r.workspace_id);
    f("vault_id", r.vault_id);
    f("item_type", r.item_type);
    f("name", r.name);
    f("idx", r.idx);
    f("favorite", r.favorite);
    f("sync_mode", r.sync_mode);
    f("created_at", r.created_at);
    f("nonce", r.nonce);
    f("data", r.data);
    f("updated_at", r.updated_at);
    f("version", r.version);
    f("deleted", r.deleted);
    f("server_seq", r.server_seq);
    if (!f.error.empty()) return std::unexpected(f.error);
    return r;
}

}  // namespace quorvy::vault
