/*
 * Carries out WebAuthn passkey registration and assertion against vault items, in two phases per
 * ceremony. prepare_create and prepare_assert run the shared request checks, read the vault and
 * return a self-contained prepared value with ranked candidates. finish_create and finish_assert
 * take that value by move or copy together with the verdict, refuse verdicts that do not fit it,
 * and build the signed or encoded response. No state is kept here between the phases, so whatever
 * the second needs must travel in the prepared value. The anonymous helpers do the CBOR, key, hash
 * and signature work through libcbor and OpenSSL.
 */
#include "ceremony/authenticator.hpp"

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <tuple>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "vault_core/matching.hpp"
#include "vault_core/time.hpp"

namespace quorvy::ceremony {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = CeremonyError::Kind;
namespace b64 = common::base64;

constexpr std::int64_t kEs256 = -7;
// Registrations and assertions are both user-present and verified (the
// vault is unlocked and the user approved in the app); synced passkeys are
// backup-eligible and backed up.
constexpr std::uint8_t kFlagsAssert = 0x01 | 0x04 | 0x08 | 0x10;
// Adds the bit that says attested credential data follows the header, so this value belongs with
// the AAGUID, credential id and COSE key that finish_create appends. The assertion flags come to
// 0x1d and these to 0x5d.
constexpr std::uint8_t kFlagsCreate = kFlagsAssert | 0x40;

std::unexpected<CeremonyError> fail(Kind kind) { return std::unexpected(CeremonyError(kind)); }
std::unexpected<CeremonyError> fail_internal(std::string text) {
  return std::unexpected(CeremonyError::internal(std::move(text)));
}

std::string b64u(std::span<const std::uint8_t> bytes) {
  return b64::encode(bytes, b64::Alphabet::url_safe, b64::Padding::forbidden);
}
std::string b64u(std::string_view bytes) { return b64::encode(bytes, b64::Alphabet::url_safe, b64::Padding::forbidden); }

// Stored keys and handles came from this authenticator or from an import:
// either alphabet, padded or not.
std::optional<Bytes> decode_any(std::string_view text) {
  // The order of attempts does not change the result for text without special characters, because
  // the two alphabets differ just in their last two symbols. Text holding "-" or "_" fails the
  // standard alphabet and is picked up by the url-safe one.
  for (auto a : {b64::Alphabet::standard, b64::Alphabet::url_safe})
    for (auto p : {b64::Padding::required, b64::Padding::forbidden})
      if (auto d = b64::decode(text, a, p)) return std::move(*d);
  return std::nullopt;
}

Bytes sha256(std::string_view data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// CBOR items through libcbor; a map keeps its pairs in the order they are added.
struct CborFree {
  // cbor_decref takes the address of a pointer and may null it; here that is the by-value
  // parameter, which is harmless as the unique_ptr is already giving it up.
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using Cbor = std::unique_ptr<cbor_item_t, CborFree>;

// libcbor writes an integer at its item's width, so the narrowest width gives the shortest form.
Cbor cbor_int(std::int64_t v) {
  // CBOR stores a negative v as the unsigned number -1 - v: -7 becomes 6. Subtracting in this
  // order also keeps the smallest int64 in range, where plain negation would overflow.
  const bool negative = v < 0;
  const std::uint64_t n = negative ? static_cast<std::uint64_t>(-1 - v) : static_cast<std::uint64_t>(v);
  if (n <= 0xff) return Cbor(negative ? cbor_build_negint8(static_cast<std::uint8_t>(n)) : cbor_build_uint8(static_cast<std::uint8_t>(n)));
  if (n <= 0xffff)
    return Cbor(negative ? cbor_build_negint16(static_cast<std::uint16_t>(n)) : cbor_build_uint16(static_cast<std::uint16_t>(n)));
  if (n <= 0xffffffff)
    return Cbor(negative ? cbor_build_negint32(static_cast<std::uint32_t>(n)) : cbor_build_uint32(static_cast<std::uint32_t>(n)));
  return Cbor(negative ? cbor_build_negint64(n) : cbor_build_uint64(n));
}
Cbor cbor_bytes(std::span<const std::uint8_t> b) { return Cbor(cbor_build_bytestring(b.data(), b.size())); }
Cbor cbor_text(std::string_view t) {
  return Cbor(cbor_build_stringn(t.data(), t.size()));
}
// Builds a definite map of the pairs in order; empty when libcbor runs out of memory.
std::optional<Cbor> cbor_map(std::vector<std::pair<Cbor, Cbor>> pairs) {
  Cbor map(cbor_new_definite_map(pairs.size()));
  if (!map) return std::nullopt;
  // cbor_map_add takes its own reference to key and value, so the handles in pairs still release
  // theirs when the vector goes away. A null handle means an earlier build call failed, and it
  // must be caught before it reaches libcbor.
  for (auto& [k, v] : pairs) {
    if (!k || !v) return std::nullopt;
    if (!cbor_map_add(map.get(), cbor_pair{.key = k.get(), .value = v.get()})) return std::nullopt;
  }
  return map;
}
// Accepts the empty result of cbor_map directly, so a caller can nest the two calls and test for
// failure once. The buffer comes from libcbor's allocator and is copied out, then released with
// free on both paths.
std::optional<Bytes> cbor_encode(const std::optional<Cbor>& item) {
  if (!item) return std::nullopt;
  unsigned char* buffer = nullptr;
  std::size_t size = 0;
  const std::size_t length = cbor_serialize_alloc(item->get(), &buffer, &size);
  if (length == 0) {
    free(buffer);
    return std::nullopt;
  }
  Bytes out(buffer, buffer + length);
  free(buffer);
  return out;
}

// The returned text is both hashed for the signature and sent to the caller. It must be built once
// and reused byte for byte, since a second serialisation that differed at all would make the
// signature fail. crossOrigin can be a constant because check_common has already refused
// cross-origin requests.
std::string client_data(std::string_view type, std::span<const std::uint8_t> challenge, std::string_view origin) {
  Json c = Json::object();
  c["type"] = type;
  c["challenge"] = b64u(challenge);
  c["origin"] = origin;
  c["crossOrigin"] = false;
  return c.dump();
}

// Lays out the fixed 37-byte start of the authenticator data: 32 bytes of SHA-256 over the RP ID,
// one flags byte and a four-byte counter. The RP ID must be the normalised one from check_common,
// as the hash depends on its exact spelling.
Bytes auth_data_head(std::string_view rp_id, std::uint8_t flags) {
  Bytes out = sha256(rp_id);
  out.push_back(flags);
  out.insert(out.end(), 4, 0);  // sign count 0
  return out;
}

// An id in this list marks a passkey as removed even while its entry is still among the item's
// passkeys, so lookups here test both.
bool deleted_in(const VaultItemView& item, std::string_view id) {
  return std::ranges::find(item.deleted_credential_ids, id) != item.deleted_credential_ids.end();
}

// Expects rp_id to be normalised already, as just the stored side is normalised here. Returns the
// first live match, or null; the pointer goes into item and lasts no longer than it does.
const PasskeyView* live_passkey_for(const VaultItemView& item, std::string_view rp_id) {
  for (const auto& p : item.passkeys)
    if (normalize_rp_id(p.rp_id) == rp_id && !deleted_in(item, p.credential_id)) return &p;
  return nullptr;
}

// With route set, any surface but prompt is accepted; without it, any surface but second. A
// surface that is neither of the two fits both cases.
bool surface_fits(bool route, Surface s) { return route ? s != Surface::prompt : s != Surface::second; }

// The checks both ceremonies share, in one order.
Result<std::string> check_common(std::string_view origin_text, std::string_view rp_id, const Bytes& challenge,
                                 bool cross_origin, bool same_origin_with_ancestors) {
  // The order decides which error a caller sees when several things are wrong: origin, RP ID,
  // ancestors, cross-origin flag, then challenge length. On success the result is the normalised
  // RP ID, which later steps use in place of the request's text.
  auto origin = parse_origin(origin_text);
  if (!origin) return std::unexpected(origin.error());
  auto rp = check_rp_id(*origin, rp_id);
  if (!rp) return rp;
  if (!same_origin_with_ancestors) return fail(Kind::cross_origin_refused);
  if (cross_origin) return fail(Kind::invalid_input);
  // Both ends are allowed: 16 and 65536 bytes pass, 15 and 65537 do not.
  if (challenge.size() < 16 || challenge.size() > 65536) return fail(Kind::invalid_input);
  return rp;
}

Result<Pkey> load_key(const common::SecretBytes& stored) {
  auto der = decode_any(stored.view());
  if (!der) return fail_internal("the stored passkey key does not read");
  // From here the key bytes live in a SecretBytes, and the plain decode buffer is wiped before any
  // parsing, so the early returns below need no extra cleanup of it.
  common::SecretBytes wiped(*der);
  common::wipe(der->data(), der->size());
  // d2i moves this pointer past what it has read, so it must be a separate variable and not the
  // buffer's own address.
  const unsigned char* p = wiped.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(wiped.size()));
  if (!info) return fail_internal("the stored passkey key does not read");
  // EVP_PKCS82PKEY builds an independent key, so info is freed straight after, before the result
  // is tested, and no path leaks it.
  Pkey key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key || !EVP_PKEY_is_a(key.get(), "EC")) return fail_internal("the stored passkey key does not read");
  return key;
}

// Signs data with ECDSA over SHA-256 and returns the DER form that WebAuthn expects. The data is
// hashed inside, so callers pass the raw bytes, not a digest.
Result<Bytes> es256_sign(EVP_PKEY* key, std::span<const std::uint8_t> data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  // The call with a null buffer just asks for the largest possible signature size.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1)
    return fail_internal("signature operation failed");
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1)
    return fail_internal("signature operation failed");
  // A DER signature varies in length with its two integers, so the second call may write fewer
  // bytes than were reserved. Without the trim, stray zero bytes would follow the signature.
  sig.resize(len);
  return sig;
}

}  // namespace

// Uses the numeric value of kind_ as an index, so the strings must stay in the order of the Kind
// enumerators. A new kind needs its string at the same position, or later codes shift and the last
// index runs past the array.
std::string_view CeremonyError::code() const {
  static constexpr std::string_view kCodes[] = {
      "vault_locked", "busy", "preempted", "invalid_input", "invalid_origin", "rpid_not_allowed",
      "cross_origin_refused", "unsupported_algorithm", "no_credentials", "denied_cooldown", "user_denied",
      "approval_timeout", "excluded", "not_found", "internal_error", "approval_not_permitted", "approval_too_soon",
  };
  return kCodes[static_cast<std::size_t>(kind_)];
}

Result<Origin> parse_origin(std::string_view text) {
  auto t = common::trim(text);
  auto lower = common::ascii_lower(t);
  Origin o;
  std::string_view rest;
  if (lower.starts_with("https://")) {
    o.scheme = "https";
    rest = t.substr(8);
  } else if (lower.starts_with("http://")) {
    o.scheme = "http";
    rest = t.substr(7);
  } else {
    return fail(Kind::invalid_origin);
  }
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail(Kind::invalid_origin);
    host = rest.substr(0, close + 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(Kind::invalid_origin);
      port = after.substr(1);
      if (port.empty()) return fail(Kind::invalid_origin);
    }
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return fail(Kind::invalid_origin);
  }
  if (host.empty()) return fail(Kind::invalid_origin);
  for (char c : host) {
    // isalnum needs a value in the unsigned char range; a negative char would be undefined
    // behaviour. Non-ASCII bytes are refused whatever the locale says about them, so an
    // internationalised host has to arrive in its ASCII form.
    auto u = static_cast<unsigned char>(c);
    bool ok = std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '[' || c == ']' || c == ':';
    if (u >= 0x80 || !ok) return fail(Kind::invalid_origin);
  }
  o.host = common::ascii_lower(host);
  if (!port.empty()) {
    if (port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
      return fail(Kind::invalid_origin);
    // At most five digits get here, so stoul can neither throw nor overflow, and the range test
    // catches values such as 70000. Leading zeros are accepted: "00443" counts as 443.
    unsigned long n = std::stoul(std::string(port));
    if (n > 65535) return fail(Kind::invalid_origin);
    if (!((o.scheme == "https" && n == 443) || (o.scheme == "http" && n == 80)))
      o.port = static_cast<std::uint16_t>(n);
  }
  if (o.scheme == "http" && o.host != "localhost") return fail(Kind::invalid_origin);
  return o;
}

// Gives RP IDs one spelling so that they can be compared as plain strings: " Example.COM. "
// becomes "example.com". One trailing dot is removed, not several. Both sides of a comparison must
// go through this.
std::string normalize_rp_id(std::string_view text) {
  auto out = common::ascii_lower(common::trim(text));
  if (out.ends_with('.')) out.pop_back();
  return out;
}

// Accepts the RP ID when it equals the origin's host or is a parent domain of it, and returns it
// normalised. For host "login.example.com" and RP ID "example.com", the character at 17 - 11 - 1 =
// 5 is the dot, so it passes. For "notexample.com" the character at 14 - 11 - 1 = 2 is "t", so it
// fails.
Result<std::string> check_rp_id(const Origin& origin, std::string_view rp_id) {
  auto rp = normalize_rp_id(rp_id);
  auto host = origin.host;
  if (host.ends_with('.')) host.pop_back();
  if (rp.empty()) return fail(Kind::rpid_not_allowed);
  // An exact match returns before the suffix rules, which is what lets "localhost" and IP address
  // hosts be used as their own RP ID.
  if (rp == host) return rp;
  // A suffix must hold a dot and be registrable: site_key refuses public suffixes.
  bool suffix = host.size() > rp.size() && host.ends_with(rp) && host[host.size() - rp.size() - 1] == '.';
  bool ip = host.find(':') != std::string::npos ||
            std::ranges::all_of(host, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  if (suffix && !ip && rp.find('.') != std::string::npos && vault_core::matching::site_key(rp)) return rp;
  return fail(Kind::rpid_not_allowed);
}

// Sorts best score first, with ties broken by name and ids so that the same vault gives the same
// order each time. Call it after the last candidate is added, since preselect is worked out from
// the first two places.
void order_candidates(std::vector<Candidate>& c) {
  std::ranges::sort(c, [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return std::tie(a.item_name, a.credential_id, a.item_id) < std::tie(b.item_name, b.credential_id, b.item_id);
  });
  for (auto& x : c) x.preselect = false;
  // Preselects a single clear winner: 140 or more and no equal beside it. Scores of 160 and 150
  // preselect the first, 150 and 150 preselect none, and a lone 120 stays unselected.
  if (!c.empty() && c[0].score >= 140 && (c.size() == 1 || c[1].score != c[0].score)) c[0].preselect = true;
}

// Ranks the items that could take the new passkey. Having no candidates is not an error here,
// because finish_create can also make a new item.
Result<CreatePrepared> prepare_create(const CreateRequest& req, VaultRead& vault, Clock&, bool,
                                      std::uint64_t request_id) {
  auto rp = check_common(req.origin, req.rp_id, req.challenge, req.cross_origin, req.same_origin_with_ancestors);
  if (!rp) return std::unexpected(rp.error());
  if (req.user_id.empty() || req.user_id.size() > 64) return fail(Kind::invalid_input);
  // An empty list states no preference and passes; a list that lacks ES256 is refused, as no other
  // key type is made here.
  if (!req.algorithms.empty() && std::ranges::find(req.algorithms, kEs256) == req.algorithms.end())
    return fail(Kind::unsupported_algorithm);
  auto items = vault.password_items();
  if (!items) return std::unexpected(items.error());

  CreatePrepared p;
  p.request_id = request_id;
  p.origin = req.origin;
  p.rp_id = *rp;
  p.rp_name = req.rp_name;
  p.challenge = req.challenge;
  p.user_id = req.user_id;
  p.user_name = req.user_name;
  p.user_display_name = req.user_display_name;
  p.exclude_credential_ids = req.exclude_credential_ids;
  p.cred_props = req.cred_props;
  const auto handle = b64u(req.user_id);
  for (const auto& item : *items) {
    const PasskeyView* held = live_passkey_for(item, p.rp_id);
    bool site = item.url_host && vault_core::matching::same_site(*item.url_host, p.rp_id);
    std::int32_t score = 0;
    // The first matching case wins. 160 means the item already holds a passkey for this same
    // account; 120 means its host is on the same site, raised to 150 when the user names are
    // equal; 110 means it holds a passkey for this RP under another or no handle. Other items are
    // skipped.
    if (held && held->user_handle && *held->user_handle == handle)
      score = 160;
    else if (site)
      score = 120 + (item.user_name && !req.user_name.empty() && *item.user_name == req.user_name ? 30 : 0);
    else if (held)
      score = 110;
    else
      continue;
    Candidate c{item.id, item.name, item.user_name};
    // Set whatever case gave the score: a same-site item scored 150 that holds a passkey is still
    // a replacement, and finish_create then demands an acknowledgement.
    if (held) {
      c.credential_id = held->credential_id;
      c.passkey_name = held->name;
      c.replaces = Replaces{held->credential_id, held->name, held->user_name};
    }
    c.score = score;
    p.candidates.push_back(std::move(c));
  }
  order_candidates(p.candidates);
  return p;
}

// Collects the live passkeys for the RP ID into two lists. candidates is for display and gets
// sorted, while credentials holds the key material in vault order, so entries must be matched by
// credential id and never by position.
Result<AssertPrepared> prepare_assert(const AssertRequest& req, VaultRead& vault, Clock&, bool route,
                                      std::uint64_t request_id) {
  auto rp = check_common(req.origin, req.rp_id, req.challenge, req.cross_origin, req.same_origin_with_ancestors);
  if (!rp) return std::unexpected(rp.error());
  auto items = vault.password_items();
  if (!items) return std::unexpected(items.error());

  AssertPrepared p;
  p.request_id = request_id;
  p.origin = req.origin;
  p.rp_id = *rp;
  p.challenge = req.challenge;
  // A request with user verification "required" turns route off, and finish_assert then refuses a
  // verdict from Surface::second.
  p.route = route && req.user_verification != "required";
  // An empty allow list means no filter, not that nothing is allowed.
  const bool listed = !req.allow_credential_ids.empty();
  for (const auto& item : *items) {
    for (const auto& key : item.passkeys) {
      if (normalize_rp_id(key.rp_id) != p.rp_id || deleted_in(item, key.credential_id)) continue;
      if (listed && std::ranges::find(req.allow_credential_ids, key.credential_id) == req.allow_credential_ids.end())
        continue;
      Candidate c{item.id, item.name, key.user_name ? key.user_name : item.user_name, key.credential_id, key.name};
      // The score is the same for all candidates of one request, and both values reach the
      // preselect limit. So a lone match is preselected, and two or more leave the choice open.
      c.score = listed ? 150 : 140;
      p.candidates.push_back(std::move(c));
      p.credentials.push_back({item.id, key.credential_id, key.user_handle, key.private_key});
    }
  }
  if (p.credentials.empty()) return fail(Kind::no_credentials);
  order_candidates(p.candidates);
  return p;
}

// True when a live passkey for this RP is named in exclude. Ids are compared as text, so they must
// use the stored encoding. An empty list excludes nothing, and neither does an id the item lists
// as deleted.
bool excluded_by(const std::vector<std::string>& exclude, std::string_view rp_id,
                 const std::vector<VaultItemView>& items) {
  const auto rp = normalize_rp_id(rp_id);
  for (const auto& item : items)
    for (const auto& key : item.passkeys)
      if (normalize_rp_id(key.rp_id) == rp && !deleted_in(item, key.credential_id) &&
          std::ranges::find(exclude, key.credential_id) != exclude.end())
        return true;
  return false;
}

// Settles which prepared credential a verdict means. Leaving the id out is accepted when there is
// exactly one; with several, guessing could sign for the wrong account, so it fails. A named id
// must be among those prepared.
Result<AssertTarget> assert_target(const AssertPrepared& p, const Verdict& v) {
  if (!v.credential_id) {
    if (p.credentials.size() == 1) return AssertTarget{p.credentials[0].item_id, p.credentials[0].credential_id};
    return fail_internal("assert verdict named no credential");
  }
  for (const auto& c : p.credentials)
    if (c.credential_id == *v.credential_id) return AssertTarget{c.item_id, c.credential_id};
  return fail(Kind::not_found);
}

Result<AssertResponse> finish_assert(AssertPrepared p, const Verdict& v, Clock&) {
  if (!v.approved) return fail(Kind::user_denied);
  if (!surface_fits(p.route, v.surface)) return fail_internal("verdict surface does not match the computed route");
  auto target = assert_target(p, v);
  if (!target) return std::unexpected(target.error());
  // This search cannot miss, because assert_target took the id from this same list; that is why
  // cred is used without an end check.
  auto cred = std::ranges::find(p.credentials, target->credential_id, &PreparedCredential::credential_id);
  auto key = load_key(cred->private_key);
  if (!key) return std::unexpected(key.error());

  AssertResponse r;
  r.credential_id = cred->credential_id;
  r.authenticator_data = auth_data_head(p.rp_id, kFlagsAssert);
  r.client_data_json = client_data("webauthn.get", p.challenge, p.origin);
  // The signature covers the authenticator data followed by the SHA-256 of the client data, in
  // that order. Verifiers rebuild the same bytes from the two response fields, so neither may
  // change after this point.
  Bytes signed_data = r.authenticator_data;
  auto hash = sha256(r.client_data_json);
  signed_data.insert(signed_data.end(), hash.begin(), hash.end());
  auto sig = es256_sign(key->get(), signed_data);
  if (!sig) return std::unexpected(sig.error());
  r.signature = std::move(*sig);
  // A stored handle that does not decode is left out rather than failing the sign-in, and to_json
  // then reports it as null.
  if (cred->user_handle)
    if (auto h = decode_any(*cred->user_handle)) r.user_handle = std::move(*h);
  return r;
}

// Settles the target item before drawing randomness or making a key, so a refused verdict costs
// nothing. Nothing is written to the vault here: the new passkey is returned as JSON in the
// result, beside either an item id or a new item name.
Result<CreateResult> finish_create(CreatePrepared p, const Verdict& v, Entropy& entropy, Clock& clock) {
  if (!v.approved) return fail(Kind::user_denied);
  if (!surface_fits(false, v.surface)) return fail_internal("verdict surface does not match the computed route");
  CreateResult out;
  if (v.item_id) {
    auto c = std::ranges::find(p.candidates, *v.item_id, &Candidate::item_id);
    if (c == p.candidates.end()) return fail_internal("verdict names an item that was never a candidate");
    // The verdict must repeat the id of the passkey that would be lost. An absent acknowledgement
    // compares unequal too, so silence is not consent.
    if (c->replaces && v.acknowledged_replacement != c->replaces->credential_id)
      return fail_internal("replacement was not acknowledged for the chosen item");
    out.item_id = c->item_id;
    out.response.item_id = c->item_id;
    out.response.item_name = c->item_name;
  } else {
    auto name = v.new_item_name ? std::string(common::trim(*v.new_item_name)) : std::string();
    if (name.empty()) return fail(Kind::invalid_input);
    out.new_item_name = name;
    out.response.item_name = name;
  }

  Bytes cred_id(16);
  if (auto f = entropy.fill(cred_id); !f) return std::unexpected(f.error());
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return fail_internal("key generation failed");
  // An uncompressed P-256 point is the byte 0x04, then 32 bytes of x and 32 of y. The exact checks
  // below are what allow the fixed offsets 1 and 33 when the COSE key is built.
  unsigned char point[65];
  std::size_t point_len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len) != 1 ||
      point_len != 65 || point[0] != 0x04)
    return fail_internal("key generation failed");
  unsigned char* spki = nullptr;
  int spki_len = i2d_PUBKEY(key.get(), &spki);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
  unsigned char* pk8 = nullptr;
  int pk8_len = info ? i2d_PKCS8_PRIV_KEY_INFO(info, &pk8) : -1;
  PKCS8_PRIV_KEY_INFO_free(info);
  // Either encoding may have succeeded alone, so both buffers are released here; freeing null is
  // allowed. The PKCS#8 buffer holds the private key and is cleared as it is freed.
  if (spki_len <= 0 || pk8_len <= 0) {
    OPENSSL_free(spki);
    OPENSSL_clear_free(pk8, pk8_len > 0 ? pk8_len : 0);
    return fail_internal("key generation failed");
  }
  Bytes public_der(spki, spki + spki_len);
  OPENSSL_free(spki);
  std::string private_b64 = b64::encode(std::span<const std::uint8_t>(pk8, static_cast<std::size_t>(pk8_len)));
  OPENSSL_clear_free(pk8, static_cast<std::size_t>(pk8_len));

  // COSE EC2 key, canonical order: kty, alg, crv, x, y.
  std::vector<std::pair<Cbor, Cbor>> cose_pairs;
  cose_pairs.emplace_back(cbor_int(1), cbor_int(2));
  cose_pairs.emplace_back(cbor_int(3), cbor_int(kEs256));
  cose_pairs.emplace_back(cbor_int(-1), cbor_int(1));
  cose_pairs.emplace_back(cbor_int(-2), cbor_bytes(std::span(point + 1, 32)));
  cose_pairs.emplace_back(cbor_int(-3), cbor_bytes(std::span(point + 33, 32)));
  const auto cose = cbor_encode(cbor_map(std::move(cose_pairs)));
  if (!cose) return fail_internal("the public key could not be encoded");

  auto& r = out.response;
  r.authenticator_data = auth_data_head(p.rp_id, kFlagsCreate);
  r.authenticator_data.insert(r.authenticator_data.end(), 16, 0);  // AAGUID
  // The credential id's length as two big-endian bytes: for 16 bytes, 0x00 then 0x10. The parts
  // add up to 37 + 16 + 2 + 16 = 71 bytes, and the COSE key follows with 77 more.
  r.authenticator_data.push_back(static_cast<std::uint8_t>(cred_id.size() >> 8));
  r.authenticator_data.push_back(static_cast<std::uint8_t>(cred_id.size()));
  r.authenticator_data.insert(r.authenticator_data.end(), cred_id.begin(), cred_id.end());
  r.authenticator_data.insert(r.authenticator_data.end(), cose->begin(), cose->end());
  std::vector<std::pair<Cbor, Cbor>> attestation;
  attestation.emplace_back(cbor_text("fmt"), cbor_text("none"));
  attestation.emplace_back(cbor_text("attStmt"), Cbor(cbor_new_definite_map(0)));
  // Copies the authenticator data as it stands, so each part must have been appended before this
  // line.
  attestation.emplace_back(cbor_text("authData"), cbor_bytes(r.authenticator_data));
  auto attestation_object = cbor_encode(cbor_map(std::move(attestation)));
  if (!attestation_object) return fail_internal("the attestation object could not be encoded");
  r.attestation_object = std::move(*attestation_object);
  r.client_data_json = client_data("webauthn.create", p.challenge, p.origin);
  if (r.client_data_json.empty()) return fail_internal("clientDataJSON could not be built");
  r.credential_id = b64u(cred_id);
  r.public_key_der = public_der;
  r.cred_props = p.cred_props;

  const auto now_ms = clock.unix_millis();
  // The record to be stored. The credential id and user handle use unpadded base64url, the form
  // prepare_create and prepare_assert compare against. The zero counter agrees with the one in the
  // authenticator data.
  Json& pk = out.passkey;
  pk = Json::object();
  pk["credentialId"] = r.credential_id;
  pk["rpId"] = p.rp_id;
  pk["userHandle"] = b64u(p.user_id);
  pk["userName"] = p.user_name;
  pk["userDisplayName"] = p.user_display_name;
  pk["name"] = p.rp_name.empty() ? p.rp_id : p.rp_name;
  pk["publicKeyAlgorithm"] = kEs256;
  pk["publicKeyDer"] = b64::encode(public_der);
  pk["privateKey"] = private_b64;
  // The JSON value holds its own copy of the key text, so the local one is wiped once it has been
  // assigned.
  common::wipe(private_b64.data(), private_b64.size());
  pk["signCount"] = 0;
  pk["createdAt"] = vault_core::time::iso8601_from_unix(clock.unix_secs());
  pk["lastUsedAt"] = nullptr;
  pk["updatedAtMs"] = now_ms;
  return out;
}

Json AssertResponse::to_json() const {
  Json j = Json::object();
  j["credentialIdB64u"] = credential_id;
  j["authenticatorDataB64u"] = b64u(authenticator_data);
  j["clientDataJsonB64u"] = b64u(client_data_json);
  j["signatureB64u"] = b64u(signature);
  // The key is present either way, with null for a missing handle, so readers need not test
  // whether it exists.
  j["userHandleB64u"] = user_handle ? Json(b64u(*user_handle)) : Json(nullptr);
  j["uv"] = uv;
  return j;
}

Json CreateResponse::to_json() const {
  Json j = Json::object();
  j["credentialIdB64u"] = credential_id;
  j["attestationObjectB64u"] = b64u(attestation_object);
  j["authenticatorDataB64u"] = b64u(authenticator_data);
  j["clientDataJsonB64u"] = b64u(client_data_json);
  j["publicKeyDerB64u"] = b64u(public_key_der);
  j["publicKeyAlgorithm"] = public_key_algorithm;
  j["transports"] = Json::array({"internal", "hybrid"});
  j["authenticatorAttachment"] = "platform";
  // The result is {"rk": true} when credProps was asked for and null otherwise; it follows the
  // request flag carried through from prepare_create.
  j["credProps"] = cred_props ? Json{{"rk", true}} : Json(nullptr);
  j["uv"] = uv;
  j["itemId"] = item_id;
  j["itemName"] = item_name;
  return j;
}

}  // namespace quorvy::ceremony
