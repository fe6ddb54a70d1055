#include "vault_core/keyblock.hpp"

#include "common/json_canonical.hpp"

namespace quorvy::vault_core::keyblock {
namespace {

using common::json::as_u64;

std::string wrap_error_token(WrapError::Kind kind) {
  switch (kind) {
    case WrapError::Kind::BadPassphrase: return "bad_passphrase";
    case WrapError::Kind::Unsupported: return "vault_kdf_unsupported";
    case WrapError::Kind::UpdateRequired: return "vault_update_required";
    case WrapError::Kind::Corrupt: return "vault_kdf_corrupt";
  }
  return "bad_passphrase";
}

std::string type_name(const Json& v) {
  if (common::json::is_number(v)) {
    if (v.is_number_integer()) return "integer";
    return "number";
  }
  return v.type_name();
}

// Typed member readers; each error names the member and what was wrong.
struct Members {
  const Json& object;
  std::string where;

  std::expected<const Json*, std::string> find(const char* name) const {
    const auto it = object.find(name);
    if (it == object.end()) return std::unexpected(where + "missing member \"" + name + "\"");
    return &*it;
  }
  std::expected<std::string, std::string> text(const char* name) const {
    auto m = find(name);
    if (!m) return std::unexpected(m.error());
    if (!(*m)->is_string())
      return std::unexpected(where + "member \"" + name + "\" is " + type_name(**m) + ", expected a string");
    return (*m)->get<std::string>();
  }
  std::expected<std::uint64_t, std::string> u64(const char* name, std::uint64_t max) const {
    auto m = find(name);
    if (!m) return std::unexpected(m.error());
    const auto n = as_u64(**m);
    if (!n || *n > max)
      return std::unexpected(where + "member \"" + name + "\" is not an integer from 0 to " + std::to_string(max));
    return *n;
  }
};

template <typename T>
std::expected<std::vector<T>, std::string> read_list(const Json& block, const char* name,
                                                     std::expected<T, std::string> (*one)(const Json&, std::string)) {
  std::vector<T> out;
  const auto it = block.find(name);
  if (it == block.end() || it->is_null()) return out;
  if (!it->is_array()) return std::unexpected(std::string("member \"") + name + "\" is " + type_name(*it) + ", expected an array");
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto item = one((*it)[i], std::string(name) + "[" + std::to_string(i) + "]: ");
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

std::expected<ChainLink, std::string> read_link(const Json& v, std::string where) {
  if (!v.is_object()) return std::unexpected(where + "expected an object");
  Members m{v, where};
  ChainLink link;
  auto from = m.u64("from", UINT64_MAX);
  if (!from) return std::unexpected(from.error());
  auto epoch = m.u64("epoch", UINT64_MAX);
  if (!epoch) return std::unexpected(epoch.error());
  auto kc = m.text("keyCheck");
  if (!kc) return std::unexpected(kc.error());
  auto proof = m.text("proof");
  if (!proof) return std::unexpected(proof.error());
  return ChainLink{*from, *epoch, std::move(*kc), std::move(*proof)};
}

std::expected<PrevKey, std::string> read_prev(const Json& v, std::string where) {
  if (!v.is_object()) return std::unexpected(where + "expected an object");
  Members m{v, where};
  PrevKey p;
  auto from = m.u64("from", UINT64_MAX);
  if (!from) return std::unexpected(from.error());
  auto to = m.u64("to", UINT64_MAX);
  if (!to) return std::unexpected(to.error());
  auto nonce = m.text("nonce");
  if (!nonce) return std::unexpected(nonce.error());
  auto ct = m.text("ct");
  if (!ct) return std::unexpected(ct.error());
  p.from = *from;
  p.to = *to;
  p.nonce = std::move(*nonce);
  p.ct = std::move(*ct);
  const auto at = v.find("at");
  if (at != v.end() && !at->is_null()) {
    if (!at->is_string()) return std::unexpected(where + "member \"at\" is " + type_name(*at) + ", expected a string");
    p.at = at->get<std::string>();
  }
  return p;
}

bool known_top(const std::string& key) {
  return key == "v" || key == "keyCheck" || key == "epoch" || key == "updatedAt" || key == "wraps" ||
         key == "rekeyProof" || key == "prev";
}

bool known_wrap(const std::string& key) {
  return key == "alg" || key == "mCostKib" || key == "tCost" || key == "pCost" || key == "norm" ||
         key == "salt" || key == "nonce" || key == "ct" || key == "createdAt";
}

std::expected<VaultKdf, std::string> read_block(const Json& value) {
  if (!value.is_object()) return std::unexpected("expected an object, found " + type_name(value));
  Members m{value, ""};
  VaultKdf out;
  auto v = m.u64("v", UINT32_MAX);
  if (!v) return std::unexpected(v.error());
  out.v = static_cast<std::uint32_t>(*v);
  auto kc = m.text("keyCheck");
  if (!kc) return std::unexpected(kc.error());
  out.key_check = std::move(*kc);
  auto epoch = m.u64("epoch", UINT64_MAX);
  if (!epoch) return std::unexpected(epoch.error());
  out.epoch = *epoch;
  auto updated = m.text("updatedAt");
  if (!updated) return std::unexpected(updated.error());
  out.updated_at = std::move(*updated);
  auto wraps = m.find("wraps");
  if (!wraps) return std::unexpected(wraps.error());
  if (!(*wraps)->is_object())
    return std::unexpected("member \"wraps\" is " + type_name(**wraps) + ", expected an object");
  out.wraps = **wraps;
  auto links = read_list<ChainLink>(value, "rekeyProof", &read_link);
  if (!links) return std::unexpected(links.error());
  out.rekey_proof = std::move(*links);
  auto prev = read_list<PrevKey>(value, "prev", &read_prev);
  if (!prev) return std::unexpected(prev.error());
  out.prev = std::move(*prev);
  for (const auto& [key, member] : value.items())
    if (!known_top(key)) out.unknown[key] = member;
  return out;
}

}  // namespace

std::string WrapError::to_unlock_token() const { return wrap_error_token(kind_); }

std::expected<Wrap, std::string> Wrap::from_value(const Json& value) {
  if (!value.is_object()) return std::unexpected("expected an object, found " + type_name(value));
  Members m{value, ""};
  Wrap w;
  auto alg = m.text("alg");
  if (!alg) return std::unexpected(alg.error());
  w.alg = std::move(*alg);
  std::uint32_t* costs[] = {&w.m_cost_kib, &w.t_cost, &w.p_cost};
  const char* names[] = {"mCostKib", "tCost", "pCost"};
  for (int i = 0; i < 3; ++i) {
    auto n = m.u64(names[i], UINT32_MAX);
    if (!n) return std::unexpected(n.error());
    *costs[i] = static_cast<std::uint32_t>(*n);
  }
  std::string* texts[] = {&w.norm, &w.salt, &w.nonce, &w.ct, &w.created_at};
  const char* text_names[] = {"norm", "salt", "nonce", "ct", "createdAt"};
  for (int i = 0; i < 5; ++i) {
    auto t = m.text(text_names[i]);
    if (!t) return std::unexpected(t.error());
    *texts[i] = std::move(*t);
  }
  for (const auto& [key, member] : value.items())
    if (!known_wrap(key)) w.unknown[key] = member;
  return w;
}

Json Wrap::to_value() const {
  Json out = Json::object();
  out["alg"] = alg;
  out["mCostKib"] = m_cost_kib;
  out["tCost"] = t_cost;
  out["pCost"] = p_cost;
  out["norm"] = norm;
  out["salt"] = salt;
  out["nonce"] = nonce;
  out["ct"] = ct;
  out["createdAt"] = created_at;
  for (const auto& [key, member] : unknown.items())
    if (!known_wrap(key)) out[key] = member;
  return out;
}

std::expected<std::optional<VaultKdf>, WrapError> VaultKdf::parse(const std::optional<Json>& value) {
  if (!value) return std::optional<VaultKdf>();
  return parse(*value);
}

std::expected<std::optional<VaultKdf>, WrapError> VaultKdf::parse_text(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::optional<VaultKdf>();
  auto value = common::json::read(text);
  if (!value) return std::unexpected(WrapError::unsupported("kdf block unparseable: " + value.error()));
  return parse(*value);
}

std::expected<std::optional<VaultKdf>, WrapError> VaultKdf::parse(const Json& value) {
  if (value.is_null()) return std::optional<VaultKdf>();
  // A block from a newer build is refused before anything else is read.
  if (value.is_object()) {
    const auto v = value.find("v");
    if (v != value.end()) {
      const auto n = as_u64(*v);
      if (n && *n > kMaxVersion)
        return std::unexpected(WrapError::update_required("kdf block version " + std::to_string(*n) +
                                                          " is newer than this build (" +
                                                          std::to_string(kMaxVersion) + ")"));
    }
  }
  auto block = read_block(value);
  if (!block) return std::unexpected(WrapError::unsupported("kdf block unparseable: " + block.error()));
  if (block->v != 1 && block->v != 2)
    return std::unexpected(WrapError::unsupported("kdf block version " + std::to_string(block->v) + " unsupported"));
  if (block->v == 1 && (!block->rekey_proof.empty() || !block->prev.empty()))
    return std::unexpected(WrapError::corrupt("a v1 kdf block cannot carry a re-key chain"));
  return std::optional<VaultKdf>(std::move(*block));
}

std::expected<std::optional<Wrap>, WrapError> VaultKdf::wrap(std::string_view slot) const {
  const auto it = wraps.find(std::string(slot));
  if (it == wraps.end() || it->is_null()) return std::optional<Wrap>();
  auto w = Wrap::from_value(*it);
  if (!w) return std::unexpected(WrapError::corrupt("wrap " + std::string(slot) + " unparseable: " + w.error()));
  return std::optional<Wrap>(std::move(*w));
}

std::expected<void, std::string> VaultKdf::set_wrap(std::string_view slot, const Wrap& wrap) {
  Json value = wrap.to_value();
  if (auto text = common::json::write_compact(value); !text)
    return std::unexpected("wrap serialize failed: " + text.error());
  wraps[std::string(slot)] = std::move(value);
  return {};
}

std::expected<Json, std::string> VaultKdf::to_value() const {
  Json out = Json::object();
  out["v"] = v;
  out["keyCheck"] = key_check;
  out["epoch"] = epoch;
  out["updatedAt"] = updated_at;
  out["wraps"] = wraps.is_object() ? wraps : Json::object();
  if (!rekey_proof.empty()) {
    Json links = Json::array();
    for (const auto& l : rekey_proof) {
      Json j = Json::object();
      j["from"] = l.from;
      j["epoch"] = l.epoch;
      j["keyCheck"] = l.key_check;
      j["proof"] = l.proof;
      links.push_back(std::move(j));
    }
    out["rekeyProof"] = std::move(links);
  }
  if (!prev.empty()) {
    Json list = Json::array();
    for (const auto& p : prev) {
      Json j = Json::object();
      j["from"] = p.from;
      j["to"] = p.to;
      j["nonce"] = p.nonce;
      j["ct"] = p.ct;
      if (p.at) j["at"] = *p.at;
      list.push_back(std::move(j));
    }
    out["prev"] = std::move(list);
  }
  for (const auto& [key, member] : unknown.items())
    if (!known_top(key)) out[key] = member;
  if (auto text = common::json::write_compact(out); !text) return std::unexpected("kdf serialize failed: " + text.error());
  return out;
}

}  // namespace quorvy::vault_core::keyblock
