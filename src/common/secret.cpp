/*
 * Owns secret bytes in a heap buffer that is overwritten before it is freed, and wraps OpenSSL's
 * comparison and random generator. Constructors allocate through the sized one, and both the
 * destructor and move assignment go through release().
 */
#include "common/secret.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstring>
#include <algorithm>
#include <limits>

namespace quorvy::common {

// A plain memset before a free may be dropped as a dead store; these calls are not.
void wipe(void* data, std::size_t size) {
  if (data == nullptr || size == 0) return;
#if defined(__GLIBC__)
  // The C library's wide memset, kept by the compiler like OPENSSL_cleanse.
  explicit_bzero(data, size);
#else
  OPENSSL_cleanse(data, size);
#endif
}

// The trailing parentheses zero the buffer. Size zero allocates nothing and keeps a null pointer.
SecretBytes::SecretBytes(std::size_t size) : data_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
  if (size_) std::memcpy(data_, bytes.data(), size_);
}

SecretBytes::SecretBytes(std::string_view bytes) : SecretBytes(bytes.size()) {
  if (size_) std::memcpy(data_, bytes.data(), size_);
}

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.span()) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
  // The source must let go of the pointer, or both destructors would free it.
  other.data_ = nullptr;
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // The copy is made first, so a failed allocation leaves the current contents untouched.
    SecretBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Without the self check above, this would destroy the very bytes about to be taken over.
    release();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { release(); }

void SecretBytes::truncate(std::size_t n) {
  if (n >= size_) return;
  // The tail is wiped now because release() covers only size_ bytes; the allocation itself keeps
  // its length.
  common::wipe(data_ + n, size_ - n);
  size_ = n;
}

// Overwrites the contents but keeps the buffer and its size.
void SecretBytes::wipe() { common::wipe(data_, size_); }

void SecretBytes::release() {
  common::wipe(data_, size_);
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
}

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ct_equal(std::string_view a, std::string_view b) {
  return ct_equal(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                  std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

std::expected<void, std::string> random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes an int length, so larger requests go in pieces.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, std::numeric_limits<int>::max());
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      const unsigned long code = ERR_get_error();
      char text[256] = "RAND_bytes failed";
      if (code != 0) ERR_error_string_n(code, text, sizeof text);
      // Drops remaining queue entries so that a later OpenSSL call does not report them as its
      // own.
      ERR_clear_error();
      return std::unexpected(std::string(text));
    }
    done += chunk;
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (auto r = random_fill(out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace quorvy::common
