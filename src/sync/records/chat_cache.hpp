#pragma once
// The chat message cache: recent confirmed messages per account and channel
// in the account database. The chat service is the source of truth: only
// messages with a server sequence number are stored, each fetched page
// replaces the cached window it covers, expired rows are purged before every
// read and after every reconcile, and a channel keeps its 500 newest rows.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/json_read.hpp"
#include "sync/db/db.hpp"

namespace quorvy::sync::chat_cache {

using Json = common::json::Json;

inline constexpr std::uint64_t kChannelCap = 500;

// One message handed in by the front end (camelCase keys).
struct CachedMessageIn {
    std::string uid;
    std::optional<std::int64_t> id;
    std::optional<std::int64_t> server_seq;
    Json data;
    std::optional<std::int64_t> expires_at_ms;
};

// "_local" is the signed-out account, any other text a user id.
DbTarget account_target(std::string_view account_id);

// Runs body(conn, account_id) only while that account's database is the open one.
template <class F>
auto with_account_conn(SyncDb& db, std::string_view account_id, F&& body) {
    const std::string account(account_id);
    return db.with_conn_if_owner(account_target(account_id),
                                 [&](Connection& conn) { return std::forward<F>(body)(conn, account); });
}

// Removes every expired row of every account and channel.
std::expected<std::uint64_t, std::string> purge_expired(Connection& conn, std::int64_t now);

// The newest min(limit, 500) messages of the channel, oldest first.
std::expected<std::vector<Json>, std::string> load(Connection& conn, std::string_view account_id,
                                                   std::string_view channel_id, std::uint64_t limit, std::int64_t now);

// One page from the service, in one transaction.
std::expected<void, std::string> reconcile(Connection& conn, std::string_view account_id,
                                           std::string_view channel_id, const std::vector<CachedMessageIn>& messages,
                                           std::int64_t now, std::optional<std::int64_t> tip,
                                           const std::vector<std::string>& exempt_uids);

std::expected<std::uint64_t, std::string> delete_by_id(Connection& conn, std::string_view account_id,
                                                       std::string_view channel_id, std::int64_t row_id);

// One channel of the account, or every channel without one.
std::expected<void, std::string> clear(Connection& conn, std::string_view account_id,
                                       const std::optional<std::string>& channel_id);

}  // namespace quorvy::sync::chat_cache

template <>
struct quorvy::common::FromJson<quorvy::sync::chat_cache::CachedMessageIn> {
    static constexpr std::string_view expecting = "struct CachedMessageIn";
    static Result<quorvy::sync::chat_cache::CachedMessageIn> read(const Json& v);
};
