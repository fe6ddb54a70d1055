/*
 * Caches the part addresses of an upload with their expiry, and cuts a byte stream into numbered
 * parts that are handed to a callback. PartSink fills one buffer while a thread may be sending the
 * other, with at most one part on its way at a time. A failure on that thread is kept in
 * send_error_ and surfaces at the next full part or in finish, so finish must be called to learn
 * whether the last part went out.
 */
#include "team_files/transfer/parts.hpp"

#include <algorithm>
#include <system_error>

namespace quorvy::team_files::transfer::parts {

UrlBook::UrlBook(std::string upload_id, std::uint32_t part_count, const std::vector<wire::PartUrl>& parts,
                 std::uint64_t expires_in)
    : upload_id_(std::move(upload_id)), part_count_(part_count) {
    add(parts, expires_in);
}

void UrlBook::add(const std::vector<wire::PartUrl>& parts, std::uint64_t expires_in) {
    const auto now = Clock::now();
    const std::uint64_t margin = static_cast<std::uint64_t>(kExpiryMargin.count());
    // Seconds beyond any real lifetime are capped so the instant cannot overflow.
    const std::uint64_t life = expires_in < margin ? 0 : std::min<std::uint64_t>(expires_in - margin, 10ULL * 365 * 86400);
    const auto expiry = now + std::chrono::seconds(life);
    for (const auto& p : parts) urls_[p.part_number] = {p.url, expiry};
}

std::expected<std::string, TransferError> UrlBook::get(const api::Api& api, std::uint32_t part) {
    if (auto it = urls_.find(part); it != urls_.end() && it->second.second > Clock::now()) return it->second.first;
    std::vector<std::uint32_t> wanted;
    // Asks for this part and up to 99 after it, cut off at the last part: part 5 of 250 fetches 5
    // to 104, part 200 fetches 200 to 250. The sum is done in 64 bits so that it cannot wrap.
    const std::uint64_t last = std::min<std::uint64_t>(part_count_, static_cast<std::uint64_t>(part) + kMaxUrlBatch - 1);
    for (std::uint64_t n = part; n <= last; ++n) wanted.push_back(static_cast<std::uint32_t>(n));
    if (wanted.empty()) wanted.push_back(part);
    auto fresh = api.part_urls(upload_id_, wanted);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    add(fresh->parts, fresh->url_expires_in);
    // The expiry is not tested again, so an address granted for less than the margin still serves
    // this one call.
    if (auto it = urls_.find(part); it != urls_.end()) return it->second.first;
    return std::unexpected(TransferError::protocol("no URL for a part"));
}

PartSink::PartSink(std::uint64_t part_size, SendPart send) : part_size_(part_size), send_(std::move(send)) {
    buffer_.reserve(static_cast<std::size_t>(part_size));
}

PartSink::~PartSink() {
    // A std::thread destroyed while joinable ends the process, and the thread uses members of this
    // object.
    if (sender_.joinable()) sender_.join();
}

std::expected<void, TransferError> PartSink::wait_sent() {
    // The join comes first because the thread writes send_error_ without a lock.
    if (sender_.joinable()) sender_.join();
    if (send_error_) {
        failed_ = true;
        auto error = std::move(*send_error_);
        send_error_.reset();
        return std::unexpected(std::move(error));
    }
    return {};
}

std::expected<void, TransferError> PartSink::send_buffer() {
    if (auto ok = wait_sent(); !ok) return ok;
    // Number and offset are fixed before the counters move on: with 8,388,608-byte parts, part 2
    // starts at offset 8,388,608.
    const std::uint32_t part = next_part_;
    const std::uint64_t offset = sent_;
    sent_ += buffer_.size();
    ++next_part_;
    if (part_size_ <= kMaxOverlappedPart) {
        // The thread reads sending_ while write fills buffer_. The swap is sound only because
        // wait_sent above has joined the previous thread.
        sending_.swap(buffer_);
        buffer_.clear();
        buffer_.reserve(static_cast<std::size_t>(part_size_));
        try {
            sender_ = std::thread([this, part, offset] {
                if (auto ok = send_(part, sending_, offset); !ok) send_error_ = std::move(ok.error());
            });
            return {};
        } catch (const std::system_error&) {
            // No thread to be had: this part goes out in turn.
            buffer_.swap(sending_);
        }
    }
    auto ok = send_(part, buffer_, offset);
    if (!ok) {
        failed_ = true;
        return ok;
    }
    buffer_.clear();
    return {};
}

std::expected<void, crypto::IoError> PartSink::write(std::span<const std::uint8_t> bytes) {
    // buffer_ is below part_size_ at the top of each round, so with a part size of at least 1 the
    // loop moves on; send_and_complete checks that size before it builds the sink.
    while (!bytes.empty()) {
        if (failed_) return std::unexpected(crypto::IoError::other("part sink failed"));
        const std::size_t take = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(part_size_) - buffer_.size());
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        if (buffer_.size() == part_size_)
            if (auto ok = send_buffer(); !ok) return std::unexpected(error::wrap_io(std::move(ok.error())));
    }
    return {};
}

std::expected<std::pair<std::uint32_t, std::uint64_t>, TransferError> PartSink::finish() {
    if (failed_) return std::unexpected(TransferError::protocol("part sink already failed"));
    if (!buffer_.empty())
        if (auto ok = send_buffer(); !ok) return std::unexpected(std::move(ok.error()));
    // The last part may still be on its thread, and its error has not been seen yet.
    if (auto ok = wait_sent(); !ok) return std::unexpected(std::move(ok.error()));
    return std::pair{next_part_ - 1, sent_};
}

}  // namespace quorvy::team_files::transfer::parts
