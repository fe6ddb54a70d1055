#pragma once
// The account database schema: numbered scripts applied once each, in order,
// every time a file is opened.
#include <expected>
#include <string>

#include "sync/db/connection.hpp"

namespace quorvy::sync::schema {

inline constexpr int kLatestVersion = 17;

std::expected<void, std::string> apply_migrations(Connection& conn);

}  // namespace quorvy::sync::schema
