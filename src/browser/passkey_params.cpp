/*
 * Turns the untyped JSON of a passkey call into typed authenticator requests, and reduces a tab
 * address to its origin. Small readers each take one field and treat a missing or wrongly typed
 * value as absent, so the two request builders decide which absences are errors. A missing
 * challenge or user id ends in "invalid_input", while optional fields are left empty. Nothing here
 * keeps state, and the origin always comes from the caller, not from the payload.
 */
#include "browser/passkey_params.hpp"

#include <cmath>
#include <limits>

#include "browser_url/whatwg_url.hpp"
#include "common/base64.hpp"

namespace quorvy::browser::passkey::params {

namespace {

using Err = std::unexpected<std::string>;
namespace b64 = common::base64;

// Missing, non-string, empty and undecodable values all give none, so a zero-length challenge or
// user id is refused just like an absent one.
std::optional<std::vector<std::uint8_t>> b64u_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  // Padding is forbidden to match the bridge script, which strips the trailing "=" signs before
  // sending.
  auto d = b64::decode(it->get_ref<const std::string&>(), b64::Alphabet::url_safe, b64::Padding::forbidden);
  if (!d) return std::nullopt;
  return std::move(*d);
}

// The bridge script sends null for an option the page left out; null and "" both count as absent
// here.
std::optional<std::string> nonempty_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string text_or_empty(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Elements that are not strings are skipped, not reported. Credential ids stay base64url text and
// are not decoded here.
std::vector<std::string> texts(const Json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Zero and negative values mean no time-out, whichever number type the JSON holds: 60000 gives
// 60000, 1500.7 gives 1500, and -5 gives none.
std::optional<std::uint64_t> timeout_of(const Json& obj) {
  auto it = obj.find("timeoutMs");
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  // Tested before the signed case because is_number_integer also holds for unsigned numbers, and a
  // value above the int64 maximum would not survive a signed read.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    return v > 0 ? std::optional(v) : std::nullopt;
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v > 0 ? std::optional(static_cast<std::uint64_t>(v)) : std::nullopt;
  }
  double d = it->get<double>();
  // Written as a negation so that NaN, which fails every comparison, is turned away too.
  if (!(d > 0)) return std::nullopt;
  // This is 2^64, the first double outside the target range. Casting it or anything larger would
  // be undefined behaviour, so the result saturates.
  if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // Fractions are dropped; what is left of a value under 1 ms is no time-out, as 0 is.
  const auto whole = static_cast<std::uint64_t>(d);
  return whole > 0 ? std::optional(whole) : std::nullopt;
}

// Keeps the page's order and duplicates. A float counts when it is whole: -7.0 becomes -7, while
// -7.5 is dropped.
std::vector<std::int64_t> algorithms(const Json& obj) {
  std::vector<std::int64_t> out;
  auto it = obj.find("pubKeyCredParams");
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_number_integer()) {
      // Read as signed, a huge unsigned number would wrap to a negative one: 18446744073709551609
      // would come out as -7 and pass for an algorithm the page never named.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        continue;
      out.push_back(v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      // The lower bound is inclusive because -2^63 fits in int64; the upper is exclusive because
      // 2^63 does not. NaN fails the first test.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        out.push_back(static_cast<std::int64_t>(d));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> origin_of(std::string_view text) {
  auto u = url::parse(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || !u->host || u->host->empty()) return std::nullopt;
  std::string out = u->scheme + "://" + *u->host;
  if (u->port) out += ":" + std::to_string(*u->port);
  return out;
}

// The origin is parsed only when the payload names no rpId, so "invalid_origin" can arise only on
// that path.
std::expected<std::string, std::string> rp_id_or_default(const Json& payload, std::string_view origin) {
  if (auto rp = nonempty_text(payload, "rpId")) return *rp;
  auto o = ceremony::parse_origin(origin);
  if (!o) return Err("invalid_origin");
  return ceremony::normalize_rp_id(o->host);
}

// The relying party id is settled before the challenge is read, so when both are bad the caller
// sees the rp id error.
std::expected<ceremony::AssertRequest, std::string> assert_request(const Json& payload, std::string_view origin) {
  if (!payload.is_object()) return Err("invalid_input");
  auto rp = rp_id_or_default(payload, origin);
  if (!rp) return Err(rp.error());
  auto challenge = b64u_field(payload, "challengeB64u");
  if (!challenge) return Err("invalid_input");
  ceremony::AssertRequest r;
  r.origin = std::string(origin);
  r.rp_id = std::move(*rp);
  r.challenge = std::move(*challenge);
  r.allow_credential_ids = texts(payload, "allowCredentialIdsB64u");
  r.user_verification = nonempty_text(payload, "userVerification");
  r.timeout_ms = timeout_of(payload);
  return r;
}

// The order of checks fixes the error code. A missing user is reported first, then a bad origin,
// then a bad challenge, and only then a user that is not an object or has no usable id.
std::expected<ceremony::CreateRequest, std::string> create_request(const Json& payload, std::string_view origin) {
  if (!payload.is_object()) return Err("invalid_input");
  auto user = payload.find("user");
  if (user == payload.end()) return Err("invalid_input");
  auto rp = rp_id_or_default(payload, origin);
  if (!rp) return Err(rp.error());
  ceremony::CreateRequest r;
  r.rp_name = text_or_empty(payload, "rpName");
  auto challenge = b64u_field(payload, "challengeB64u");
  if (!challenge) return Err("invalid_input");
  if (!user->is_object()) return Err("invalid_input");
  auto user_id = b64u_field(*user, "idB64u");
  if (!user_id) return Err("invalid_input");
  r.origin = std::string(origin);
  r.rp_id = std::move(*rp);
  r.challenge = std::move(*challenge);
  r.user_id = std::move(*user_id);
  r.user_name = text_or_empty(*user, "name");
  r.user_display_name = text_or_empty(*user, "displayName");
  r.algorithms = algorithms(payload);
  r.exclude_credential_ids = texts(payload, "excludeCredentialIdsB64u");
  r.resident_key = nonempty_text(payload, "residentKey");
  r.user_verification = nonempty_text(payload, "userVerification");
  auto cp = payload.find("credProps");
  // Only a JSON true counts; 1 or "true" leaves the flag off.
  r.cred_props = cp != payload.end() && cp->is_boolean() && cp->get<bool>();
  r.timeout_ms = timeout_of(payload);
  return r;
}

}  // namespace quorvy::browser::passkey::params
