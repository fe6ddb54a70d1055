#pragma once
// Small statement helpers shared by remote apply, the takeover stash and the
// team access rows: one statement with positional parameters, run once.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/db/connection.hpp"

namespace quorvy::sync::remote::sql {

struct Param {
    enum class Kind { Text, Int, Null } kind = Kind::Null;
    std::string text;
    std::int64_t number = 0;
};

inline Param text(std::string_view v) { return {Param::Kind::Text, std::string(v), 0}; }
// A text the caller is done with, moved in rather than copied (a row's data may be large).
inline Param owned_text(std::string v) { return {Param::Kind::Text, std::move(v), 0}; }
inline Param integer(std::int64_t v) { return {Param::Kind::Int, {}, v}; }
inline Param null() { return {}; }
inline Param opt_int(const std::optional<std::int64_t>& v) { return v ? integer(*v) : null(); }
inline Param opt_text(const std::optional<std::string>& v) { return v ? text(*v) : null(); }

// Prepares, binds ?1.. in order and steps once; answers the rows it changed.
std::expected<std::int64_t, std::string> execute(Connection& conn, std::string_view sql,
                                                 const std::vector<Param>& params);

// Runs a prepared statement again with new parameters; the rows it changed.
std::expected<std::int64_t, std::string> rerun(Connection& conn, Statement& stmt, const std::vector<Param>& params);

}  // namespace quorvy::sync::remote::sql
