/*
 * Builds, seals and opens vault exports, and lets an export run only against a one-time ticket.
 * Authorizing verifies the secret and mints the ticket; asking for the data redeems it, decrypts
 * the items under the state lock, and then returns the document as it is or seals it with a key
 * derived from the export password. Opening an envelope needs only its text and password, with no
 * ticket or vault state. Inner steps report an ExportError, which token_of logs and reduces to a
 * short token for the caller. Secrets are held in wiping guards so that early returns clear them
 * too.
 */
#include "vault/export.hpp"

#include <openssl/crypto.h>

#include <array>
#include <exception>

#include "command/command_table.hpp"
#include "common/base64.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "framework/framework.hpp"
#include "framework/state.hpp"
#include "sync/db/db.hpp"
#include "vault/clock.hpp"
#include "vault/items.hpp"
#include "vault/kdf_costs.hpp"
#include "vault/key_block.hpp"
#include "vault/lock.hpp"
#include "vault/rows.hpp"
#include "vault/sync_seam.hpp"
#include "vault/unlock.hpp"
#include "vault/wiped.hpp"
#include "vault_core/aad.hpp"
#include "vault_core/detail.hpp"
#include "vault_core/item.hpp"
#include "vault_core/time.hpp"
#include "vault_core/vault_key.hpp"
#include "vault_core/wrap.hpp"

namespace quorvy::vault_export {
namespace {

using Err = std::unexpected<std::string>;
using Json = common::json::Json;
using Kind = ExportError::Kind;
using sync::Statement;

auto log() { return common::logger("quorvy::vault::export"); }

std::unexpected<ExportError> fail(Kind kind, std::string detail = {}) {
    return std::unexpected(ExportError::of(kind, std::move(detail)));
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Counts code points by skipping UTF-8 continuation bytes, which have the form 10xxxxxx. In
// "pässword" the ä is C3 A9: C3 is counted and A9 is not, so 9 bytes give 8 characters.
std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool internal_name(std::string_view name) { return name.size() >= 2 && name.starts_with("__"); }

// A string kept until wiped on every path.
struct WipedString {
    std::string text;
    ~WipedString() { common::wipe(text.data(), text.size()); }
};

// Overwrites string values in place and descends through arrays and objects; object keys, numbers
// and booleans are left as they are.
void wipe_json(Json& value) {
    if (value.is_string()) {
        auto& s = value.get_ref<std::string&>();
        common::wipe(s.data(), s.size());
    } else if (value.is_structured()) {
        for (auto& v : value) wipe_json(v);
    }
}

}  // namespace

std::string_view ExportError::token() const {
    switch (kind_) {
        case Kind::password_required: return "export_password_required";
        case Kind::password_too_short: return "export_password_too_short";
        case Kind::password_too_long: return "export_password_too_long";
        case Kind::password_wrong: return "export_password_wrong";
        case Kind::unsupported: return "export_unsupported";
        case Kind::corrupt: return "export_corrupt";
        case Kind::failed: return "export_failed";
    }
    // Reached only if kind_ holds a value outside the enumerators; the switch has no default, so a
    // compiler can warn when a new kind lacks a token.
    return "export_failed";
}

// The four password kinds have fixed texts, so a detail passed along with one of them is ignored;
// the others return what was stored at the point of failure.
std::string ExportError::detail() const {
    switch (kind_) {
        case Kind::password_required: return "no export password supplied";
        case Kind::password_too_short: return "export password under the floor";
        case Kind::password_too_long: return "export password over the byte cap";
        case Kind::password_wrong: return "envelope did not open";
        default: return detail_;
    }
}

// Writes a log line on every call, so it should be called once per failure, at the point where the
// error leaves for the front end.
std::string token_of(const ExportError& error) {
    log()->warn("vault: export refused ({})", error.detail());
    return std::string(error.token());
}

std::expected<common::SecretBytes, ExportError> derive_export_key(std::string_view password,
                                                                  std::span<const std::uint8_t> salt,
                                                                  const KdfParams& params) {
    auto key = vault_core::kdf::derive_kek(bytes_of(password), salt, params);
    if (!key) return fail(Kind::unsupported, key.error().text());
    return std::move(*key);
}

std::expected<std::vector<std::uint8_t>, ExportError> decode_exact(std::string_view text, std::string_view what,
                                                                   std::size_t expected) {
    auto bytes = common::base64::decode(text);
    if (!bytes) return fail(Kind::corrupt, std::string(what) + " not base64: " + bytes.error());
    // Both a short and a long value are refused. A 16-byte salt is 24 base64 characters with
    // padding; if it decodes to 15 bytes, the detail reads "export salt is 15 bytes, expected 16".
    if (bytes->size() != expected)
        return fail(Kind::corrupt, std::string(what) + " is " + std::to_string(bytes->size()) + " bytes, expected " +
                                       std::to_string(expected));
    return std::move(*bytes);
}

std::expected<std::string, ExportError> seal_export(std::string_view document, std::string_view password,
                                                    const KdfParams& params) {
    if (password.empty()) return fail(Kind::password_required);
    // The cap is in bytes and the floor in characters. Seven ASCII letters are too short, eight
    // pass, and 1025 bytes are too long whatever they spell.
    if (password.size() > kMaxPasswordBytes) return fail(Kind::password_too_long);
    if (scalar_count(password) < kMinPasswordChars) return fail(Kind::password_too_short);
    std::array<std::uint8_t, 16> salt{};
    std::array<std::uint8_t, 12> nonce{};
    // Both are drawn anew for each export. GCM must not see a nonce twice under one key, and a
    // fresh salt also gives a fresh key when the same password is used again.
    if (auto r = vault_key::random_bytes(salt); !r) return fail(Kind::failed, r.error());
    if (auto r = vault_key::random_bytes(nonce); !r) return fail(Kind::failed, r.error());
    auto key = derive_export_key(password, salt, params);
    if (!key) return std::unexpected(key.error());
    // kAad is authenticated but not written to the envelope, so unseal_export has to supply the
    // same bytes or the tag will not match.
    auto sealed = vault_core::detail::gcm_seal(std::span<const std::uint8_t>(key->data(), key->size()), nonce,
                                               bytes_of(kAad), bytes_of(document));
    if (!sealed) {
        const bool init = sealed.error().starts_with("cipher init failed");
        return fail(Kind::failed, init ? sealed.error() : std::string("export encryption failed"));
    }
    try {
        Json kdf = Json::object();
        kdf["algo"] = "argon2id";
        kdf["salt"] = common::base64::encode(salt);
        // The costs travel with the envelope, so it can be opened later even if the costs used for
        // new exports have changed by then.
        kdf["mCostKib"] = params.m_cost_kib;
        kdf["tCost"] = params.t_cost;
        kdf["pCost"] = params.p_cost;
        Json env = Json::object();
        env["format"] = std::string(kFormat);
        env["version"] = 1;
        env["kdf"] = std::move(kdf);
        env["nonce"] = common::base64::encode(nonce);
        env["ct"] = common::base64::encode(*sealed);
        return env.dump(2);
    } catch (const std::exception& e) {
        return fail(Kind::failed, std::string("envelope serialize failed: ") + e.what());
    }
}

std::expected<std::string, ExportError> unseal_export(std::string_view content, std::string_view password) {
    if (password.empty()) return fail(Kind::password_required);
    // seal_export accepts no password this long, so it cannot be the right one; it is reported as
    // wrong without deriving a key.
    if (password.size() > kMaxPasswordBytes) return fail(Kind::password_wrong);
    auto parsed = common::parse_json(content);
    if (!parsed) return fail(Kind::corrupt, "envelope not json: " + parsed.error());
    const Json& env = *parsed;
    // Gives null both for an absent name and for a parent that is not an object, so a top-level
    // array or number ends as "not a quorvy vault export".
    auto member = [&](const Json& obj, std::string_view name) -> const Json* {
        if (!obj.is_object()) return nullptr;
        auto it = obj.find(name);
        return it == obj.end() ? nullptr : &*it;
    };
    const Json* format = member(env, "format");
    if (!format || !format->is_string() || format->get_ref<const std::string&>() != kFormat)
        return fail(Kind::unsupported, "not a quorvy vault export");
    const Json* version = member(env, "version");
    // Only the unsigned integer 1 passes. A 2 is logged as "Some(2)", while an absent version, the
    // string "1" or a negative number is logged as "None".
    if (!version || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1) {
        std::string seen = "None";
        if (version && version->is_number_unsigned()) seen = "Some(" + std::to_string(version->get<std::uint64_t>()) + ")";
        return fail(Kind::unsupported, "export version " + seen + " unsupported");
    }
    std::string algo, salt_text, nonce_text, ct_text;
    KdfParams params;
    {
        const Json* kdf = member(env, "kdf");
        if (!kdf) return fail(Kind::corrupt, "envelope unparseable: " + common::missing_field("kdf"));
        if (!kdf->is_object())
            return fail(Kind::corrupt, "envelope unparseable: " + common::invalid_type(*kdf, "struct ExportKdf"));
        auto ok = common::read_fields(*kdf, common::field_into("algo", algo), common::field_into("salt", salt_text),
                                      common::field_into("mCostKib", params.m_cost_kib),
                                      common::field_into("tCost", params.t_cost),
                                      common::field_into("pCost", params.p_cost));
        if (!ok) return fail(Kind::corrupt, "envelope unparseable: " + ok.error());
        auto rest = common::read_fields(env, common::field_into("nonce", nonce_text), common::field_into("ct", ct_text));
        if (!rest) return fail(Kind::corrupt, "envelope unparseable: " + rest.error());
    }
    if (algo != "argon2id") return fail(Kind::unsupported, "export kdf \"" + algo + "\" unsupported");
    // The costs come from the file and decide how much memory and time the derivation takes, so
    // they are bounded before it starts: 262144 KiB, or 256 MiB, passes and 262145 does not. Costs
    // handed to seal_export must lie in these ranges too, or its envelope cannot be opened here.
    if (params.m_cost_kib < 8 || params.m_cost_kib > 262144 || params.t_cost < 1 || params.t_cost > 24 ||
        params.p_cost < 1 || params.p_cost > 16)
        return fail(Kind::unsupported, "export kdf cost out of range (m=" + std::to_string(params.m_cost_kib) +
                                           " t=" + std::to_string(params.t_cost) +
                                           " p=" + std::to_string(params.p_cost) + ")");
    auto salt = decode_exact(salt_text, "export salt", 16);
    if (!salt) return std::unexpected(salt.error());
    auto nonce = decode_exact(nonce_text, "export nonce", 12);
    if (!nonce) return std::unexpected(nonce.error());
    auto ct = common::base64::decode(ct_text);
    if (!ct) return fail(Kind::corrupt, "export ciphertext not base64: " + ct.error());
    // Exactly 16 bytes get past this check: a tag over an empty document.
    if (ct->size() < 16) return fail(Kind::corrupt, "export ciphertext shorter than its tag");
    auto key = derive_export_key(password, *salt, params);
    if (!key) return std::unexpected(key.error());
    auto opened = vault_core::detail::gcm_open(std::span<const std::uint8_t>(key->data(), key->size()), *nonce,
                                               bytes_of(kAad), *ct);
    if (!opened) {
        // A bad key length is an internal failure, not something the user typed, so it gets its
        // own kind. For the rest, GCM cannot tell a wrong password from altered data, and both are
        // reported as password_wrong.
        if (opened.error().kind == vault_core::detail::GcmOpenError::key_length)
            return fail(Kind::failed, "cipher init failed: " + opened.error().message);
        return fail(Kind::password_wrong);
    }
    std::string_view text(reinterpret_cast<const char*>(opened->data()), opened->size());
    // Checked after the tag has matched, so a failure here means the sealed content itself was not
    // text.
    if (!common::is_valid_utf8(text)) return fail(Kind::corrupt, "sealed payload not utf-8: invalid utf-8 sequence");
    return std::string(text);
}

std::expected<std::string, std::string> assemble_items_json(sync::Connection& conn, std::string_view scope,
                                                            std::string_view vault_id, const vault::Dek& key) {
    // Deleted rows and passkey items are left out by the query, and rowid keeps the order steady
    // between exports. The loop reads the columns by position, so a change to the select list must
    // be carried into the column numbers below.
    auto st = Statement::prepare(conn,
                                 "SELECT id, item_type, name, favorite, nonce, data FROM vault_items\n"
                                 "              WHERE workspace_id = ?1 AND deleted = 0 AND item_type != 'passkey' "
                                 "ORDER BY rowid");
    if (!st) return Err(st.error());
    if (auto b = st->bind(1, scope); !b) return Err(b.error());
    Json items = Json::array();
    // Declared after items, so it is destroyed first, while the array still exists; this clears
    // the decrypted values when the loop returns early with an error.
    struct WipeItems {
        Json& items;
        ~WipeItems() { wipe_json(items); }
    } wipe_items{items};
    while (true) {
        auto more = st->step();
        if (!more) return Err(more.error());
        if (!*more) break;
        const std::string name = st->column_text(2);
        // Internal rows, named with a leading "__", and rows without a nonce or data are skipped
        // silently; they do not fail the export.
        if (internal_name(name) || st->column_is_null(4) || st->column_is_null(5)) continue;
        const std::string id = st->column_text(0);
        // The additional data is made from the vault id and the item id, so both must be the ones
        // the item was encrypted with. One item that does not decrypt ends the export with an
        // error, so no partial document is returned.
        auto aad = vault_core::aad::item_aad(vault_id, id);
        if (!aad) return Err(aad.error());
        auto data = vault_core::item::decrypt_blob(key.bytes(), *aad, st->column_text(4), st->column_text(5));
        if (!data) return Err(data.error());
        if (data->is_object()) {
            // Login data can carry passkey members of its own, which the type filter in the query
            // does not catch. Erasing an absent name does nothing.
            data->erase("passkeys");
            data->erase("passkeysDeleted");
        }
        Json item = Json::object();
        item["type"] = st->column_text(1);
        item["name"] = name;
        item["data"] = std::move(*data);
        item["favorite"] = st->column_int(3) != 0;
        items.push_back(std::move(item));
    }
    try {
        Json doc = Json::object();
        doc["version"] = 1;
        doc["exportedAt"] = vault_core::time::iso8601_from_unix(std::max<std::int64_t>(0, vault::now_unix()));
        doc["items"] = items;
        std::string out = doc.dump(2);
        // The document holds a copy of items, so it is wiped separately from the array that
        // WipeItems clears.
        wipe_json(doc);
        return out;
    } catch (const std::exception& e) {
        return Err(std::string("export serialize failed: ") + e.what());
    }
}

std::expected<std::string, std::string> export_data_core(vault::SharedVault& vault, sync::SyncDb& db, bool plaintext,
                                                         std::optional<std::string_view> password) {
    // The checks of seal_export are made here first, so an unusable password is refused before
    // anything is decrypted. An absent password counts as empty, which is also why *password can
    // be read further down without another test.
    if (!plaintext) {
        const std::string_view pw = password.value_or("");
        if (pw.empty()) return Err(token_of(ExportError::of(Kind::password_required)));
        if (pw.size() > kMaxPasswordBytes) return Err(token_of(ExportError::of(Kind::password_too_long)));
        if (scalar_count(pw) < kMinPasswordChars) return Err(token_of(ExportError::of(Kind::password_too_short)));
    }
    WipedString document;
    {
        // Held while the key is copied and the items are read, then released at the end of the
        // block, before the slow password derivation, so other commands need not wait for that.
        auto guard = vault::lock_state(vault);
        if (!guard) return Err(guard.error());
        if (!(*guard)->dek) return Err(std::string(vault::kVaultLocked));
        const vault::Dek key = *(*guard)->dek;
        auto built = db.with_conn([&](sync::Connection& conn) -> std::expected<std::string, std::string> {
            const std::string scope = vault::scope_of(conn);
            auto meta = vault::get_vault_meta(conn, scope);
            if (!meta) return Err(meta.error());
            // No metadata row is answered like a locked vault; a row without a kdf gets its own
            // token instead.
            if (!*meta) return Err(std::string(vault::kVaultLocked));
            auto kdf = vault::kdf_of(**meta);
            if (!kdf) return Err(kdf.error());
            if (!*kdf) return Err(std::string("vault_needs_bootstrap"));
            // Proves that the key in memory belongs to the stored row before any item is read with
            // it. Sizes are compared first because CRYPTO_memcmp reads the same count from both
            // sides; its running time does not depend on where they differ.
            const std::string computed = vault_core::wrap::key_check((*meta)->vault_id, key);
            const std::string& stored = (*kdf)->key_check;
            if (computed.size() != stored.size() || CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) != 0)
                return Err(std::string("vault_kdf_corrupt"));
            return assemble_items_json(conn, scope, (*meta)->vault_id, key);
        });
        if (!built) return Err(built.error());
        document.text = std::move(*built);
    }
    // Returns a copy, because document wipes its own text when the function ends.
    if (plaintext) return std::string(document.text);
    auto sealed = seal_export(document.text, *password, vault::calibrated_wrap_costs());
    if (!sealed) return Err(token_of(sealed.error()));
    return std::move(*sealed);
}

}  // namespace quorvy::vault_export

namespace quorvy::vault_export_ticket {
namespace {

using Err = std::unexpected<std::string>;
using Json = common::json::Json;
using App = framework::AppHandle*;
using Vault = command::State<framework::Shared<vault::VaultState>>;
using Db = command::State<sync::SyncDb>;
using Tickets = command::State<ExportTickets>;

template <class F>
auto guarded_task(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        return Err("vault task failed: " + std::string(e.what()));
    } catch (...) {
        return Err(std::string("vault task failed: unknown fault"));
    }
}

std::expected<Json, std::string> authorize_cmd(App app, Db db, Tickets tickets, std::string secret) {
    vault::Wiped wiped{&secret};
    return guarded_task([&]() -> std::expected<Json, std::string> {
        auto ok = vault::verify_secret_blocking(vault::vault_of(*app), db.value, secret);
        if (!ok) return Err(ok.error());
        // A secret that does not match is a normal answer, sent as JSON null; the error channel is
        // kept for checks that could not be carried out.
        if (!*ok) return Json(nullptr);
        auto ticket = tickets.value.mint(std::chrono::steady_clock::now());
        if (!ticket) return Err(ticket.error());
        return Json(*ticket);
    });
}

std::expected<std::string, std::string> data_cmd(Vault vault, Db db, Tickets tickets, std::string format,
                                                 std::optional<std::string> password,
                                                 std::optional<std::string> ticket) {
    vault::Wiped wiped{password ? &*password : nullptr, ticket ? &*ticket : nullptr};
    return guarded_task([&] {
        // Moving the string out leaves the optional engaged, so the pointer already held by wiped
        // stays valid. gated_export wipes the string that was moved into the request.
        ExportRequest req{format, std::move(password), vault.value.get(), &db.value};
        std::optional<std::string_view> presented;
        // A view into the handler's own parameter, which outlives the call.
        if (ticket) presented = *ticket;
        return gated_export(tickets.value, presented, std::chrono::steady_clock::now(), std::move(req));
    });
}

std::expected<std::string, std::string> unseal_cmd(std::string content, std::string password) {
    vault::Wiped wiped{&password};
    return guarded_task([&]() -> std::expected<std::string, std::string> {
        auto opened = vault_export::unseal_export(content, password);
        if (!opened) return Err(vault_export::token_of(opened.error()));
        return std::move(*opened);
    });
}

}  // namespace

// Turns 32 random bytes into 64 lowercase hex digits, so the byte 0xA7 becomes "a7". Storing the
// result replaces any earlier ticket, so only the latest one can be redeemed.
std::expected<std::string, std::string> ExportTickets::mint(std::chrono::steady_clock::time_point now) {
    auto bytes = vault_key::random_bytes(32);
    if (!bytes) return Err(bytes.error());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string ticket;
    for (auto b : *bytes) {
        ticket += kDigits[b >> 4];
        ticket += kDigits[b & 15];
    }
    common::wipe(bytes->data(), bytes->size());
    auto guard = slot_.lock("export ticket");
    if (!guard) return Err(guard.error());
    // The old text is wiped before the assignment, which could otherwise free its buffer with the
    // digits still in it.
    if ((*guard)->ticket) common::wipe((*guard)->ticket->data(), (*guard)->ticket->size());
    (*guard)->ticket = ticket;
    (*guard)->issued = now;
    return ticket;
}

std::expected<void, std::string> ExportTickets::redeem(std::optional<std::string_view> presented,
                                                       std::chrono::steady_clock::time_point now) {
    auto guard = slot_.lock("export ticket");
    if (!guard) return Err(guard.error());
    TicketSlot& slot = **guard;
    if (!slot.ticket) return Err(std::string("export_reauth_required"));
    // Age is tested before the presented text, so a late request is told "expired" whatever it
    // carries. A ticket issued at second 100 still works at exactly 160 and is dropped at any
    // later time.
    if (now - slot.issued > kTicketLifetime) {
        slot.ticket.reset();
        return Err(std::string("export_reauth_expired"));
    }
    const std::string& stored = *slot.ticket;
    // Equal size is required before the constant-time comparison. A mismatch leaves the stored
    // ticket in place, so the right one can still be used within its lifetime.
    if (presented && !presented->empty() && presented->size() == stored.size() &&
        CRYPTO_memcmp(presented->data(), stored.data(), stored.size()) == 0) {
        // Cleared under the same lock as the comparison, so two simultaneous requests cannot both
        // spend one ticket.
        slot.ticket.reset();
        return {};
    }
    return Err(std::string("export_reauth_required"));
}

std::expected<std::string, std::string> gated_export(ExportTickets& tickets, std::optional<std::string_view> ticket,
                                                     std::chrono::steady_clock::time_point now, ExportRequest request) {
    vault::Wiped wiped{request.password ? &*request.password : nullptr};
    // The ticket is spent before the format or the handles are looked at. A misspelled format, a
    // locked vault or a short export password therefore costs the ticket, and the user must
    // authorize again.
    if (auto r = tickets.redeem(ticket, now); !r) return Err(r.error());
    if (request.format != "encrypted" && request.format != "plaintext")
        return Err(std::string("export_format_unknown"));
    if (!request.vault) return Err(std::string(vault::kVaultLocked));
    if (!request.db) return Err(std::string(sync::kUnavailableOrLocked));
    std::optional<std::string_view> password;
    // Points into request, which this function owns until it returns, so the view holds for the
    // whole export.
    if (request.password) password = *request.password;
    return vault_export::export_data_core(*request.vault, *request.db, request.format == "plaintext", password);
}

void register_commands(command::CommandTable& table) {
    // Names follow the handlers' parameter order. Authorizing takes the app handle because the
    // vault is looked up from it, whereas the data command receives the state directly.
    table.bind_fn("vault_export_authorize", &authorize_cmd, {"app", "db", "tickets", "secret"});
    table.bind_fn("vault_export_data", &data_cmd, {"state", "db", "tickets", "format", "password", "ticket"});
    table.bind_fn("vault_export_unseal", &unseal_cmd, {"content", "password"});
}

}  // namespace quorvy::vault_export_ticket
