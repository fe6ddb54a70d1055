#pragma once
// One-statement helpers for vault sync's own SQL: a statement run with its
// bound values, and the first integer column of a query.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sync/db/connection.hpp"

namespace quorvy::vault_sync::sql {

template <class... V>
std::expected<void, std::string> run(sync::Connection& conn, std::string_view text, const V&... values) {
    auto stmt = sync::Statement::prepare(conn, text);
    if (!stmt) return std::unexpected(stmt.error());
    if constexpr (sizeof...(V) > 0)
        if (auto b = stmt->bind_all(values...); !b) return b;
    return stmt->run();
}

template <class... V>
std::expected<std::int64_t, std::string> count(sync::Connection& conn, std::string_view text, const V&... values) {
    auto stmt = sync::Statement::prepare(conn, text);
    if (!stmt) return std::unexpected(stmt.error());
    if constexpr (sizeof...(V) > 0)
        if (auto b = stmt->bind_all(values...); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return 0;
    return stmt->column_int(0);
}

}  // namespace quorvy::vault_sync::sql
