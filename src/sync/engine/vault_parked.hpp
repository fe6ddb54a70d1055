#pragma once
// Staged vault groups that can never apply as they are (they open under no
// key this device holds, belong to another vault, or carry a key block that
// is refused) are parked: their rows stay staged, but they no longer count as
// waiting for the re-key, sweep, grace clean-up and wrap upgrade checks, they
// are retried with a growing delay, and the user may discard them.
//
// The parked groups live in the device value "staged_parked", a JSON object
// of item id to {seqs, reason, parkedAt, attempts, retryAt}. An entry covers
// the staged rows it lists; a row staged later for the same item is waiting
// again. Entries whose rows are all gone are dropped when read.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "sync/db/connection.hpp"
#include "sync/engine/vault_records.hpp"

namespace quorvy::sync::vault_records {

inline constexpr std::string_view kParkedKey = "staged_parked";
inline constexpr std::string_view kNotParked = "staged group not parked";
inline constexpr std::int64_t kParkFirstRetryMs = 60'000;
inline constexpr std::int64_t kParkMaxRetryMs = 86'400'000;

struct ParkedGroup {
    std::string item_id;
    std::vector<std::int64_t> seqs;
    std::string reason;
    std::int64_t parked_at = 0;
    std::int64_t attempts = 1;
    std::int64_t retry_at = 0;

    bool operator==(const ParkedGroup&) const = default;
};

// The delay after the given number of failed tries: one minute, doubled each
// time, at most a day.
std::int64_t park_backoff_ms(std::int64_t attempts);

// The parked groups that still hold a staged row, in the order they were parked.
std::expected<std::vector<ParkedGroup>, std::string> parked_groups(Connection& conn);
std::expected<std::optional<ParkedGroup>, std::string> parked_group(Connection& conn, std::string_view item_id);
// Parks the group's rows; the same rows parked again count one more try.
std::expected<ParkedGroup, std::string> park_group(Connection& conn, std::string_view item_id,
                                                   const std::vector<std::int64_t>& seqs, std::string_view reason,
                                                   std::int64_t now_ms);
std::expected<void, std::string> unpark_group(Connection& conn, std::string_view item_id);
// Deletes the parked rows of the item and its entry in one transaction; the
// number of rows deleted, or "staged group not parked".
std::expected<std::int64_t, std::string> discard_parked(Connection& conn, std::string_view item_id);

// Staged rows that no parked group covers.
std::expected<std::int64_t, std::string> waiting_count(Connection& conn);
std::expected<std::vector<StagedChange>, std::string> waiting_for(Connection& conn, std::string_view item_id);

// [{itemId, reason, rows, parkedAt, attempts, retryAt}] for the status.
Json parked_to_json(const std::vector<ParkedGroup>& groups);

}  // namespace quorvy::sync::vault_records
