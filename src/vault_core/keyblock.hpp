#pragma once
// The vault key block (the "kdf" document): format, version gate, wraps.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault_core/wrap_error.hpp"

namespace quorvy::vault_core::keyblock {

using Json = nlohmann::ordered_json;

// The newest block version this build reads.
constexpr std::uint32_t kMaxVersion = 2;

// One slot's value: a copy of the data key sealed under a secret.
struct Wrap {
  std::string alg;
  std::uint32_t m_cost_kib = 0;
  std::uint32_t t_cost = 0;
  std::uint32_t p_cost = 0;
  std::string norm;
  std::string salt;   // base64
  std::string nonce;  // base64
  std::string ct;     // base64
  std::string created_at;
  Json unknown = Json::object();  // members this build does not know, in order

  static std::expected<Wrap, std::string> from_value(const Json& value);
  Json to_value() const;
};

struct ChainLink {
  std::uint64_t from = 0;
  std::uint64_t epoch = 0;
  std::string key_check;
  std::string proof;
};

struct PrevKey {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::string nonce;
  std::string ct;
  std::optional<std::string> at;
};

struct VaultKdf {
  std::uint32_t v = 1;
  std::string key_check;
  std::uint64_t epoch = 0;
  std::string updated_at;
  Json wraps = Json::object();  // slot name -> raw JSON, in document order
  std::vector<ChainLink> rekey_proof;
  std::vector<PrevKey> prev;
  Json unknown = Json::object();  // top-level members this build does not know, in order

  // None for an absent value or JSON null (no key block yet).
  static std::expected<std::optional<VaultKdf>, WrapError> parse(const Json& value);
  static std::expected<std::optional<VaultKdf>, WrapError> parse(const std::optional<Json>& value);
  // The stored or received text, read strictly (duplicate members refused,
  // number lexemes kept); blank text means no block.
  static std::expected<std::optional<VaultKdf>, WrapError> parse_text(std::string_view text);

  // None when the slot is missing or null; Corrupt when its value is not a wrap.
  std::expected<std::optional<Wrap>, WrapError> wrap(std::string_view slot) const;
  // Replaces the slot in place or appends it.
  std::expected<void, std::string> set_wrap(std::string_view slot, const Wrap& wrap);
  std::expected<Json, std::string> to_value() const;
  VaultKdf clone() const { return *this; }

  // 1 for blocks below version 2, else "epoch".
  std::uint64_t effective_epoch() const { return v < 2 ? 1 : epoch; }
};

}  // namespace quorvy::vault_core::keyblock
