/*
 * Sets up a signed-in account and lets tests plant rows by plain SQL, so that a move command
 * starts from an exactly known state. SetUp first points the app's database at the user's own
 * file, then signs in, then registers a counter for wakes of the personal outbox. After that a
 * test typically plants records and queued ops, runs a command and reads the tables back. For
 * refusals and failures it compares two snapshots of the database instead.
 */
#pragma once
// The headless shell with the move commands bound, an account database for
// user "u1" signed in, and SQL helpers over it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/json_canonical.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/engine.hpp"
#include "sync/moves/moves_commands.hpp"
#include "sync/records/notify.hpp"
#include "sync_db/support.hpp"
#include "support/sync_commands_app.hpp"

namespace quorvy::sync::moves_testing {

namespace fw = quorvy::framework;
using Json = common::json::Json;

using testing::J;
using testing::compact;


class MovesFixture : public quorvy::testing::SyncCommandsFixture {
protected:
    // The null checks are fatal on purpose: a fatal failure in SetUp keeps the test body from
    // running on missing state.
    void SetUp() override {
        db = app.app().try_state<SyncDb>();
        engine = app.app().try_state<engine::EngineState>();
        ASSERT_NE(db, nullptr);
        ASSERT_NE(engine, nullptr);
        ASSERT_TRUE(db->switch_to(DbTarget::user("u1"), app.app().paths().app_data / "users" / "u1" / "quorvy.db"));
        sign_in("u1");
        // Listens for the personal scope only, so a wake of a team scope does not show in woken.
        wake_token = app.app().try_state<engine::OutboxWakers>()->add("personal:u1", [this] { ++woken; });
    }

    // Returns void because ASSERT_TRUE needs that. The user must match the userId in a command's
    // arguments, or the command answers wrong_account.
    void sign_in(std::string user, std::string base_url = "http://127.0.0.1:9") {
        engine::AuthCfg cfg;
        cfg.token = common::SecretBytes(std::string_view("tok-1"));
        cfg.base_url = std::move(base_url);
        cfg.client_id = "client-1";
        cfg.user_id = std::move(user);
        ASSERT_TRUE(engine->set_auth(std::move(cfg)));
    }

    // One extension record; data is stored as given.
    void put(std::string_view id, std::string_view scope, std::string_view ext, std::string_view type,
             std::optional<std::string_view> parent, std::string_view data, std::int64_t version = 3,
             bool deleted = false, std::optional<std::int64_t> seq = 40, std::int64_t updated_at = 1000) {
        // Doubles as quoting and escaping, so data may hold quotes and need not be a JSON object;
        // one test plants [1,2].
        auto q = [](std::string_view t) { return "'" + escape_sql_string(t) + "'"; };
        // An absent parent or seq becomes an SQL NULL and not the text 'NULL', so a row that has
        // no server_seq can be planted too.
        sql("INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, sort_key, "
            "updated_at, version, deleted, server_seq) VALUES (" +
            q(id) + "," + q(scope) + "," + q(ext) + "," + q(type) + "," + (parent ? q(*parent) : "NULL") + "," +
            q(data) + ",'a0'," + std::to_string(updated_at) + "," + std::to_string(version) + "," +
            (deleted ? "1" : "0") + "," + (seq ? std::to_string(*seq) : "NULL") + ")");
    }
    // The op carries an empty field patch, since the moves are judged by scope, order and base
    // version. Ops get their seq in the order of the calls.
    void queue(std::string_view scope, std::string_view id, std::string_view op = "upsert",
               std::optional<std::int64_t> base = 3) {
        sql("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) VALUES ('" +
            std::string(scope) + "', 'extension_documents', '" + std::string(id) + "', '" + std::string(op) +
            "', '{\"set\":{},\"unset\":[]}', " + (base ? std::to_string(*base) : "NULL") + ", 5)");
    }

    // A board "B" with tasks "t1", "t2" attached through scope_id.
    void board(std::string_view scope, std::string_view ext = "task-manager") {
        // The versions 4, 2 and 5 differ so that a test can see each row keep its own.
        put("B", scope, ext, "board", std::nullopt, R"({"title":"Plan"})", 4);
        put("t1", scope, ext, "task", std::nullopt, R"({"scope_id":"B","title":"one"})", 2);
        put("t2", scope, ext, "task", std::nullopt, R"({"scope_id":"B","title":"two"})", 5);
    }

    // Every row of both tables and the cursors, to prove nothing changed.
    std::vector<std::string> everything() {
        // Each nullable column goes through IFNULL, as one null would turn the joined text of the
        // whole row into null.
        std::vector<std::string> all = column(
            "SELECT id || '|' || workspace_id || '|' || IFNULL(parent_id, '-') || '|' || data || '|' || updated_at || "
            "'|' || version || '|' || deleted || '|' || IFNULL(server_seq, '-') FROM extension_documents ORDER BY id");
        // Sorted by seq, so an op that was deleted and queued again shows up as a difference.
        for (auto& r : column("SELECT seq || '|' || workspace_id || '|' || entity_id || '|' || op || '|' || "
                              "IFNULL(base_version, '-') FROM outbox ORDER BY seq"))
            all.push_back(r);
        for (auto& r : column("SELECT workspace_id || '|' || IFNULL(pull_cursor, '-') FROM sync_state ORDER BY 1"))
            all.push_back(r);
        return all;
    }

    // Both pointers are looked up in SetUp and are not released by the fixture.
    SyncDb* db = nullptr;
    engine::EngineState* engine = nullptr;
    // Atomic, so a wake that comes from another thread is counted correctly too.
    std::atomic<int> woken{0};
    std::uint64_t wake_token = 0;
};

}  // namespace quorvy::sync::moves_testing
