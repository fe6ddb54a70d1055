/*
 * Implements an encrypted file format: a 25-byte header, then chunks sealed with AES-256-GCM, each
 * with a 16-byte tag. HKDF-SHA-256 turns a file key into a cipher key and a separate MAC key.
 * ChunkCipher hashes the header and a caller's context into one digest that authenticates every
 * chunk, and puts the chunk index and final flag into the nonce, so chunks that were reordered,
 * cut off or moved from another context fail to open. ContentMac is an independent incremental
 * HMAC. Most failures come back as CryptoError values.
 */
#include "team_files/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <system_error>

#include "common/base64.hpp"

namespace quorvy::team_files::crypto {

namespace {

// Fixed labels of the format; every client that shares team files uses them.
constexpr std::string_view kHkdfSalt = "quorvy/teamfiles/hk1";
constexpr std::string_view kStreamKeyInfo = "qrvf stream key v1";
constexpr std::string_view kMacKeyInfo = "qrvf mac v1";
// The explicit length keeps the trailing zero byte in the view; building it from the literal alone
// would stop before that byte and change every digest.
constexpr std::string_view kHeaderLabel{"quorvy-team-file-header-v01\0", 28};
constexpr std::string_view kFingerprintLabel{"quorvy-team-file-key-fingerprint1\0", 34};
static_assert(kHkdfSalt.size() == 20 && kStreamKeyInfo.size() == 18 && kMacKeyInfo.size() == 11);
static_assert(kHeaderLabel.size() == 28 && kFingerprintLabel.size() == 34);

constexpr std::uint8_t kMagic[4] = {'Q', 'R', 'V', 'F'};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes the low width bytes of v, most significant first: 65536 with width 4 becomes 00 01 00 00.
// Higher bits are dropped.
void put_be(std::uint8_t* out, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v & 0xFF);
        v >>= 8;
    }
}

std::uint64_t get_be(const std::uint8_t* in, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | in[i];
    return v;
}

// ⌈L / C⌉ with at least one chunk.
std::uint64_t chunk_count(std::uint64_t len, std::uint32_t chunk) {
    // Length 10 with chunks of 4 gives 3. Length 0 gives 1, because an empty file still has one
    // sealed chunk that authenticates its emptiness. Using quotient and remainder avoids the
    // overflow that rounding up by addition could cause.
    std::uint64_t n = len / chunk + (len % chunk != 0 ? 1 : 0);
    return n == 0 ? 1 : n;
}

common::SecretBytes hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b = {}) {
    common::SecretBytes out(32);
    unsigned int len = 32;
    // One-shot HMAC over two pieces: concatenate into a wiped buffer.
    common::SecretBytes msg(a.size() + b.size());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!a.empty()) std::memcpy(msg.data(), a.data(), a.size());
    if (!b.empty()) std::memcpy(msg.data() + a.size(), b.data(), b.size());
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &len);
    return out;
}

// HKDF-Expand for one 32-byte output block: T(1) = HMAC(PRK, info || 0x01).
common::SecretBytes expand32(const common::SecretBytes& prk, std::string_view info) {
    const std::uint8_t one = 1;
    return hmac(prk.span(), bytes_of(info), std::span<const std::uint8_t>(&one, 1));
}

// SHA-256 over pieces in order.
Mac sha256(std::initializer_list<std::span<const std::uint8_t>> pieces) {
    // The pieces are hashed back to back without separators, so callers must fix the boundaries
    // themselves, by constant sizes or a length prefix.
    Mac out{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (auto p : pieces)
        if (!p.empty()) EVP_DigestUpdate(ctx, p.data(), p.size());
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    return out;
}

}  // namespace

IoError IoError::from_errno(int err) { return IoError::other(std::generic_category().message(err)); }

std::string CryptoError::message() const {
    switch (kind) {
        case Kind::InvalidHeader: return "team file header is invalid: " + detail;
        case Kind::UnsupportedVersion: return "team file format version " + std::to_string(number) + " is not supported";
        case Kind::ChunkAuth: return "team file chunk " + std::to_string(number) + " failed authentication";
        case Kind::Truncated: return "team file is truncated";
        case Kind::TrailingData: return "team file has data after its final chunk";
        case Kind::LengthMismatch: return "team file length mismatch: " + detail;
        case Kind::TooManyChunks: return "team file has too many chunks";
        case Kind::MacMismatch: return "team file content does not match its content_mac";
        case Kind::Finished: return "team file stream already failed or finished";
        case Kind::Io: return "team file i/o: " + io.text;
    }
    return {};
}

CryptoError CryptoError::from_io(IoError e) {
    // An I/O error can carry a CryptoError inside it. Unwrapping it keeps the original kind, so a
    // failed chunk is not reported as a plain I/O failure.
    if (const auto* inner = e.inner_as<CryptoError>()) return *inner;
    CryptoError out = of(Kind::Io);
    out.io = std::move(e);
    return out;
}

// Big-endian layout: magic at 0-3, version at 4, flags at 5, chunk size at 6-9, nonce prefix at
// 10-16, length at 17-24. The flag tells a known length of 0 from an unknown length, since both
// store zeros at 17.
std::array<std::uint8_t, kHeaderLen> StreamHeader::encode() const {
    std::array<std::uint8_t, kHeaderLen> out{};
    std::memcpy(out.data(), kMagic, 4);
    out[4] = kFormatVersion;
    out[5] = plaintext_len ? 1 : 0;
    put_be(out.data() + 6, chunk_size, 4);
    std::memcpy(out.data() + 10, nonce_prefix.data(), kNoncePrefixLen);
    put_be(out.data() + 17, plaintext_len.value_or(0), 8);
    return out;
}

std::expected<StreamHeader, CryptoError> StreamHeader::parse(std::span<const std::uint8_t, kHeaderLen> b) {
    if (std::memcmp(b.data(), kMagic, 4) != 0) return std::unexpected(CryptoError::invalid_header("wrong magic"));
    // Checked before the other fields, so a file of another version is reported as unsupported
    // rather than as a malformed header.
    if (b[4] != kFormatVersion) return std::unexpected(CryptoError{CryptoError::Kind::UnsupportedVersion, {}, b[4], {}});
    const std::uint8_t flags = b[5];
    if (flags > 1) return std::unexpected(CryptoError::invalid_header("unknown flags"));
    const std::uint64_t len = get_be(b.data() + 17, 8);
    // An unknown length has just one encoding, so a parsed header encodes back to the same bytes,
    // which the digest in from_aead depends on.
    if (flags == 0 && len != 0) return std::unexpected(CryptoError::invalid_header("length set without its flag"));
    StreamHeader h;
    h.chunk_size = static_cast<std::uint32_t>(get_be(b.data() + 6, 4));
    if (h.chunk_size < kMinChunkSize || h.chunk_size > kMaxChunkSize)
        return std::unexpected(CryptoError::invalid_header("chunk size out of range"));
    std::memcpy(h.nonce_prefix.data(), b.data() + 10, kNoncePrefixLen);
    if (flags == 1) {
        // The chunk size has passed its range check before it serves as divisor. A length of 0
        // counts as 0 chunks here instead of 1, which makes no difference to an upper limit.
        if (len / h.chunk_size + (len % h.chunk_size != 0 ? 1 : 0) > kMaxChunks)
            return std::unexpected(CryptoError::of(CryptoError::Kind::TooManyChunks));
        h.plaintext_len = len;
    }
    return h;
}

std::optional<FileKey> FileKey::from(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kKeyLen) return std::nullopt;
    return FileKey(std::span<const std::uint8_t, kKeyLen>(bytes.data(), kKeyLen));
}

// HKDF in two steps: the salt is the HMAC key and the file key the message, giving the PRK; each
// info label then expands it into its own 32-byte key. Changing a label or the salt makes existing
// files unreadable.
FileKey::DerivedKeys FileKey::derive() const {
    common::SecretBytes prk = hmac(bytes_of(kHkdfSalt), bytes_.span());
    common::SecretBytes stream_key = expand32(prk, kStreamKeyInfo);
    common::SecretBytes mac_key = expand32(prk, kMacKeyInfo);
    return DerivedKeys{Aead(stream_key.span()), std::move(mac_key)};
}

// The key is kept beside the context because start needs it again whenever the object switches
// between sealing and opening.
struct Aead::Ctx {
    common::SecretBytes key;
    EVP_CIPHER_CTX* ctx = nullptr;
    int direction = -1;  // 1 sealing, 0 opening, -1 not keyed yet
    ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

Aead::Aead(std::span<const std::uint8_t> key) : ctx_(std::make_unique<Ctx>()) {
    ctx_->key = common::SecretBytes(key);
    ctx_->ctx = EVP_CIPHER_CTX_new();
}
// The move operations and destructor are defaulted here, below Ctx, because unique_ptr needs the
// complete type to delete it.
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() = default;

namespace {

// Keys the context for a direction once; later chunks only set the nonce.
bool start(EVP_CIPHER_CTX* ctx, int& direction, const common::SecretBytes& key, int want,
           std::span<const std::uint8_t, 12> nonce) {
    if (direction != want) {
        if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, want) != 1) return false;
        // Recorded only after the keying succeeded, so a failed attempt is keyed again on the next
        // call.
        direction = want;
    }
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), want) == 1;
}

// EVP lengths are ints: feed large inputs in pieces.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
    constexpr std::size_t kStep = 1u << 30;
    while (len > 0) {
        const std::size_t n = len < kStep ? len : kStep;
        int outl = 0;
        if (EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(n)) != 1) return false;
        // GCM produces exactly as many bytes as it consumes, so the output moves on by n and outl
        // is not needed.
        out += n;
        in += n;
        len -= n;
    }
    return true;
}

}  // namespace

// Encrypts in place. The order is fixed by GCM: nonce, associated data (passed with a null
// output), data, final call, and only then the tag. A nonce must not be used twice for sealing
// under one key, as that breaks both secrecy and authentication.
bool Aead::seal(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                std::span<std::uint8_t, kTagLen> tag) {
    EVP_CIPHER_CTX* c = ctx_->ctx;
    if (!c || !start(c, ctx_->direction, ctx_->key, 1, nonce)) return false;
    int outl = 0;
    if (!aad.empty() && EVP_CipherUpdate(c, nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1) return false;
    if (!update(c, data.data(), data.data(), data.size())) return false;
    if (EVP_CipherFinal_ex(c, nullptr, &outl) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagLen, tag.data()) == 1;
}

// Decrypts in place before the tag is checked, so on false the data may already hold
// unauthenticated plaintext that the caller must discard, as open_in_place does.
bool Aead::open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad, std::span<std::uint8_t> data,
                std::span<const std::uint8_t, kTagLen> tag) {
    EVP_CIPHER_CTX* c = ctx_->ctx;
    if (!c || !start(c, ctx_->direction, ctx_->key, 0, nonce)) return false;
    int outl = 0;
    if (!aad.empty() && EVP_CipherUpdate(c, nullptr, &outl, aad.data(), static_cast<int>(aad.size())) != 1) return false;
    if (!update(c, data.data(), data.data(), data.size())) return false;
    // The expected tag has to be set before the final call, which does the comparison. The cast is
    // there because the control function takes a non-const pointer.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagLen, const_cast<std::uint8_t*>(tag.data())) != 1) return false;
    std::uint8_t final_block[16];
    return EVP_CipherFinal_ex(c, final_block, &outl) == 1;
}

// Each id is preceded by its 4-byte length, so different splits cannot collide: "ab", "c" and "a",
// "bc" join to the same letters but give different bytes. The three lengths account for the 12 in
// the reserve.
std::vector<std::uint8_t> file_context(std::string_view team_id, std::string_view node_id,
                                       std::string_view version_id) {
    std::vector<std::uint8_t> out;
    out.reserve(12 + team_id.size() + node_id.size() + version_id.size());
    for (std::string_view id : {team_id, node_id, version_id}) {
        std::uint8_t len[4];
        put_be(len, static_cast<std::uint32_t>(id.size()), 4);
        out.insert(out.end(), len, len + 4);
        out.insert(out.end(), id.begin(), id.end());
    }
    return out;
}

// Size of the whole encrypted file. Length 10 with chunks of 4 has 3 chunks: 25 + 3 × 16 + 10 =
// 83. An empty file takes 25 + 16 = 41.
std::expected<std::uint64_t, CryptoError> cipher_len(std::uint64_t len, std::uint32_t chunk) {
    if (chunk == 0) return std::unexpected(CryptoError::invalid_header("chunk size out of range"));
    const std::uint64_t n = chunk_count(len, chunk);
    if (n > kMaxChunks) return std::unexpected(CryptoError::of(CryptoError::Kind::TooManyChunks));
    // n ≤ 2^32, so 16 × n fits; only 25 + L can overflow for absurd L.
    const std::uint64_t extra = kHeaderLen + kTagLen * n;
    if (len > UINT64_MAX - extra) return std::unexpected(CryptoError::of(CryptoError::Kind::TooManyChunks));
    return len + extra;
}

Mac key_fingerprint(const FileKey& key) {
    return sha256({bytes_of(kFingerprintLabel), key.bytes()});
}

// The digest covers label, encoded header, context length and context. As it is the associated
// data of every chunk, altering a header byte or supplying another context makes each chunk fail,
// without the header needing a tag of its own.
ChunkCipher ChunkCipher::from_aead(Aead aead, const StreamHeader& header, std::span<const std::uint8_t> context) {
    const auto head = header.encode();
    std::uint8_t ctx_len[8];
    put_be(ctx_len, context.size(), 8);
    const Mac digest = sha256({bytes_of(kHeaderLabel), head, ctx_len, context});
    return ChunkCipher(std::move(aead), header, digest);
}

// Shared by sealing and opening, with size counting plaintext only. Every chunk but the final one
// must be full, and an empty final chunk is allowed only at index 0, so a given content splits in
// one way.
std::expected<void, CryptoError> ChunkCipher::check(std::uint64_t i, bool last, std::uint64_t size) const {
    const std::uint32_t c = header_.chunk_size;
    if (i >= kMaxChunks) return std::unexpected(CryptoError::of(CryptoError::Kind::TooManyChunks));
    if (size > c) return std::unexpected(CryptoError::length_mismatch("chunk larger than the chunk size"));
    if (last && size == 0 && i != 0) return std::unexpected(CryptoError::length_mismatch("empty final chunk after data"));
    if (!last && size != c) return std::unexpected(CryptoError::length_mismatch("short chunk before the final one"));
    if (header_.plaintext_len) {
        const std::uint64_t len = *header_.plaintext_len;
        const std::uint64_t n = chunk_count(len, c);
        // With length 10 and chunks of 4, n is 3: indexes 0 and 1 must not be final, index 2 must
        // be, and its size must be 10 - 2 × 4 = 2.
        if (i >= n || last != (i + 1 == n))
            return std::unexpected(CryptoError::length_mismatch("final flag disagrees with the header length"));
        if (last && len - i * c != size)
            return std::unexpected(CryptoError::length_mismatch("final chunk disagrees with the header length"));
    }
    return {};
}

// Seven prefix bytes, four index bytes and the final flag make up the 12. The cast loses nothing,
// since check has refused indexes from kMaxChunks up. With the flag in the nonce, a file cut at a
// chunk boundary fails, because its last chunk was sealed as not final.
std::array<std::uint8_t, 12> ChunkCipher::nonce(std::uint64_t index, bool last) const {
    std::array<std::uint8_t, 12> n{};
    std::memcpy(n.data(), header_.nonce_prefix.data(), kNoncePrefixLen);
    put_be(n.data() + 7, static_cast<std::uint32_t>(index), 4);
    n[11] = last ? 1 : 0;
    return n;
}

std::expected<void, CryptoError> ChunkCipher::seal_in_place(std::uint64_t index, bool last,
                                                             std::vector<std::uint8_t>& buffer) {
    if (auto ok = check(index, last, buffer.size()); !ok) return ok;
    const std::size_t size = buffer.size();
    // Makes room for the tag right behind the ciphertext. The spans are taken after this, since
    // resizing may move the buffer.
    buffer.resize(size + kTagLen);
    const auto n = nonce(index, last);
    if (!aead_.seal(n, digest_, std::span<std::uint8_t>(buffer.data(), size),
                    std::span<std::uint8_t, kTagLen>(buffer.data() + size, kTagLen))) {
        buffer.resize(size);
        return std::unexpected(CryptoError::length_mismatch("chunk too large for AES-GCM"));
    }
    return {};
}

std::expected<void, CryptoError> ChunkCipher::open_in_place(std::uint64_t index, bool last,
                                                            std::vector<std::uint8_t>& buffer) {
    // Too short even for a tag: at the end of the file this means truncation, elsewhere a damaged
    // chunk. Every failure in this method leaves the buffer empty, so no unverified bytes reach
    // the caller.
    if (buffer.size() < kTagLen) {
        buffer.clear();
        if (last) return std::unexpected(CryptoError::of(CryptoError::Kind::Truncated));
        return std::unexpected(CryptoError::chunk_auth(index));
    }
    const std::size_t size = buffer.size() - kTagLen;
    if (auto ok = check(index, last, size); !ok) {
        buffer.clear();
        return ok;
    }
    // The tag is copied out first, because shrinking the buffer to the plaintext size drops those
    // bytes from it.
    std::array<std::uint8_t, kTagLen> tag;
    std::memcpy(tag.data(), buffer.data() + size, kTagLen);
    buffer.resize(size);
    const auto n = nonce(index, last);
    if (!aead_.open(n, digest_, std::span<std::uint8_t>(buffer.data(), size), tag)) {
        // Wiped before clearing, because clear only resets the size and would leave the decrypted
        // bytes in memory.
        common::wipe(buffer.data(), buffer.size());
        buffer.clear();
        return std::unexpected(CryptoError::chunk_auth(index));
    }
    return {};
}

struct ContentMac::Ctx {
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* ctx = nullptr;
    ~Ctx() {
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
    }
};

ContentMac::ContentMac(std::span<const std::uint8_t> key) : ctx_(std::make_unique<Ctx>()) {
    ctx_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_->ctx = EVP_MAC_CTX_new(ctx_->mac);
    // A writable array because the parameter constructor takes a non-const pointer; the 0 beside
    // it asks OpenSSL to measure the string itself.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    EVP_MAC_init(ctx_->ctx, key.data(), key.size(), params);
}
ContentMac::ContentMac(ContentMac&&) noexcept = default;
ContentMac& ContentMac::operator=(ContentMac&&) noexcept = default;
ContentMac::~ContentMac() = default;

// Splitting the data differently across calls does not change the result; only the byte order
// counts.
void ContentMac::update(std::span<const std::uint8_t> data) {
    if (!data.empty()) EVP_MAC_update(ctx_->ctx, data.data(), data.size());
}

// Ends the computation: call it once, after the last update.
Mac ContentMac::finish() {
    Mac out{};
    std::size_t len = 0;
    EVP_MAC_final(ctx_->ctx, out.data(), &len, out.size());
    return out;
}

// Consumes its argument: the caller's text is wiped on every outcome, including failed decoding,
// so it cannot be used for a second try.
std::expected<FileKey, std::string> file_key_from_text(std::string& text) {
    auto decoded = common::base64::decode(text);
    common::wipe(text.data(), text.size());
    if (!decoded) return std::unexpected(std::string("file_key is not base64"));
    common::SecretBytes bytes(std::span<const std::uint8_t>(decoded->data(), decoded->size()));
    // The decoded copy is wiped as soon as the bytes are in a SecretBytes, before the length check
    // can return early.
    common::wipe(decoded->data(), decoded->size());
    auto key = FileKey::from(bytes.span());
    if (!key) return std::unexpected(std::string("file_key is not 32 bytes"));
    return std::move(*key);
}

}  // namespace quorvy::team_files::crypto
