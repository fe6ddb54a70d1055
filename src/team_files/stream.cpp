/*
 * Encrypts and decrypts a team-file stream through one chunk buffer. In both directions a full
 * chunk waits in the buffer until more input proves it is not the last, because the last chunk
 * carries its own flag and only finish() knows that the input has ended. Callers therefore push
 * pieces of any size and then call finish() once. failed_ marks an error as well as a normal end,
 * and from then on calls answer Finished.
 */
#include "team_files/stream.hpp"

#include <algorithm>
#include <cstring>

namespace quorvy::team_files::stream {

using crypto::kHeaderLen;
using crypto::kTagLen;
using Kind = CryptoError::Kind;

namespace {

void wipe_vector(std::vector<std::uint8_t>& v) {
    common::wipe(v.data(), v.size());
    v.clear();
}

}  // namespace

std::expected<EncryptWriter, CryptoError> EncryptWriter::create(Writer& sink, const crypto::FileKey& key,
                                                                const crypto::StreamHeader& header,
                                                                std::span<const std::uint8_t> context) {
    auto keys = key.derive();
    EncryptWriter w(sink, crypto::ChunkCipher::from_aead(std::move(keys.stream), header, context),
                    crypto::ContentMac(keys.mac_key.span()));
    // Room for a full chunk and its tag is taken up front, since a reallocation would leave
    // plaintext behind in the freed block.
    w.buffer_.reserve(static_cast<std::size_t>(header.chunk_size) + kTagLen);
    const auto head = header.encode();
    if (auto ok = sink.write(head); !ok) return std::unexpected(CryptoError::from_io(std::move(ok.error())));
    return w;
}

// Wipes the capacity, not the size: clear() sets the size to zero but leaves the bytes in place.
EncryptWriter::~EncryptWriter() { common::wipe(buffer_.data(), buffer_.capacity()); }

// Sealing appends the tag, so a chunk of 64 plaintext bytes adds 80 to written_.
std::expected<void, CryptoError> EncryptWriter::seal_and_write(bool last) {
    if (auto ok = cipher_->seal_in_place(next_index_, last, buffer_); !ok) return fail(std::move(ok.error()));
    if (auto ok = sink_->write(buffer_); !ok) return fail(CryptoError::from_io(std::move(ok.error())));
    written_ += buffer_.size();
    ++next_index_;
    buffer_.clear();
    return {};
}

std::expected<void, CryptoError> EncryptWriter::push(std::span<const std::uint8_t> in) {
    if (failed_) return std::unexpected(CryptoError::of(Kind::Finished));
    const auto& h = header_;
    // Subtracting avoids an overflow in accepted_ + in.size(), and the first test keeps the
    // subtraction from wrapping. With 100 bytes announced and 90 accepted, a push of 20 fails
    // because 90 > 80, before any of it is buffered.
    if (h.plaintext_len && (in.size() > *h.plaintext_len || accepted_ > *h.plaintext_len - in.size()))
        return fail(CryptoError::length_mismatch("more plaintext than the header announced"));
    const std::size_t c = h.chunk_size;
    while (!in.empty()) {
        // With C = 64, a push of 128 bytes seals the first 64 here and leaves the other 64 for
        // finish().
        if (buffer_.size() == c)
            if (auto ok = seal_and_write(false); !ok) return ok;
        const std::size_t take = std::min(in.size(), c - buffer_.size());
        buffer_.insert(buffer_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
        mac_.update(in.first(take));
        accepted_ += take;
        in = in.subspan(take);
    }
    return {};
}

std::expected<EncryptWriter::Finished, CryptoError> EncryptWriter::finish() {
    if (failed_) return std::unexpected(CryptoError::of(Kind::Finished));
    const auto& h = header_;
    if (h.plaintext_len && accepted_ != *h.plaintext_len) {
        failed_ = true;
        return std::unexpected(CryptoError::length_mismatch("less plaintext than the header announced"));
    }
    // Runs even with an empty buffer, so empty plaintext still gives one chunk that is only a tag:
    // 25 + 16 = 41 stream bytes.
    if (auto ok = seal_and_write(true); !ok) return std::unexpected(std::move(ok.error()));
    failed_ = true;  // nothing more is accepted
    Finished out;
    out.stream_bytes = written_;
    out.chunks = next_index_;
    out.mac = mac_.finish();
    cipher_.reset();
    return out;
}

// The chunk cipher needs the stream header, so the stream key and a copy of the context are kept
// until push_inner has read it.
DecryptWriter::DecryptWriter(Writer& out, const crypto::FileKey& key, std::span<const std::uint8_t> context,
                             PlainMac mac)
    : out_(&out), context_(context.begin(), context.end()) {
    auto keys = key.derive();
    stream_key_.emplace(std::move(keys.stream));
    if (mac == PlainMac::Here) mac_.emplace(keys.mac_key.span());
    header_.reserve(kHeaderLen);
}

DecryptWriter::~DecryptWriter() { wipe_keys(); }

void DecryptWriter::wipe_keys() {
    stream_key_.reset();
    cipher_.reset();
    mac_.reset();
    // The chunk buffer is emptied, not wiped, after each chunk (its plaintext
    // has just gone to W); whatever it held last is wiped here.
    common::wipe(buffer_.data(), buffer_.capacity());
    buffer_.clear();
}

std::expected<void, CryptoError> DecryptWriter::push(std::span<const std::uint8_t> bytes) {
    if (failed_) return std::unexpected(CryptoError::of(Kind::Finished));
    auto ok = push_inner(bytes);
    if (!ok) {
        failed_ = true;
        wipe_keys();
    }
    return ok;
}

std::expected<void, CryptoError> DecryptWriter::push_inner(std::span<const std::uint8_t> in) {
    if (!cipher_) {
        // The header may come in pieces: pushes of 10 and 20 bytes give it 10 and then 15, and the
        // last 5 start the first chunk.
        const std::size_t take = std::min(in.size(), kHeaderLen - header_.size());
        header_.insert(header_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
        received_ += take;
        in = in.subspan(take);
        if (header_.size() < kHeaderLen) return {};
        auto header = crypto::StreamHeader::parse(std::span<const std::uint8_t, kHeaderLen>(header_.data(), kHeaderLen));
        if (!header) return std::unexpected(std::move(header.error()));
        if (header->plaintext_len) {
            // The total includes the header, so it compares directly with received_: L = 100 and C
            // = 64 give 25 + 100 + 2 × 16 = 157.
            auto total = crypto::cipher_len(*header->plaintext_len, header->chunk_size);
            if (!total) return std::unexpected(std::move(total.error()));
            cipher_total_ = *total;
        }
        buffer_.reserve(static_cast<std::size_t>(header->chunk_size) + kTagLen);
        cipher_.emplace(crypto::ChunkCipher::from_aead(std::move(*stream_key_), *header, context_));
        stream_key_.reset();
    }
    // An oversized push is refused whole, so received_ stays within the total and the subtraction
    // cannot wrap.
    if (cipher_total_ && in.size() > *cipher_total_ - received_)
        return std::unexpected(CryptoError::of(Kind::TrailingData));
    const std::size_t full = static_cast<std::size_t>(cipher_->header().chunk_size) + kTagLen;
    while (!in.empty()) {
        if (buffer_.size() == full)
            if (auto ok = open_and_write(false); !ok) return ok;
        const std::size_t take = std::min(in.size(), full - buffer_.size());
        buffer_.insert(buffer_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
        received_ += take;
        in = in.subspan(take);
    }
    return {};
}

// Plaintext leaves chunk by chunk, so earlier chunks are already written when a later one or the
// final MAC fails; the output is complete only once finish() succeeds. next_index_ moves last
// because finish() retries a failed chunk under the same index.
std::expected<void, CryptoError> DecryptWriter::open_and_write(bool last) {
    if (auto ok = cipher_->open_in_place(next_index_, last, buffer_); !ok) return ok;
    if (auto ok = out_->write(buffer_); !ok) return std::unexpected(CryptoError::from_io(std::move(ok.error())));
    if (mac_) mac_->update(buffer_);
    plaintext_ += buffer_.size();
    buffer_.clear();  // the next chunk overwrites it; wipe_keys wipes it at the end
    ++next_index_;
    return {};
}

std::expected<StreamSummary, CryptoError> DecryptWriter::finish(const std::optional<crypto::Mac>& expected_mac) {
    if (failed_) return std::unexpected(CryptoError::of(Kind::Finished));
    failed_ = true;  // a decryptor is finished once
    // A lambda, so that each return inside it still passes through wipe_keys().
    auto result = [&]() -> std::expected<StreamSummary, CryptoError> {
        if (!cipher_) return std::unexpected(CryptoError::of(Kind::Truncated));
        if (cipher_total_ && received_ < *cipher_total_) return std::unexpected(CryptoError::of(Kind::Truncated));
        const std::size_t full = static_cast<std::size_t>(cipher_->header().chunk_size) + kTagLen;
        std::vector<std::uint8_t> copy;
        // open_in_place empties the buffer on failure, so the second try needs a copy. Only a full
        // buffer can be a middle chunk.
        if (buffer_.size() == full) copy = buffer_;
        auto opened = open_and_write(true);
        if (!opened) {
            if (!copy.empty()) {
                // A chunk that opens as a middle one but not as the last means the stream was cut
                // at a chunk boundary, for example after 25 + 2 × 80 = 185 bytes with C = 64, and
                // is reported as Truncated. If the write had failed instead, this open fails too
                // and the write's error is returned.
                const bool whole = cipher_->open_in_place(next_index_, false, copy).has_value();
                wipe_vector(copy);
                if (whole) return std::unexpected(CryptoError::of(Kind::Truncated));
            }
            return std::unexpected(std::move(opened.error()));
        }
        if (auto ok = out_->flush(); !ok) return std::unexpected(CryptoError::from_io(std::move(ok.error())));
        StreamSummary summary;
        summary.header = cipher_->header();
        summary.plaintext_bytes = plaintext_;
        summary.chunks = next_index_;
        if (!mac_) return summary;
        summary.mac = mac_->finish();
        if (expected_mac && !common::ct_equal(summary.mac, *expected_mac))
            return std::unexpected(CryptoError::of(Kind::MacMismatch));
        return summary;
    }();
    wipe_keys();
    return result;
}

}  // namespace quorvy::team_files::stream
