#pragma once
// Items kept on this device: never-pushed items the user holds back from the
// cloud vault (sync mode "off", their queued upserts dropped, their passkey
// records with them), remembered in the device value "cap_kept:<scope>" as a
// JSON array of ids, and sent up again all at once.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "sync/db/db.hpp"
#include "vault/rows.hpp"
#include "vault/state.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::vault_keep_local {

using Ids = std::vector<std::string>;

// The kept list; a missing row or a value that is not an array of strings
// reads as empty.
std::expected<Ids, std::string> read_kept(vault::Connection& conn, std::string_view scope);
std::expected<void, std::string> write_kept(vault::Connection& conn, std::string_view scope, const Ids& ids);
// The ids it held back, in the order given, in one transaction.
std::expected<Ids, std::string> keep_on_device(vault::Connection& conn, std::string_view scope, const Ids& ids);
// The kept list without the ids that are no longer held back (stored so).
std::expected<Ids, std::string> kept_items(vault::Connection& conn, std::string_view scope);
// Every kept item back to "inherit", queued when the vault syncs; the ids sent.
std::expected<Ids, std::string> upload_kept(vault::Connection& conn, std::string_view scope, const vault::Dek& key);

std::expected<Ids, std::string> vault_keep_on_device(framework::AppHandle& app, sync::SyncDb& db,
                                                     vault::SharedVault& shared, const Ids& ids);
std::expected<Ids, std::string> vault_upload_kept(framework::AppHandle& app, sync::SyncDb& db,
                                                  vault::SharedVault& shared);
std::expected<std::size_t, std::string> vault_cap_kept_count(sync::SyncDb& db);

}  // namespace quorvy::vault_keep_local
