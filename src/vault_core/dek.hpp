#pragma once
// The vault data key: exactly 32 bytes, wiped whenever a copy is released.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace quorvy::vault_core::dek {

class Dek {
 public:
  static constexpr std::size_t kSize = 32;

  Dek() = default;  // all zero
  explicit Dek(std::span<const std::uint8_t, kSize> bytes);
  // None unless the span is exactly 32 bytes.
  static std::optional<Dek> from_bytes(std::span<const std::uint8_t> bytes);

  Dek(const Dek& other);
  Dek(Dek&& other) noexcept;
  Dek& operator=(const Dek& other);
  Dek& operator=(Dek&& other) noexcept;
  ~Dek();

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
  bool is_all_zero() const;
  // Constant time.
  bool equals(const Dek& other) const;
  void wipe();

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace quorvy::vault_core::dek
