/*
 * Wraps snapshot writes and reads in test checks and turns database rows into plain strings that a
 * test can compare. Tests save a snapshot through the inherited connection, then load it back or
 * look at the outbox rows the write left. The outbox can be emptied between two saves, so that the
 * next look shows the second one alone.
 */
#pragma once
// A fresh account database in a temporary folder, and SQL helpers over it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_canonical.hpp"
#include "sync/records/store.hpp"
#include "sync_db/support.hpp"

namespace quorvy::sync::records_testing {

using Json = common::json::Json;
using testing::TempDir;

using testing::J;
using testing::compact;

class StoreFixture : public testing::AccountDbTest {
protected:
    std::vector<std::string> outbox(std::string_view ws = "w") {
        // In SQL, joining NULL to text gives NULL for the whole row, so a missing base_version is
        // spelled out.
        return column("SELECT entity_type || ' ' || entity_id || ' ' || op || ' ' || fields || ' ' || "
                      "IFNULL(base_version, 'NULL') FROM outbox WHERE workspace_id = '" +
                      std::string(ws) + "' ORDER BY seq");
    }
    void exec_clear_outbox() { ASSERT_TRUE(conn.exec("DELETE FROM outbox").has_value()); }
    void save(const Json& snapshot, bool skip = false, bool record = true, store::WriteReport* report = nullptr,
              std::string_view ws = "w") {
        auto r = store::write_snapshot(conn, ws, snapshot, skip, record, report);
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    Json load(std::string_view ws = "w") {
        auto r = store::assemble_snapshot(conn, ws);
        // ASSERT cannot be used in a function that returns a value, so a failed load is recorded
        // and the test goes on with a null Json.
        EXPECT_TRUE(r.has_value()) << r.error();
        return r ? *r : Json();
    }
    // A dump of every family row of every workspace and the outbox, to prove nothing moved.
    std::vector<std::string> everything() {
        std::vector<std::string> all;
        for (std::string t : {"workspaces", "collections", "requests", "environments", "variable_scopes",
                              "schema_folders", "schema_items"})
            for (auto& r : column("SELECT '" + t + "' || id || '|' || data || '|' || updated_at || '|' || version || "
                                  "'|' || deleted FROM " + t + " ORDER BY id"))
                all.push_back(r);
        for (auto& r : column("SELECT seq || '|' || workspace_id || '|' || entity_id || '|' || fields FROM outbox ORDER BY seq"))
            all.push_back(r);
        // ORDER BY 1 sorts by the joined text, which keeps two dumps comparable.
        for (auto& r : column("SELECT workspace_id || key || value FROM device_prefs ORDER BY 1")) all.push_back(r);
        return all;
    }
};

}  // namespace quorvy::sync::records_testing
