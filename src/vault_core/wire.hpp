#pragma once
// The item and meta sync payloads and the 256-byte padding of sealed plaintexts.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::vault_core::wire {

constexpr std::size_t kBlock = 256;

// Sets a "pad" member of spaces so that a non-empty object without "pad"
// serialises to a multiple of 256 bytes; other values come back unchanged.
nlohmann::ordered_json pad_to_block(nlohmann::ordered_json value);

struct ItemPayload {
  std::string n;
  std::string c;
  std::string mn;
  std::string mc;

  // {"v","n","c","mn","mc"}; v is 2 for the type "passkey", else 1.
  std::string encode(std::string_view item_type) const;
  static std::expected<ItemPayload, std::string> decode(std::string_view text);
};

// The checked form of a received item payload.
struct CheckedItemPayload {
  std::optional<std::string> n;
  std::optional<std::string> c;
  std::optional<std::string> mn;
  std::optional<std::string> mc;
  std::uint64_t v = 0;

  bool has_ciphertexts() const { return n && c && mn && mc; }
};

std::expected<CheckedItemPayload, std::string> parse_item_payload(std::string_view text);

struct MetaPayload {
  std::string sn;
  std::string sc;
  nlohmann::ordered_json kdf;  // the key block as it travels, unchecked

  std::string encode() const;
  static std::expected<MetaPayload, std::string> decode(std::string_view text);
};

}  // namespace quorvy::vault_core::wire
