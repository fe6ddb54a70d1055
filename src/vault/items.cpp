/*
 * Validates, seals, stores, lists and deletes vault items, and reduces hosts to site keys. A write
 * runs through put_item_from_json, check_put_item, put_transaction and put_item_locked, which
 * seals the data under the vault key and stores a clear index derived from it. Listing and search
 * work from that index without decrypting, while get_read opens one item and strips passkey
 * secrets before returning it. Functions that take a VaultState or Connection do no locking of
 * their own, so callers must hold the vault lock and be inside with_conn.
 */
#include "vault/items.hpp"

#include <array>
#include <charconv>

#include "browser_url/whatwg_url.hpp"
#include "common/json_read.hpp"
#include "common/uuid.hpp"
#include "framework/framework.hpp"
#include "sync/db/db.hpp"
#include "sync/records/notify.hpp"
#include "sync/records/store.hpp"
#include "vault/clock.hpp"
#include "vault/key_block.hpp"
#include "vault/passkey_store.hpp"
#include "vault/snapshot.hpp"
#include "vault/sync_seam.hpp"
#include "vault_core/aad.hpp"
#include "vault_core/item.hpp"
#include "vault_core/matching.hpp"
#include "vault_core/merge.hpp"
#include "vault_core/normalize.hpp"
#include "vault_core/vault_key.hpp"

namespace quorvy::vault {
namespace {

using Err = std::unexpected<std::string>;
using sync::Statement;

// The passkey type is absent, so check_put_item refuses it, even though derive_index knows how to
// index it.
constexpr std::array<std::string_view, 6> kWritableTypes{"password", "note",       "sftp",
                                                        "custom",   "authHeader", "dbConnection"};
// The column order is a contract with row_from, which reads positions 0 to 14. Deleted rows and
// passkey records are filtered out here, so listing does not test for them.
constexpr std::string_view kItemSelect =
    "SELECT id, workspace_id, vault_id, item_type, name, idx, favorite, sync_mode, created_at, nonce, data, "
    "updated_at, version, deleted, server_seq FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 AND "
    "item_type != 'passkey'";

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. An "é"
// stored as C3 A9 counts as 1.
std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Returns null for a non-object or an absent key; a member holding JSON null still gives a
// pointer. The pointer aims into data and must not outlive it.
const Json* member(const Json& data, std::string_view key) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(key);
    return it == data.end() ? nullptr : &*it;
}
std::optional<std::string> string_member(const Json& data, std::string_view key) {
    const Json* v = member(data, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}
std::string trimmed_or_empty(const Json& data, std::string_view key) {
    auto s = string_member(data, key);
    return s ? vault_core::normalize::trim_white_space(*s) : std::string();
}
bool has_non_space(std::string_view s) { return !vault_core::normalize::trim_white_space(s).empty(); }

// An index that does not parse becomes an empty object, so the item still appears in lists and can
// still be found by name.
Json parsed_index(const std::string& idx) {
    auto parsed = common::parse_json(idx);
    return parsed ? std::move(*parsed) : Json::object();
}

// passkeyCount as stored, when it is a non-negative integer.
std::int64_t passkey_count_of(const Json& index) {
    const Json* v = member(index, "passkeyCount");
    if (!v) return 0;
    // A non-negative integer may be held in unsigned or signed form, so both are read. Negatives,
    // fractions and strings count as 0.
    if (v->is_number_unsigned()) return static_cast<std::int64_t>(v->get<std::uint64_t>());
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::int64_t>();
    return 0;
}

std::string lowered(std::string_view text) {
    auto bytes = vault_core::normalize::lower_case(text);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Reads by position, in the order of kItemSelect. SQL NULL leaves nonce, data and server_seq
// unset, and item_with_stripped_data relies on that to spot a row it cannot decrypt.
std::expected<VaultItemRow, std::string> row_from(const Statement& s) {
    VaultItemRow r;
    r.id = s.column_text(0);
    r.workspace_id = s.column_text(1);
    r.vault_id = s.column_text(2);
    r.item_type = s.column_text(3);
    r.name = s.column_text(4);
    r.idx = s.column_text(5);
    r.favorite = s.column_int(6) != 0;
    r.sync_mode = s.column_text(7);
    r.created_at = s.column_text(8);
    if (!s.column_is_null(9)) r.nonce = s.column_text(9);
    if (!s.column_is_null(10)) r.data = s.column_text(10);
    r.updated_at = s.column_int(11);
    r.version = s.column_int(12);
    r.deleted = s.column_int(13) != 0;
    if (!s.column_is_null(14)) r.server_seq = s.column_int(14);
    return r;
}

std::expected<std::vector<VaultItemRow>, std::string> live_rows(Connection& conn, std::string_view scope) {
    auto st = Statement::prepare(conn, kItemSelect);
    if (!st) return Err(st.error());
    if (auto b = st->bind(1, scope); !b) return Err(b.error());
    std::vector<VaultItemRow> out;
    // step() gives an error, true for a row, or false at the end. A failure midway discards the
    // rows gathered so far, so a caller does not mistake a partial list for a full one.
    while (true) {
        auto more = st->step();
        if (!more) return Err(more.error());
        if (!*more) break;
        auto row = row_from(*st);
        if (!row) return Err(row.error());
        out.push_back(std::move(*row));
    }
    return out;
}

// Serves both list and search; a null query means no filter. Passkey counts are loaded once for
// the whole scope and then applied to each envelope.
std::expected<Json, std::string> listing(Connection& conn, const std::string* query) {
    const std::string scope = scope_of(conn);
    auto rows = live_rows(conn, scope);
    if (!rows) return Err(rows.error());
    auto counts = passkey_store::counts_by_login(conn, scope);
    if (!counts) return Err(counts.error());
    Json out = Json::array();
    for (const auto& row : *rows) {
        // Skipped before the query is tried, so a search cannot reveal that such an item exists.
        if (is_secret_item_name(row.name)) continue;
        if (query && !matches_query(row.name, parsed_index(row.idx), *query)) continue;
        out.push_back(passkey_store::with_record_count(item_envelope(row), *counts));
    }
    return out;
}

// Decides whether a change is queued for sync. The item's mode is weighed against the vault
// default, and without meta.kdf the answer is false whatever the modes say.
bool sync_flag(const VaultItemRow& row, const VaultMetaRow& meta) {
    return vault_core::merge::sync_is_on(row.sync_mode, meta.sync_default) && meta.kdf.has_value();
}

// Digits with an optional leading "+", within 16 bits.
std::optional<std::uint32_t> port_digits(std::string_view text) {
    // One plus sign is dropped, so "+22" gives 22, while "++22" fails at the second sign and a
    // lone "+" is empty.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // value is at most 65535 here, so the result is at most 655359 and fits 32 bits. Checking
        // after each digit stops a long digit string before it can wrap.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return value;
}

}  // namespace

std::expected<PutItem, std::string> put_item_from_json(const Json& value) {
    if (!value.is_object()) return Err(common::invalid_type(value, "a vault item record"));
    PutItem item;
    std::optional<Json> data;
    if (auto ok = common::read_fields(value, common::field_into("id", item.id), common::field_into("type", item.type),
                                      common::field_into("name", item.name), common::field_into("sync", item.sync),
                                      common::field_into("favorite", item.favorite));
        !ok)
        return Err(ok.error());
    // data is only required to be present at this point and may be any JSON value; check_put_item
    // later insists on an object.
    auto it = value.find("data");
    if (it == value.end()) return Err(common::missing_field("data"));
    item.data = *it;
    return item;
}

bool is_writable_type(std::string_view type) {
    for (auto t : kWritableTypes)
        if (t == type) return true;
    return false;
}
bool is_sync_mode(std::string_view mode) { return mode == "on" || mode == "off" || mode == "inherit"; }

// Returns the trimmed name, which is what callers should store. The limit counts code points, not
// bytes, so 200 two-byte letters pass; a name of white space only trims to nothing and fails.
std::expected<std::string, std::string> validate_item_name(std::string_view name) {
    std::string trimmed = vault_core::normalize::trim_white_space(name);
    const std::size_t n = scalar_count(trimmed);
    if (n < 1 || n > 200) return Err(std::string("name must be 1-200 characters"));
    return trimmed;
}

// The comparison is exact, so text from a user has to be trimmed first, as check_put_item does.
std::expected<void, std::string> reject_reserved_item_name(std::string_view name) {
    if (name == kBrowserItem) return Err(std::string("__browser__ is not writable via vault_put_item"));
    return {};
}

// Listing skips names with this prefix, and reads, updates and deletes by id answer kItemNotFound
// for them. put_internal_item_locked does not apply this test, so such items can be written
// through it.
bool is_secret_item_name(std::string_view name) { return name.starts_with(kSecretItemPrefix); }

// Gives back the trimmed name on success. The reserved and secret tests look at that trimmed form,
// so leading spaces do not carry a reserved name past them.
std::expected<std::string, std::string> check_put_item(const PutItem& item) {
    if (!is_writable_type(item.type)) return Err("unknown item type: " + item.type);
    auto name = validate_item_name(item.name);
    if (!name) return Err(name.error());
    if (auto r = reject_reserved_item_name(*name); !r) return Err(r.error());
    if (is_secret_item_name(*name)) return Err(std::string("__secret_ items are not writable via vault_put_item"));
    if (!item.data.is_object()) return Err(std::string("data must be a JSON object"));
    if (item.sync && !is_sync_mode(*item.sync)) return Err("invalid sync value: " + *item.sync);
    return name;
}

// Accepts a number or a digit string and never fails: whatever does not fit becomes the fallback.
// " 2222 " gives 2222, while 70000, -1, 22.5 and "22a" give the fallback. A stored 0 is kept as 0.
std::uint16_t port_from(const Json& data, std::uint16_t fallback) {
    const Json* v = member(data, "port");
    if (!v) return fallback;
    if (v->is_string()) {
        auto p = port_digits(vault_core::normalize::trim_white_space(v->get<std::string>()));
        return p ? static_cast<std::uint16_t>(*p) : fallback;
    }
    if (v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        return n < 65536 ? static_cast<std::uint16_t>(n) : fallback;
    }
    if (v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        return n >= 0 && n < 65536 ? static_cast<std::uint16_t>(n) : fallback;
    }
    return fallback;
}

std::optional<std::string> lenient_host(std::string_view text) {
    std::string t = vault_core::normalize::trim_white_space(text);
    if (t.empty()) return std::nullopt;
    // The browser's own parse, so a stored site and a page agree on its host
    // (IDN labels in their ASCII form, percent-escapes decoded, IPv4 and IPv6
    // addresses canonical).
    auto url = browser::url::parse(t.find("://") != std::string::npos ? t : "https://" + t);
    if (!url || !url->host || url->host->empty()) return std::nullopt;
    return lowered(*url->host);
}

// Builds the summary kept unencrypted in idx, so a field added here becomes readable without the
// key. Members of the wrong type are treated as missing rather than refused. The note and custom
// types get at most a folder.
Json derive_index(std::string_view type, const Json& data) {
    Json idx = Json::object();
    if (type == "sftp") {
        auto proto = string_member(data, "protocol");
        const std::string protocol = proto && (*proto == "ftp" || *proto == "ftps" || *proto == "sftp") ? *proto : "sftp";
        idx["protocol"] = protocol;
        idx["host"] = trimmed_or_empty(data, "host");
        // The default follows the protocol settled above, not the raw input: "ftp" without a port
        // gets 21, and an unknown protocol is stored as sftp and gets 22.
        idx["port"] = port_from(data, protocol == "sftp" ? 22 : 21);
        idx["username"] = string_member(data, "username").value_or("");
    } else if (type == "passkey") {
        auto login = string_member(data, "loginId");
        auto rp = string_member(data, "rpId");
        idx["loginId"] = login ? Json(*login) : Json(nullptr);
        idx["rpId"] = rp ? Json(*rp) : Json(nullptr);
    } else if (type == "password") {
        auto url = string_member(data, "url");
        auto host = url ? lenient_host(*url) : std::nullopt;
        idx["urlHost"] = host ? Json(*host) : Json(nullptr);
        auto user = string_member(data, "username");
        idx["username"] = user && has_non_space(*user) ? Json(*user) : Json(nullptr);
        const Json* passkeys = member(data, "passkeys");
        // An empty list leaves the member out instead of storing 0. passkey_count_of reads absence
        // as 0, so the check in put_item_locked still compares correctly.
        if (passkeys && passkeys->is_array() && !passkeys->empty()) idx["passkeyCount"] = passkeys->size();
    } else if (type == "authHeader") {
        idx["headerName"] = string_member(data, "headerName").value_or("");
        auto env = string_member(data, "sourceEnv");
        idx["sourceEnv"] = env && !env->empty() ? Json(*env) : Json(nullptr);
    } else if (type == "dbConnection") {
        auto e = string_member(data, "engine");
        // An unknown or missing engine is stored as mysql, so it also gets port 3306 when no valid
        // port is given.
        const std::string engine = e && (*e == "postgres" || *e == "sqlite") ? *e : "mysql";
        idx["engine"] = engine;
        // An sqlite entry is indexed by engine alone, even if data carries a host or username.
        if (engine != "sqlite") {
            idx["host"] = trimmed_or_empty(data, "host");
            idx["port"] = port_from(data, engine == "postgres" ? 5432 : 3306);
            idx["username"] = string_member(data, "username").value_or("");
            idx["database"] = string_member(data, "database").value_or("");
        }
    }
    // Applies to every type; a blank folder is left out.
    if (auto folder = string_member(data, "folder")) {
        std::string f = vault_core::normalize::trim_white_space(*folder);
        if (!f.empty()) idx["folder"] = f;
    }
    return idx;
}

// The view of a row that callers receive; nonce and sealed data stay out of it.
Json item_envelope(const VaultItemRow& row) {
    Json e = Json::object();
    e["id"] = row.id;
    e["type"] = row.item_type;
    e["name"] = row.name;
    e["rev"] = row.version;
    e["createdAt"] = row.created_at;
    e["updatedAt"] = row.updated_at;
    // Envelopes are built only from live rows here: listing filters them, put_item_locked clears
    // the flag and item_with_stripped_data checks it.
    e["deletedAt"] = nullptr;
    e["sync"] = row.sync_mode;
    e["favorite"] = row.favorite;
    e["index"] = parsed_index(row.idx);
    return e;
}

// The query must already be lower case, as normalize_query leaves it. An empty query matches
// everything, because find("") succeeds at position 0.
bool matches_query(std::string_view name, const Json& index, std::string_view query) {
    if (lowered(name).find(query) != std::string::npos) return true;
    if (!index.is_object()) return false;
    for (const auto& [key, value] : index.items()) {
        // Only values are searched, not key names, and nulls are passed over. Numbers are compared
        // as text, so "54" finds port 5432.
        if (value.is_string()) {
            if (lowered(value.get<std::string>()).find(query) != std::string::npos) return true;
        } else if (value.is_number()) {
            if (value.dump().find(query) != std::string::npos) return true;
        }
    }
    return false;
}

std::string normalize_query(std::string_view query) {
    return lowered(vault_core::normalize::trim_white_space(query));
}

// Draws a new random nonce for each call, because reusing one under the same key would break the
// encryption; if no random bytes can be had, nothing is sealed. The pair is nonce first, then
// data.
std::expected<std::pair<std::string, std::string>, std::string> encrypt_data(
    const Dek& key, std::optional<std::span<const std::uint8_t>> aad, const Json& value) {
    std::array<std::uint8_t, 12> nonce{};
    if (auto r = vault_key::random_bytes(nonce); !r) return Err(r.error());
    return vault_core::item::seal_json(key.bytes(), aad.value_or(std::span<const std::uint8_t>{}), value, nonce);
}

// Creates an item when item.id is empty, otherwise replaces a live one. The checks and the sealing
// all come before the transaction opens, so a refusal writes nothing. The type and name are not
// validated here: callers do that first, and name is stored as passed, not item.name.
std::expected<Json, std::string> put_item_locked(const VaultState& state, Connection& conn, const PutItem& item,
                                                 std::string_view name, bool allow_passkey_drop) {
    if (!state.dek) return Err(std::string(kVaultLocked));
    const Dek key = *state.dek;
    const std::string scope = scope_of(conn);
    auto meta = get_vault_meta(conn, scope);
    if (!meta) return Err(meta.error());
    if (!*meta) return Err(std::string(kVaultLocked));

    std::optional<VaultItemRow> existing;
    std::int64_t old_count = 0;
    if (item.id) {
        auto row = get_item_row(conn, scope, *item.id);
        if (!row) return Err(row.error());
        if (!*row || (*row)->deleted) return Err(std::string(kItemNotFound));
        existing = std::move(**row);
        old_count = passkey_count_of(parsed_index(existing->idx));
    }
    const Json index = derive_index(item.type, item.data);
    // Stops a write that would lose passkeys: going from 2 to 1 fails unless allow_passkey_drop is
    // set. derive_index counts passkeys only for the password type, so changing such an item to a
    // note is refused as well.
    if (!allow_passkey_drop && passkey_count_of(index) < old_count) return Err(std::string("internal_error"));

    std::string body;
    // The text is made only to measure its size in bytes and is wiped at once, since it holds the
    // item's data in the clear. dump() can throw, for example on invalid UTF-8, and that becomes
    // an error string.
    try {
        body = item.data.dump();
    } catch (const std::exception& e) {
        return Err(std::string(e.what()));
    }
    const std::size_t size = body.size();
    common::wipe(body.data(), body.size());
    if (size > kMaxItemBytes) return Err(std::string(kItemTooLarge));

    // The limits bind new items only, so a full vault can still be edited. The first count covers
    // live items without passkeys; the second covers every row of the scope, so deleted rows and
    // passkey records use up room too.
    if (!existing) {
        auto st = Statement::prepare(conn,
                                     "SELECT COUNT(*) FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 AND "
                                     "item_type != 'passkey'");
        if (!st) return Err(st.error());
        if (auto b = st->bind(1, std::string_view(scope)); !b) return Err(b.error());
        if (auto s = st->step(); !s) return Err(s.error());
        if (st->column_int(0) >= kMaxLiveItems) return Err(std::string(kVaultFull));
        auto all = Statement::prepare(conn, "SELECT COUNT(*) FROM vault_items WHERE workspace_id = ?1");
        if (!all) return Err(all.error());
        if (auto b = all->bind(1, std::string_view(scope)); !b) return Err(b.error());
        if (auto s = all->step(); !s) return Err(s.error());
        if (all->column_int(0) >= kMaxRows) return Err(std::string(kVaultFull));
    }

    std::string id;
    if (existing) {
        id = existing->id;
    } else {
        auto fresh = common::uuid_v4();
        if (!fresh) return Err(fresh.error());
        id = *fresh;
    }
    // The id has to be settled before sealing, because the associated data ties the sealed text to
    // the vault id and item id. item_with_stripped_data must rebuild the same pair to decrypt it.
    auto aad = vault_core::aad::item_aad((*meta)->vault_id, id);
    if (!aad) return Err(aad.error());
    auto sealed = encrypt_data(key, std::span<const std::uint8_t>(*aad), item.data);
    if (!sealed) return Err(sealed.error());

    VaultItemRow row;
    // An update starts from the stored row, so created_at stays, and favorite and sync_mode stay
    // unless the request sets them. A new row starts at version 1 with mode "inherit" by default.
    if (existing) {
        row = *existing;
        row.version += 1;
        if (item.favorite) row.favorite = *item.favorite;
        if (item.sync) row.sync_mode = *item.sync;
    } else {
        row.id = id;
        row.workspace_id = scope;
        row.vault_id = (*meta)->vault_id;
        row.created_at = iso8601_now();
        row.favorite = item.favorite.value_or(false);
        row.sync_mode = item.sync.value_or("inherit");
        row.version = 1;
    }
    // Replaced on both paths; the sealed data takes the place of the old data and is not merged
    // with it.
    row.item_type = item.type;
    row.name = std::string(name);
    row.idx = index.dump();
    row.nonce = sealed->first;
    row.data = sealed->second;
    row.updated_at = now_unix_millis();
    row.deleted = false;
    Json envelope = item_envelope(row);

    // Judged on the row after the changes, so a request that switches the sync mode takes effect
    // with this same write.
    const bool queue = sync_flag(row, **meta);
    auto tx = sync::store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    // The key is handed over only when the change is to be queued. An error here returns before
    // commit().
    if (auto w = upsert_item_row(conn, row, queue ? &key : nullptr); !w) return Err(w.error());
    if (auto c = tx->commit(); !c) return Err(c.error());
    return envelope;
}

// Writes items whose names start with "__" and skips the length limit and the secret-name test of
// check_put_item. The browser item is still refused, and passkeys may not be dropped.
std::expected<Json, std::string> put_internal_item_locked(const VaultState& state, Connection& conn,
                                                          std::optional<std::string> id, std::string_view type,
                                                          std::string_view name, const Json& data,
                                                          std::string_view sync_mode) {
    if (name.size() <= 1 || !name.starts_with("__")) return Err(std::string("internal items are named __\u2026"));
    if (auto r = reject_reserved_item_name(name); !r) return Err(r.error());
    if (!is_writable_type(type) || !is_sync_mode(sync_mode) || !data.is_object())
        return Err(std::string("invalid internal item"));
    PutItem item;
    item.id = std::move(id);
    item.type = std::string(type);
    item.name = std::string(name);
    item.sync = std::string(sync_mode);
    item.data = data;
    return put_item_locked(state, conn, item, name, false);
}

// Surrounds put_item_locked with the passkey steps. Failures up to and including that call are
// returned as errors; one that comes after its commit goes into later_error, so the caller knows
// the item was stored.
std::expected<PutOutcome, std::string> put_transaction(const VaultState& state, Connection& conn,
                                                       const PutItem& record, std::string_view name) {
    const std::string scope = scope_of(conn);
    auto meta = get_vault_meta(conn, scope);
    if (!meta) return Err(meta.error());
    if (!*meta) return Err(std::string(kVaultLocked));
    if (!state.dek) return Err(std::string(kVaultLocked));
    if (record.id) {
        // The id of a passkey record or a secret item is answered like an unknown id, which hides
        // its existence. An id without a row passes these tests and is refused in put_item_locked.
        auto is = passkey_store::is_record(conn, scope, *record.id);
        if (!is) return Err(is.error());
        if (*is) return Err(std::string(kItemNotFound));
        auto row = get_item_row(conn, scope, *record.id);
        if (!row) return Err(row.error());
        if (*row && is_secret_item_name((*row)->name)) return Err(std::string(kItemNotFound));
    }
    PutItem item = record;
    // Must run before put_item_locked, so that the passkey count and the sealed text reflect item
    // as this step leaves it.
    if (auto p = apply_passkey_provenance(conn, scope, (*meta)->vault_id, *state.dek, item); !p) return Err(p.error());
    auto envelope = put_item_locked(state, conn, item, name, false);
    if (!envelope) return Err(envelope.error());
    PutOutcome out{std::move(*envelope), std::nullopt};
    // The passkey records follow only a sync mode the request names; an omitted one leaves them
    // alone.
    if (item.sync && out.envelope["id"].is_string()) {
        auto f = passkey_store::follow_sync_mode(conn, scope, (*meta)->vault_id, *state.dek,
                                                 out.envelope["id"].get<std::string>(), *item.sync);
        if (!f) out.later_error = f.error();
    }
    // Reached even when later_error is set, because the item is already committed by then.
    refresh_snapshot_for_conn(conn, scope);
    return out;
}

std::expected<void, std::string> delete_transaction(Connection& conn, std::string_view id) {
    const std::string scope = scope_of(conn);
    auto row = get_item_row(conn, scope, id);
    if (!row) return Err(row.error());
    if (!*row || is_secret_item_name((*row)->name)) return Err(std::string(kItemNotFound));
    // A repeated delete succeeds without writing. This test comes after the secret-name test, so a
    // deleted secret item still answers kItemNotFound.
    if ((*row)->deleted) return {};
    if ((*row)->item_type == "passkey") return Err(std::string(kItemNotFound));
    auto meta = get_vault_meta(conn, scope);
    if (!meta) return Err(meta.error());
    if (!*meta) return Err(std::string(kVaultLocked));
    const bool queue = sync_flag(**row, **meta);
    {
        // The item's tombstone and the removal of its passkey records share one transaction and
        // one timestamp, so neither is committed without the other.
        auto tx = sync::store::Transaction::begin(conn);
        if (!tx) return Err(tx.error());
        const std::int64_t now = now_unix_millis();
        if (auto t = tombstone_item_row(conn, scope, id, now, queue); !t) return Err(t.error());
        if (auto d = passkey_store::delete_with_login(conn, scope, id, now, queue); !d) return Err(d.error());
        if (auto c = tx->commit(); !c) return Err(c.error());
    }
    // Placed after the block so that the transaction object is gone and the refresh sees the
    // committed delete.
    refresh_snapshot_for_conn(conn, scope);
    return {};
}

std::expected<Json, std::string> list_read(Connection& conn) { return listing(conn, nullptr); }

std::expected<Json, std::string> search_read(Connection& conn, std::string_view normalized_query) {
    const std::string q(normalized_query);
    return listing(conn, &q);
}

std::expected<Json, std::string> item_with_stripped_data(Connection& conn, std::string_view scope,
                                                         std::string_view vault_id, const Dek& key,
                                                         std::string_view id) {
    auto row = get_item_row(conn, scope, id);
    if (!row) return Err(row.error());
    if (!*row || (*row)->deleted) return Err(std::string(kItemNotFound));
    const VaultItemRow& r = **row;
    // Hidden items, passkey records and rows with nothing to decrypt all give the same answer as a
    // missing id.
    if (r.name == kBrowserItem || is_secret_item_name(r.name) || r.item_type == "passkey" || !r.nonce || !r.data)
        return Err(std::string(kItemNotFound));
    auto aad = vault_core::aad::item_aad(vault_id, r.id);
    if (!aad) return Err(aad.error());
    auto data = vault_core::item::decrypt_blob(key.bytes(), *aad, *r.nonce, *r.data);
    if (!data) return Err(data.error());
    // Passkeys of a login can live in records of their own. Those whose login_id matches are
    // folded into the data; if combined_body gives no result, the item's own data is returned
    // unmerged.
    if (r.item_type == "password") {
        auto records = passkey_store::load_all(conn, scope, vault_id, key);
        if (!records) return Err(records.error());
        std::vector<passkey_store::Record> mine;
        for (auto& rec : *records)
            if (rec.login_id == r.id) mine.push_back(std::move(rec));
        if (!mine.empty())
            if (auto merged = passkey_store::combined_body(r.id, *data, mine)) *data = std::move(*merged);
    }
    // Has to follow the merge, otherwise secrets brought in from the passkey records would reach
    // the caller.
    vault_core::item::strip_passkey_secrets(*data);
    Json envelope = item_envelope(r);
    envelope["data"] = std::move(*data);
    return envelope;
}

std::expected<Json, std::string> get_read(Connection& conn, const Dek& key, std::string_view id) {
    const std::string scope = scope_of(conn);
    auto meta = get_vault_meta(conn, scope);
    if (!meta) return Err(meta.error());
    if (!*meta) return Err(std::string(kVaultLocked));
    return item_with_stripped_data(conn, scope, (*meta)->vault_id, key, id);
}

// Tells listeners about a change and then notifies the sync outbox. Call it after the commit and
// outside with_conn, which it enters itself.
void announce_local_change(framework::AppHandle& app, const Json& id, std::string_view op) {
    Json payload = Json::object();
    payload["id"] = id;
    payload["op"] = std::string(op);
    // The change is already stored, so a failing event must neither turn it into an error nor keep
    // the outbox from being notified.
    try {
        app.emit(std::string(kChangedEvent), payload);
    } catch (...) {
    }
    // Stays at kLocalScope when there is no database state or the scope cannot be read.
    std::string scope(kLocalScope);
    if (auto* db = app.try_state<sync::SyncDb>())
        if (auto s = db->with_conn([](Connection& c) -> std::expected<std::string, std::string> { return scope_of(c); }))
            scope = *s;
    sync::engine::notify_outbox(app, scope);
}

void announce_local_change(framework::AppHandle& app, std::string_view id, std::string_view op) {
    // Wrapping the id in Json selects the other overload; passing the view on would call this one
    // again.
    announce_local_change(app, Json(std::string(id)), op);
}

}  // namespace quorvy::vault

namespace quorvy::vault_site_keys {

namespace {
bool is_ip_literal(std::string_view key) {
    if (key.find(':') != std::string_view::npos) return true;
    int dots = 0;
    for (char c : key) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}
}  // namespace

// Entry i answers hosts[i], with null where there is no key, the key has no dot or it is an IP
// address. Hosts beyond kMaxHosts are dropped, so the result can be shorter than the input.
common::json::Json vault_site_keys(const std::vector<std::string>& hosts) {
    common::json::Json out = common::json::Json::array();
    const std::size_t n = std::min(hosts.size(), kMaxHosts);
    for (std::size_t i = 0; i < n; ++i) {
        auto key = vault_core::matching::site_key(hosts[i]);
        if (!key || key->find('.') == std::string::npos || is_ip_literal(*key))
            out.push_back(nullptr);
        else
            out.push_back(*key);
    }
    return out;
}

}  // namespace quorvy::vault_site_keys
