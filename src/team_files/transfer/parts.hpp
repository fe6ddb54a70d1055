#pragma once
// The part addresses of one upload and the writer that cuts the encrypted
// stream into parts and sends each one as it fills.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "team_files/stream.hpp"
#include "team_files/transfer/api.hpp"

namespace quorvy::team_files::transfer::parts {

inline constexpr std::uint32_t kMaxUrlBatch = 100;
inline constexpr std::chrono::seconds kExpiryMargin{60};

class UrlBook {
public:
    UrlBook(std::string upload_id, std::uint32_t part_count, const std::vector<wire::PartUrl>& parts,
            std::uint64_t expires_in);
    void add(const std::vector<wire::PartUrl>& parts, std::uint64_t expires_in);
    // The part's address, asking for a batch of fresh ones when it has none
    // that is still valid.
    std::expected<std::string, TransferError> get(const api::Api& api, std::uint32_t part);
    void forget(std::uint32_t part) { urls_.erase(part); }

private:
    using Clock = std::chrono::steady_clock;
    std::string upload_id_;
    std::uint32_t part_count_;
    std::map<std::uint32_t, std::pair<std::string, Clock::time_point>> urls_;
};

// Sends (part number, part bytes, offset of the part in the stream).
using SendPart = std::function<std::expected<void, TransferError>(std::uint32_t, std::span<const std::uint8_t>,
                                                                  std::uint64_t)>;

// Parts up to this size go out on a thread of their own while the next one
// fills, so encryption and the upload overlap; larger ones are sent in turn.
inline constexpr std::uint64_t kMaxOverlappedPart = 64ULL << 20;

class PartSink : public stream::Writer {
public:
    PartSink(std::uint64_t part_size, SendPart send);
    ~PartSink() override;
    PartSink(const PartSink&) = delete;
    PartSink& operator=(const PartSink&) = delete;
    std::expected<void, crypto::IoError> write(std::span<const std::uint8_t> bytes) override;
    // (parts sent, bytes sent), sending the last, shorter part first.
    std::expected<std::pair<std::uint32_t, std::uint64_t>, TransferError> finish();

private:
    std::expected<void, TransferError> send_buffer();
    // Waits for the part on its way out; its failure, if it failed.
    std::expected<void, TransferError> wait_sent();

    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint8_t> sending_;
    std::thread sender_;
    std::optional<TransferError> send_error_;
    std::uint64_t part_size_;
    std::uint32_t next_part_ = 1;
    std::uint64_t sent_ = 0;
    bool failed_ = false;
    SendPart send_;
};

}  // namespace quorvy::team_files::transfer::parts
