/*
 * Rebuilds a row envelope with a short summary of the item's data. Old summary members and padding
 * are dropped, the type is read from what remains, and that type selects the members taken from
 * the data. Padding is applied last, once the summary is complete.
 */
#include "vault_core/envelope.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "vault_core/detail.hpp"
#include "vault_core/wire.hpp"

namespace quorvy::vault_core::envelope {

using Json = nlohmann::ordered_json;

namespace {

// These members are never carried over, so a stale value cannot survive when the item's type no
// longer sets it.
constexpr std::array<std::string_view, 8> kStripped = {"f", "u", "l", "sv", "un", "tk", "pk", "pad"};

const Json* member(const Json& data, const char* name) {
  if (!data.is_object()) return nullptr;
  const auto it = data.find(name);
  return it == data.end() ? nullptr : &*it;
}

// The trimmed text of a string member that is not blank, else none.
std::optional<std::string> trimmed(const Json& data, const char* name) {
  const Json* m = member(data, name);
  if (!m || !m->is_string()) return std::nullopt;
  std::string t = detail::trim_white_space(m->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

Json text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

}  // namespace

Json with_summary(const Json& envelope, const Json& data) {
  Json out = Json::object();
  if (envelope.is_object())
    for (const auto& [key, value] : envelope.items())
      if (std::find(kStripped.begin(), kStripped.end(), key) == kStripped.end()) out[key] = value;
  std::string type = "custom";
  // A missing or non-string type counts as "custom", which, like any type without a branch below,
  // gets only sv and f.
  if (const Json* t = member(out, "type"); t && t->is_string()) type = t->get<std::string>();

  out["sv"] = 1;
  if (type == "password") {
    Json u = Json::array();
    // The address and user name travel as stored; blank ones are left out.
    if (trimmed(data, "url")) u.push_back(*member(data, "url"));
    out["u"] = std::move(u);
    // Trimming only decides whether the name is blank: " ann " is stored with its spaces, and "  "
    // becomes null.
    out["un"] = trimmed(data, "username") ? *member(data, "username") : Json(nullptr);
    out["tk"] = trimmed(data, "totp").has_value();
    const Json* passkeys = member(data, "passkeys");
    out["pk"] = passkeys && passkeys->is_array() ? passkeys->size() : 0;
  } else if (type == "passkey") {
    Json u = Json::array();
    if (auto rp = trimmed(data, "rpId")) u.push_back("https://" + *rp);
    out["u"] = std::move(u);
    out["un"] = text_or_null(trimmed(data, "userName"));
    out["pk"] = 1;
    out["l"] = text_or_null(trimmed(data, "loginId"));
  }
  out["f"] = text_or_null(trimmed(data, "folder"));
  return wire::pad_to_block(std::move(out));
}

}  // namespace quorvy::vault_core::envelope
