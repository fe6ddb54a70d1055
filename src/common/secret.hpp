#pragma once
// Memory for secrets: a byte buffer that is overwritten when released, a
// constant-time comparison and the operating system's random bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvy::common {

// Fixed-size byte buffer that wipes itself (see wipe) on destruction,
// assignment and move. It never reallocates behind the caller's back.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  explicit SecretBytes(std::string_view bytes);
  SecretBytes(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Keeps the first n bytes (n <= size()); the rest is wiped.
  void truncate(std::size_t n);
  void wipe();

 private:
  void release();
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Length first, then every byte without an early exit.
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool ct_equal(std::string_view a, std::string_view b);

// Bytes straight from OpenSSL's generator; the error is the generator's description.
std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t n);
std::expected<void, std::string> random_fill(std::span<std::uint8_t> out);

// Overwrites a buffer that held a secret.
void wipe(void* data, std::size_t size);

}  // namespace quorvy::common
