#include "vault/secret_reads.hpp"

#include <array>

#include "common/json_read.hpp"
#include "common/text.hpp"
#include "framework/framework.hpp"
#include "vault/items.hpp"
#include "vault/lock.hpp"
#include "vault/rows.hpp"
#include "vault/sync_seam.hpp"
#include "vault/wiped.hpp"
#include "vault_core/aad.hpp"
#include "vault_core/item.hpp"

namespace quorvy::vault {
namespace {

using Err = std::unexpected<std::string>;

enum class ReadKind { personal, ssh, secret };

// A text member of at least one byte.
std::optional<std::string> text_field(const Json& data, std::string_view key) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    std::string s = it->get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
}

// The common path: vault held, database borrowed, row checked and opened.
std::expected<PersonalItem, std::string> open_item(SharedVault& vault, sync::SyncDb& db, std::string_view id,
                                                   ReadKind kind) {
    auto guard = lock_state(vault);
    if (!guard) return Err(guard.error());
    const VaultState& state = **guard;
    if (!state.dek) return Err(std::string(kVaultLocked));
    const Dek key = *state.dek;
    const std::string not_found = kind == ReadKind::secret ? "vault item not found" : std::string(kItemNotFound);
    return db.with_conn([&](Connection& conn) -> std::expected<PersonalItem, std::string> {
        const std::string scope = scope_of(conn);
        auto meta = get_vault_meta(conn, scope);
        if (!meta) return Err(meta.error());
        if (!*meta) return Err(std::string(kVaultLocked));
        auto row = get_item_row(conn, scope, id);
        if (!row) return Err(row.error());
        if (!*row || (*row)->deleted) return Err(not_found);
        const VaultItemRow& r = **row;
        if (kind == ReadKind::personal && r.item_type == "passkey") return Err(not_found);
        if (kind == ReadKind::ssh && r.item_type != "sftp") return Err(std::string("not an SFTP connection"));
        if (!r.nonce || !r.data) return Err(not_found);
        auto aad = vault_core::aad::item_aad((*meta)->vault_id, r.id);
        if (!aad) return Err(aad.error());
        auto data = vault_core::item::decrypt_blob(key.bytes(), *aad, *r.nonce, *r.data);
        if (!data) return Err(data.error());
        if (kind == ReadKind::personal) vault_core::item::strip_passkey_secrets(*data);
        return PersonalItem{r.item_type, std::move(*data)};
    });
}

template <class F>
auto with_app(framework::AppHandle& app, F&& f) -> decltype(f(std::declval<SharedVault&>(),
                                                              std::declval<sync::SyncDb&>())) {
    SharedVault* vault = vault_of(app);
    auto* db = app.try_state<sync::SyncDb>();
    if (!vault) return Err(std::string(kVaultLocked));
    if (!db) return Err(std::string(sync::kUnavailableOrLocked));
    return f(*vault, *db);
}


}  // namespace

namespace read {
std::expected<PersonalItem, std::string> decrypt_personal_item(SharedVault& vault, sync::SyncDb& db,
                                                               std::string_view id) {
    return open_item(vault, db, id, ReadKind::personal);
}
std::expected<PersonalItem, std::string> decrypt_personal_item(framework::AppHandle& app, std::string_view id) {
    return with_app(app, [&](SharedVault& v, sync::SyncDb& d) { return decrypt_personal_item(v, d, id); });
}
}  // namespace read

std::expected<SshCredentials, std::string> ssh_credentials_for_item(SharedVault& vault, sync::SyncDb& db,
                                                                    std::string_view id) {
    auto item = open_item(vault, db, id, ReadKind::ssh);
    if (!item) return Err(item.error());
    const Json& data = item->data;
    std::expected<SshCredentials, std::string> out = [&]() -> std::expected<SshCredentials, std::string> {
        const std::string protocol = text_field(data, "protocol").value_or("sftp");
        if (protocol != "sftp") return Err(std::string("not an SSH-capable connection (protocol is FTP/FTPS)"));
        auto host = text_field(data, "host");
        if (!host) return Err(std::string("connection has no host"));
        auto port = ftp_vault::connection_port(data, 22);
        if (!port) return Err(port.error());
        SshCredentials c;
        c.host = *host;
        c.port = *port;
        c.username = text_field(data, "username").value_or("");
        c.password = text_field(data, "password");
        c.private_key = text_field(data, "privateKey");
        c.passphrase = text_field(data, "passphrase");
        return c;
    }();
    wipe_json_texts(item->data);
    return out;
}
std::expected<SshCredentials, std::string> ssh_credentials_for_item(framework::AppHandle& app, std::string_view id) {
    return with_app(app, [&](SharedVault& v, sync::SyncDb& d) { return ssh_credentials_for_item(v, d, id); });
}

std::expected<std::string, std::string> secret_for_item(SharedVault& vault, sync::SyncDb& db, std::string_view id) {
    auto item = open_item(vault, db, id, ReadKind::secret);
    if (!item) return Err(item.error());
    std::optional<std::string> found;
    for (std::string_view key : {"password", "value", "secret", "token", "apiKey", "content", "notes"})
        if ((found = text_field(item->data, key))) break;
    wipe_json_texts(item->data);
    if (!found) return Err(std::string("the vault item has no secret value"));
    return std::move(*found);
}
std::expected<std::string, std::string> secret_for_item(framework::AppHandle& app, std::string_view id) {
    return with_app(app, [&](SharedVault& v, sync::SyncDb& d) { return secret_for_item(v, d, id); });
}

}  // namespace quorvy::vault

namespace quorvy::ftp_vault {
namespace {
using Err = std::unexpected<std::string>;
using common::json::Json;
constexpr std::string_view kPortNotNumber = "connection port is not a number";

std::optional<std::string> text_field(const Json& data, std::string_view key) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(key);
    if (it == data.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}
}  // namespace

std::expected<std::uint16_t, std::string> connection_port(const Json& data, std::uint16_t fallback) {
    if (!data.is_object()) return fallback;
    auto it = data.find("port");
    if (it == data.end() || it->is_null()) return fallback;
    if (it->is_number_unsigned() || it->is_number_integer()) {
        // Written without fraction or exponent: the reader keeps such numbers integral.
        const std::int64_t n = it->is_number_unsigned() && it->get<std::uint64_t>() > 65535
                                   ? 65536
                                   : it->get<std::int64_t>();
        if (n < 1 || n > 65535) return Err(std::string(kPortNotNumber));
        return static_cast<std::uint16_t>(n);
    }
    if (it->is_string()) {
        std::string_view t = common::trim(it->get_ref<const std::string&>());
        if (t.empty()) return fallback;
        if (t.front() == '+') t.remove_prefix(1);
        if (t.empty()) return Err(std::string(kPortNotNumber));
        std::uint32_t v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return Err(std::string(kPortNotNumber));
            v = v * 10 + static_cast<std::uint32_t>(c - '0');
            if (v > 65535) return Err(std::string(kPortNotNumber));
        }
        if (v < 1) return Err(std::string(kPortNotNumber));
        return static_cast<std::uint16_t>(v);
    }
    return Err(std::string(kPortNotNumber));
}

std::expected<FtpCredentials, std::string> credentials_from(std::string_view item_type, const Json& data) {
    if (item_type != "sftp") return Err(std::string("not an SFTP connection"));
    FtpCredentials c;
    c.protocol = text_field(data, "protocol").value_or("sftp");
    if (c.protocol != "ftp" && c.protocol != "sftp" && c.protocol != "ftps")
        return Err("unknown protocol: " + c.protocol);
    auto host = text_field(data, "host");
    if (!host) return Err(std::string("connection has no host"));
    c.host = *host;
    auto port = connection_port(data, c.protocol == "sftp" ? 22 : 21);
    if (!port) return Err(port.error());
    c.port = *port;
    if (data.is_object())
        if (auto it = data.find("username"); it != data.end() && it->is_string()) c.username = it->get<std::string>();
    c.password = text_field(data, "password");
    c.private_key = text_field(data, "privateKey");
    c.passphrase = text_field(data, "passphrase");
    c.initial_path = text_field(data, "initialPath");
    return c;
}

}  // namespace quorvy::ftp_vault

namespace quorvy::mcp_client {
namespace {
using Err = std::unexpected<std::string>;
}

std::expected<Pair, std::string> pair_from_json(const common::json::Json& value) {
    if (!value.is_object()) return Err(common::invalid_type(value, "a key and value pair"));
    Pair p;
    if (auto ok = common::read_fields(value, common::field_into("key", p.key), common::field_into("value", p.value),
                                      common::field_into("vaultId", p.vault_id));
        !ok)
        return Err(ok.error());
    return p;
}

std::expected<Resolved, std::string> resolve_pairs(vault::SharedVault& vault, sync::SyncDb& db,
                                                   const std::vector<Pair>& pairs) {
    Resolved out;
    for (const auto& pair : pairs) {
        const std::string key(common::trim(pair.key));
        if (key.empty()) continue;
        if (pair.vault_id && !pair.vault_id->empty()) {
            auto secret = vault::secret_for_item(vault, db, *pair.vault_id);
            if (!secret) {
                if (secret.error().find("lock") != std::string::npos)
                    return Err(std::string("Unlock the Vault: this connection uses a secret from it"));
                return Err(pair.key + ": " + secret.error());
            }
            common::SecretBytes value{std::string_view(*secret)};
            common::wipe(secret->data(), secret->size());
            out.emplace_back(key, std::move(value));
        } else {
            out.emplace_back(key, common::SecretBytes(std::string_view(pair.value.value_or(""))));
        }
    }
    return out;
}

std::expected<Resolved, std::string> resolve_pairs(framework::AppHandle& app, const std::vector<Pair>& pairs) {
    vault::SharedVault* shared = vault::vault_of(app);
    auto* db = app.try_state<sync::SyncDb>();
    if (!shared || !db) return Err(std::string("Unlock the Vault: this connection uses a secret from it"));
    return resolve_pairs(*shared, *db, pairs);
}

}  // namespace quorvy::mcp_client
