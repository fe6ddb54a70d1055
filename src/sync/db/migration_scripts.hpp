#pragma once
// The embedded migration scripts (generated from migrations/*.sql).
#include <string_view>
#include <vector>

namespace quorvy::sync::schema {

struct MigrationScript {
    int version;
    std::string_view sql;
};

// Ascending by version.
const std::vector<MigrationScript>& migration_scripts();

}  // namespace quorvy::sync::schema
