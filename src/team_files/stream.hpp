#pragma once
// Streaming encryption and decryption of one team-file stream through one
// reusable chunk buffer of C + 16 bytes.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "team_files/crypto.hpp"

namespace quorvy::team_files::stream {

using crypto::CryptoError;
using crypto::IoError;

// Where stream or plaintext bytes go.
class Writer {
public:
    virtual ~Writer() = default;
    // Takes all of the bytes or fails.
    virtual std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) = 0;
    virtual std::expected<void, IoError> flush() { return {}; }
};

class EncryptWriter {
public:
    struct Finished {
        std::uint64_t stream_bytes = 0;
        std::uint64_t chunks = 0;
        crypto::Mac mac{};
    };

    // Writes the 25 header bytes to the sink.
    static std::expected<EncryptWriter, CryptoError> create(Writer& sink, const crypto::FileKey& key,
                                                            const crypto::StreamHeader& header,
                                                            std::span<const std::uint8_t> context);
    EncryptWriter(EncryptWriter&&) noexcept = default;
    ~EncryptWriter();

    std::expected<void, CryptoError> push(std::span<const std::uint8_t> plaintext);
    std::expected<Finished, CryptoError> finish();

private:
    EncryptWriter(Writer& sink, crypto::ChunkCipher cipher, crypto::ContentMac mac)
        : sink_(&sink), header_(cipher.header()), cipher_(std::move(cipher)), mac_(std::move(mac)) {}
    std::expected<void, CryptoError> seal_and_write(bool last);
    std::expected<void, CryptoError> fail(CryptoError e) {
        failed_ = true;
        return std::unexpected(std::move(e));
    }

    Writer* sink_;
    crypto::StreamHeader header_;
    std::optional<crypto::ChunkCipher> cipher_;  // dropped, with its key, once finished
    crypto::ContentMac mac_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t next_index_ = 0;
    std::uint64_t accepted_ = 0;
    std::uint64_t written_ = crypto::kHeaderLen;
    bool failed_ = false;
};

struct StreamSummary {
    crypto::StreamHeader header;
    std::uint64_t plaintext_bytes = 0;
    std::uint64_t chunks = 0;
    crypto::Mac mac{};
};

// Who MACs the plaintext of a decryption: the decryptor, as it opens each
// chunk, or the writer it goes to, which then checks the MAC itself (the
// summary's MAC is then all zero and `finish` checks none).
enum class PlainMac { Here, ByWriter };

class DecryptWriter {
public:
    DecryptWriter(Writer& out, const crypto::FileKey& key, std::span<const std::uint8_t> context,
                  PlainMac mac = PlainMac::Here);
    DecryptWriter(DecryptWriter&&) noexcept = default;
    ~DecryptWriter();

    std::expected<void, CryptoError> push(std::span<const std::uint8_t> bytes);
    // Consumes the decryptor's state: later calls answer `Finished`.
    std::expected<StreamSummary, CryptoError> finish(const std::optional<crypto::Mac>& expected_mac);

    std::uint64_t plaintext_bytes() const { return plaintext_; }
    std::uint64_t received() const { return received_; }

private:
    std::expected<void, CryptoError> push_inner(std::span<const std::uint8_t> bytes);
    std::expected<void, CryptoError> open_and_write(bool last);
    void wipe_keys();

    Writer* out_;
    std::optional<crypto::Aead> stream_key_;
    std::optional<crypto::ChunkCipher> cipher_;
    std::optional<crypto::ContentMac> mac_;
    std::vector<std::uint8_t> context_;
    std::vector<std::uint8_t> header_;
    std::vector<std::uint8_t> buffer_;
    std::optional<std::uint64_t> cipher_total_;
    std::uint64_t next_index_ = 0;
    std::uint64_t plaintext_ = 0;
    std::uint64_t received_ = 0;
    bool failed_ = false;
};

}  // namespace quorvy::team_files::stream
