/*
 * Turns item and meta payloads into compact JSON text and back, and pads objects to a block size.
 * For a received item, parse_item_payload checks the version first and then leaves the members to
 * ItemPayload::decode, which does not look at the version itself. Failures come back as error
 * texts, and the first missing member ends the read.
 */
#include "vault_core/wire.hpp"

#include "common/json_canonical.hpp"

namespace quorvy::vault_core::wire {

using Json = nlohmann::ordered_json;

namespace {
// When write_compact gives no text, dump with the replace handler still does, swapping invalid
// UTF-8 for U+FFFD instead of throwing.
std::string compact(const Json& value) {
  auto text = common::json::write_compact(value);
  if (text) return *text;
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

Json pad_to_block(Json value) {
  if (!value.is_object()) return value;
  const std::size_t length = compact(value).size();
  // The 9 bytes are the comma, the quoted name, the colon and the empty string's quotes. A
  // 100-byte object gives 109 and takes 147 spaces to reach 256; 247 bytes give exactly 256 and
  // take none. The size holds for text written the way compact writes it.
  const std::size_t g = length + 9;
  const std::size_t n = g % kBlock == 0 ? 0 : kBlock - g % kBlock;
  value["pad"] = std::string(n, ' ');
  return value;
}

std::string ItemPayload::encode(std::string_view item_type) const {
  Json out = Json::object();
  out["v"] = item_type == "passkey" ? 2 : 1;
  out["n"] = n;
  out["c"] = c;
  out["mn"] = mn;
  out["mc"] = mc;
  return compact(out);
}

std::expected<ItemPayload, std::string> ItemPayload::decode(std::string_view text) {
  auto value = common::json::read(text);
  if (!value) return std::unexpected("vault payload is not JSON: " + value.error());
  ItemPayload out;
  std::string* fields[] = {&out.n, &out.c, &out.mn, &out.mc};
  const char* names[] = {"n", "c", "mn", "mc"};
  for (int i = 0; i < 4; ++i) {
    const Json* member = nullptr;
    if (value->is_object()) {
      const auto it = value->find(names[i]);
      if (it != value->end()) member = &*it;
    }
    if (member == nullptr || !member->is_string()) return std::unexpected(std::string("vault payload missing ") + names[i]);
    *fields[i] = member->get<std::string>();
  }
  return out;
}

std::expected<CheckedItemPayload, std::string> parse_item_payload(std::string_view text) {
  auto value = common::json::read(text);
  if (!value) return std::unexpected("vault payload corrupt: " + value.error());
  const Json* v = nullptr;
  if (value->is_object()) {
    const auto it = value->find("v");
    if (it != value->end()) v = &*it;
  }
  const auto version = v ? common::json::as_u64(*v) : std::nullopt;
  // A newer version gets its own error ahead of the general refusal: 3 asks for an update, while 0
  // or a missing v is unsupported.
  if (version && *version > 2)
    return std::unexpected("vault_update_required: payload version " + std::to_string(*version) +
                           " is newer than this build");
  if (!version || (*version != 1 && *version != 2))
    return std::unexpected(std::string("vault payload version unsupported"));
  CheckedItemPayload out;
  out.v = *version;
  // With neither n nor c the result carries the version alone, even if mn or mc is present. Once
  // either is there, decode demands all four.
  if (!value->contains("n") && !value->contains("c")) return out;
  auto decoded = ItemPayload::decode(text);
  if (!decoded) return std::unexpected(decoded.error());
  out.n = std::move(decoded->n);
  out.c = std::move(decoded->c);
  out.mn = std::move(decoded->mn);
  out.mc = std::move(decoded->mc);
  return out;
}

std::string MetaPayload::encode() const {
  Json out = Json::object();
  out["v"] = 1;
  out["kdf"] = kdf;
  out["sn"] = sn;
  out["sc"] = sc;
  return compact(out);
}

std::expected<MetaPayload, std::string> MetaPayload::decode(std::string_view text) {
  auto value = common::json::read(text);
  if (!value) return std::unexpected("vault meta payload is not JSON: " + value.error());
  MetaPayload out;
  const bool object = value->is_object();
  if (object) {
    // The key block may be absent, which leaves out.kdf a JSON null; sn and sc must be strings.
    const auto it = value->find("kdf");
    if (it != value->end()) out.kdf = *it;
  }
  std::string* fields[] = {&out.sn, &out.sc};
  const char* names[] = {"sn", "sc"};
  for (int i = 0; i < 2; ++i) {
    const Json* member = nullptr;
    if (object) {
      const auto it = value->find(names[i]);
      if (it != value->end()) member = &*it;
    }
    if (member == nullptr || !member->is_string())
      return std::unexpected(std::string("vault meta payload missing ") + names[i]);
    *fields[i] = member->get<std::string>();
  }
  return out;
}

}  // namespace quorvy::vault_core::wire
