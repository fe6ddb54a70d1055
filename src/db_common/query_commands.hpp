#pragma once
// The query, script and batch commands of a server engine over its inner
// functions, with the arguments as the front end sends them; the query and
// the script race their stop signal and time-out, the batch its deadline.
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db_common/db_common.hpp"
#include "db_common/race.hpp"
#include "db_common/result.hpp"

namespace quorvy::db_common {

template <auto Inner>
std::expected<Json, std::string> query_command(std::string extension_id, std::string conn_id, std::string sql,
                                               std::vector<Json> params, std::optional<bool> multi_statement,
                                               std::optional<std::uint32_t> max_rows,
                                               std::optional<std::string> query_id,
                                               std::optional<std::uint64_t> timeout_ms) {
    return cancel::run_to_json<DbQueryResult>(extension_id, query_id, timeout_ms, [&](cancel::Abandon& abandon) {
        return Inner(extension_id, conn_id, sql, params, query_id, max_rows, multi_statement.value_or(false), abandon);
    });
}

template <auto Inner>
std::expected<Json, std::string> query_multi_command(std::string extension_id, std::string conn_id, std::string sql,
                                                     std::vector<Json> params, std::optional<std::string> context_sql,
                                                     std::optional<std::uint32_t> max_rows,
                                                     std::optional<std::string> query_id,
                                                     std::optional<std::uint64_t> timeout_ms) {
    return cancel::run_to_json<std::vector<DbQueryResult>>(
        extension_id, query_id, timeout_ms, [&](cancel::Abandon& abandon) {
            return Inner(extension_id, conn_id, sql, params, context_sql, max_rows, query_id, abandon);
        });
}

// A batch runs until it ends or its caller goes; this overall limit only
// guards against a server that trickles its answers for ever, and leaves
// hours to a real migration. A dead server is found by the connections'
// keep-alive long before.
inline constexpr std::uint64_t kBatchTimeoutMs = 4 * 3600 * 1000;

inline std::string batch_timeout_message(std::uint64_t timeout_ms) {
    return "Stopped waiting for the batch after " + std::to_string(timeout_ms) +
           " ms. Its connection was closed and the server asked to cancel its statement, so the server rolls back "
           "what the batch had not committed.";
}

inline constexpr std::string_view kBatchStoppedMessage =
    "Stopped the batch: its connection was closed and the server asked to cancel its statement, so the server "
    "rolls back what the batch had not committed.";

// The query id a batch registers its backend under. The front end gives a
// batch none; this one only lets the deadline and a disconnect find it.
inline std::string next_batch_query_id() {
    static std::atomic<std::uint64_t> serial{0};
    return "\x1f" "batch " + std::to_string(serial.fetch_add(1) + 1);
}

// A PostgreSQL or MySQL batch. At the deadline the work is abandoned (it
// takes no further step and its connection is closed) and its running
// statement is cancelled on the server, as the stop command does; a server
// that takes no notice of a closed connection would otherwise keep running it.
template <auto Inner>
std::expected<Json, std::string> execute_batch(std::string_view extension_id, std::string_view conn_id,
                                               const std::vector<BatchStatement>& statements,
                                               std::uint64_t timeout_ms) {
    const std::optional<std::string> query_id = next_batch_query_id();
    auto r = cancel::run<std::vector<DbQueryResult>>(
        extension_id, query_id, timeout_ms,
        [&](cancel::Abandon& abandon) { return Inner(extension_id, conn_id, statements, query_id, abandon); },
        [&](cancel::Abandon& abandon) {
            const auto handle = cancel::backend_for(extension_id, *query_id);  // before the work lets go of it
            abandon.abandon();
            if (handle) cancel_on_server(extension_id, *handle);
        });
    if (!r) {
        if (r.error() == cancel::timeout_message(timeout_ms)) return std::unexpected(batch_timeout_message(timeout_ms));
        if (r.error() == cancel::kStoppedMessage) return std::unexpected(std::string(kBatchStoppedMessage));
        return std::unexpected(r.error());
    }
    return to_json(std::move(*r));
}

template <auto Inner>
std::expected<Json, std::string> server_batch_command(std::string extension_id, std::string conn_id,
                                                      std::vector<BatchStatement> statements) {
    return execute_batch<Inner>(extension_id, conn_id, statements, kBatchTimeoutMs);
}

// A batch on a local database file, which needs no deadline.
template <auto Inner>
std::expected<Json, std::string> execute_batch_command(std::string extension_id, std::string conn_id,
                                                       std::vector<BatchStatement> statements) {
    auto r = Inner(extension_id, conn_id, statements);
    if (!r) return std::unexpected(r.error());
    return to_json(std::move(*r));
}

}  // namespace quorvy::db_common
