#pragma once
// Carries out an approved passkey request: the authenticator finishes the
// prepared ceremony, the vault stores the new passkey or stamps the use.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ceremony/authenticator.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::browser::passkey::sign {

using Json = common::json::Json;

struct Prepared {
  std::variant<std::unique_ptr<ceremony::AssertPrepared>, std::unique_ptr<ceremony::CreatePrepared>> ceremony;
  static Prepared assert_(ceremony::AssertPrepared p) {
    return {std::make_unique<ceremony::AssertPrepared>(std::move(p))};
  }
  static Prepared create(ceremony::CreatePrepared p) {
    return {std::make_unique<ceremony::CreatePrepared>(std::move(p))};
  }
};

class SystemClock : public ceremony::Clock {
 public:
  std::int64_t unix_secs() override;
  std::int64_t unix_millis() override;
};

class OsEntropy : public ceremony::Entropy {
 public:
  ceremony::Result<void> fill(std::span<std::uint8_t> out) override;
};

// The user's choice: item id, new item name, credential id, acknowledged replacement.
struct Choice {
  std::optional<std::string> item_id;
  std::optional<std::string> new_item_name;
  std::optional<std::string> credential_id;
  std::optional<std::string> acknowledged_replacement;
};

// The credential JSON for the page; consumes the prepared ceremony.
ceremony::Result<Json> approve(framework::AppHandle& app, Prepared prepared, const Choice& choice);

}  // namespace quorvy::browser::passkey::sign
