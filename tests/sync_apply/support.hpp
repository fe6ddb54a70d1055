#pragma once
// An account database in a temporary folder, changes built from JSON text,
// and SQL helpers over the open connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_canonical.hpp"
#include "sync/engine/cloud_target.hpp"
#include "sync/engine/remote_apply.hpp"
#include "sync_db/support.hpp"

namespace quorvy::sync::apply_testing {

using Json = common::json::Json;
using remote::ApplyOutcome;
using testing::TempDir;

using testing::J;

// A change as the service would send it, e.g. R"({"entity_type":"collections","entity_id":"c1","server_seq":5})".
inline RemoteChange change(std::string_view json) {
    auto c = read_remote_change(J(json));
    EXPECT_TRUE(c.has_value()) << json << ": " << (c ? "" : c.error());
    return c ? *c : RemoteChange{};
}

inline const char* name(ApplyOutcome o) {
    switch (o) {
        case ApplyOutcome::Applied: return "Applied";
        case ApplyOutcome::Skipped: return "Skipped";
        case ApplyOutcome::Deferred: return "Deferred";
    }
    return "?";
}

class DbFixture : public testing::AccountDbTest {
protected:
    // The outcome's name, or "error: <text>".
    std::string apply(std::string_view scope, std::string_view json) { return apply(conn, scope, json); }
    static std::string apply(Connection& on, std::string_view scope, std::string_view json) {
        auto r = remote::apply_remote_change(on, scope, change(json));
        return r ? name(*r) : "error: " + r.error();
    }

    void queue(std::string_view scope, std::string_view type, std::string_view id) {
        exec("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES ('" +
             std::string(scope) + "', '" + std::string(type) + "', '" + std::string(id) + "', 'upsert', '{}', 1)");
    }
};

}  // namespace quorvy::sync::apply_testing
