#pragma once
// The encrypted team-file stream: "QRVF" header, key schedule, chunk rules and
// the chunk cipher (AES-256-GCM with the header digest as associated data).
// OpenSSL stays in the .cpp file.
#include <any>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"

namespace quorvy::team_files::crypto {

inline constexpr std::size_t kHeaderLen = 25;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNoncePrefixLen = 7;
inline constexpr std::uint32_t kMinChunkSize = 64;
inline constexpr std::uint32_t kMaxChunkSize = 16'777'216;
inline constexpr std::uint64_t kMaxChunks = 4'294'967'296ULL;
inline constexpr std::uint8_t kFormatVersion = 1;

using Mac = std::array<std::uint8_t, 32>;

// An input/output failure of a sink or writer. A sink of a higher layer may
// carry its own error inside, so that it comes back out unchanged.
struct IoError {
    std::string text;
    std::shared_ptr<const std::any> inner;

    static IoError other(std::string text) { return IoError{std::move(text), nullptr}; }
    static IoError from_errno(int err);
    template <class E>
    static IoError wrapping(std::string text, E inner_error) {
        return IoError{std::move(text), std::make_shared<const std::any>(std::move(inner_error))};
    }
    template <class E>
    const E* inner_as() const {
        return inner ? std::any_cast<E>(inner.get()) : nullptr;
    }
};

struct CryptoError {
    enum class Kind {
        InvalidHeader,
        UnsupportedVersion,
        ChunkAuth,
        Truncated,
        TrailingData,
        LengthMismatch,
        TooManyChunks,
        MacMismatch,
        Finished,
        Io,
    };
    Kind kind = Kind::Finished;
    std::string detail;       // InvalidHeader, LengthMismatch
    std::uint64_t number = 0; // UnsupportedVersion: the version byte; ChunkAuth: the chunk index
    IoError io;               // Io

    std::string message() const;

    static CryptoError invalid_header(std::string d) { return {Kind::InvalidHeader, std::move(d), 0, {}}; }
    static CryptoError length_mismatch(std::string d) { return {Kind::LengthMismatch, std::move(d), 0, {}}; }
    static CryptoError chunk_auth(std::uint64_t i) { return {Kind::ChunkAuth, {}, i, {}}; }
    static CryptoError of(Kind k) { return {k, {}, 0, {}}; }
    // An I/O error that carries a crypto error gives that error back.
    static CryptoError from_io(IoError e);
};

struct StreamHeader {
    std::optional<std::uint64_t> plaintext_len;
    std::uint32_t chunk_size = 0;
    std::array<std::uint8_t, kNoncePrefixLen> nonce_prefix{};

    std::array<std::uint8_t, kHeaderLen> encode() const;
    // Parses and checks the 25 header bytes in the order the format sets.
    static std::expected<StreamHeader, CryptoError> parse(std::span<const std::uint8_t, kHeaderLen> bytes);
};

// The per-version key from team storage; wiped when dropped.
class FileKey {
public:
    FileKey() : bytes_(kKeyLen) {}  // all zero until assigned
    explicit FileKey(std::span<const std::uint8_t, kKeyLen> bytes) : bytes_(std::span<const std::uint8_t>(bytes)) {}
    // None unless exactly 32 bytes.
    static std::optional<FileKey> from(std::span<const std::uint8_t> bytes);
    std::span<const std::uint8_t> bytes() const { return bytes_.span(); }

    struct DerivedKeys;
    DerivedKeys derive() const;

private:
    common::SecretBytes bytes_;
};

// AES-256-GCM keyed with one stream key. Moves, never copies.
class Aead {
public:
    explicit Aead(std::span<const std::uint8_t> key);
    Aead(Aead&&) noexcept;
    Aead& operator=(Aead&&) noexcept;
    ~Aead();

    // In place; false when the library refuses (too long an input).
    bool seal(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
              std::span<std::uint8_t, kTagLen> tag);
    // In place; false when the tag does not verify.
    bool open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
              std::span<const std::uint8_t, kTagLen> tag);

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

struct FileKey::DerivedKeys {
    Aead stream;
    common::SecretBytes mac_key;  // 32 bytes
};

// u32 length and bytes of the team, node and version ids, in that order.
std::vector<std::uint8_t> file_context(std::string_view team_id, std::string_view node_id,
                                       std::string_view version_id);

// 25 + L + 16 × max(⌈L / C⌉, 1).
std::expected<std::uint64_t, CryptoError> cipher_len(std::uint64_t plaintext_len, std::uint32_t chunk_size);

Mac key_fingerprint(const FileKey& key);

// The `file_key` field's text: canonical standard base64 of exactly 32 bytes.
// The text is wiped whatever the outcome; the errors are the field's texts.
std::expected<FileKey, std::string> file_key_from_text(std::string& text);

class ChunkCipher {
public:
    static ChunkCipher from_aead(Aead aead, const StreamHeader& header, std::span<const std::uint8_t> context);

    // buffer: the plaintext on entry; ciphertext and tag (16 bytes appended) on success.
    std::expected<void, CryptoError> seal_in_place(std::uint64_t index, bool last, std::vector<std::uint8_t>& buffer);
    // buffer: ciphertext and tag on entry; the plaintext on success; emptied on failure.
    std::expected<void, CryptoError> open_in_place(std::uint64_t index, bool last, std::vector<std::uint8_t>& buffer);

    const StreamHeader& header() const { return header_; }

private:
    ChunkCipher(Aead aead, StreamHeader header, Mac digest)
        : aead_(std::move(aead)), header_(header), digest_(digest) {}
    std::expected<void, CryptoError> check(std::uint64_t index, bool last, std::uint64_t size) const;
    std::array<std::uint8_t, 12> nonce(std::uint64_t index, bool last) const;

    Aead aead_;
    StreamHeader header_;
    Mac digest_;
};

// Streaming HMAC-SHA256 of the plaintext under the content-MAC key.
class ContentMac {
public:
    explicit ContentMac(std::span<const std::uint8_t> key);
    ContentMac(ContentMac&&) noexcept;
    ContentMac& operator=(ContentMac&&) noexcept;
    ~ContentMac();
    void update(std::span<const std::uint8_t> data);
    Mac finish();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

}  // namespace quorvy::team_files::crypto
