#pragma once
// The error of every key-block, wrap and derivation operation.

#include <string>
#include <utility>

namespace quorvy::vault_core::keyblock {

class WrapError {
 public:
  enum class Kind { BadPassphrase, Unsupported, UpdateRequired, Corrupt };

  static WrapError bad_passphrase() { return WrapError(Kind::BadPassphrase, {}); }
  static WrapError unsupported(std::string message) { return WrapError(Kind::Unsupported, std::move(message)); }
  static WrapError update_required(std::string message) {
    return WrapError(Kind::UpdateRequired, std::move(message));
  }
  static WrapError corrupt(std::string message) { return WrapError(Kind::Corrupt, std::move(message)); }

  Kind kind() const { return kind_; }
  // "wrap did not open" for a wrong secret, else the carried message.
  std::string text() const { return kind_ == Kind::BadPassphrase ? "wrap did not open" : message_; }
  // The token the front end receives.
  std::string to_unlock_token() const;

  bool operator==(const WrapError&) const = default;

 private:
  WrapError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace quorvy::vault_core::keyblock
