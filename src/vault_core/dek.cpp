/*
 * Holds the 32-byte data key in a fixed array and overwrites it on move-out and on destruction,
 * while copying leaves the source intact.
 */
#include "vault_core/dek.hpp"

#include <cstring>

#include "common/secret.hpp"

namespace quorvy::vault_core::dek {

Dek::Dek(std::span<const std::uint8_t, kSize> bytes) { std::memcpy(bytes_.data(), bytes.data(), kSize); }

std::optional<Dek> Dek::from_bytes(std::span<const std::uint8_t> bytes) {
  // first<kSize>() on a shorter span is undefined, so the length is tested before it.
  if (bytes.size() != kSize) return std::nullopt;
  return Dek(bytes.first<kSize>());
}

Dek::Dek(const Dek& other) : bytes_(other.bytes_) {}
Dek::Dek(Dek&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }

Dek& Dek::operator=(const Dek& other) {
  bytes_ = other.bytes_;
  return *this;
}

Dek& Dek::operator=(Dek&& other) noexcept {
  // Without this test a self-move would wipe the key it has to keep.
  if (this != &other) {
    bytes_ = other.bytes_;
    other.wipe();
  }
  return *this;
}

Dek::~Dek() { wipe(); }

bool Dek::is_all_zero() const {
  std::uint8_t acc = 0;
  for (auto b : bytes_) acc |= b;
  return acc == 0;
}

bool Dek::equals(const Dek& other) const { return common::ct_equal(bytes_, other.bytes_); }

void Dek::wipe() { common::wipe(bytes_.data(), bytes_.size()); }

}  // namespace quorvy::vault_core::dek
