// The opener and the migrations: a fresh file gets the whole schema (compared
// with a golden dump), older files get exactly the missing scripts.
#include "support.hpp"
#include "sync/db/migration_scripts.hpp"

namespace quorvy::sync::testing {
namespace {

// Writes the schema as text for comparison. Sorting by type and name makes it independent of the
// order in which the objects were created. Indexes that SQLite makes by itself have no SQL, hence
// the placeholder.
std::string schema_dump(Connection& conn) {
    std::string out;
    auto stmt = Statement::prepare(conn, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
    EXPECT_TRUE(stmt.has_value());
    while (auto row = stmt->step()) {
        if (!*row) break;
        out += stmt->column_text(0) + " " + stmt->column_text(1) + " (" + stmt->column_text(2) + ")\n";
        out += (stmt->column_is_null(3) ? std::string("<no sql>") : stmt->column_text(3)) + "\n\n";
    }
    return out;
}

// QUORVY_SOURCE_DIR must be set to the root of the source tree.
fs::path golden_path() { return fs::path(std::getenv("QUORVY_SOURCE_DIR")) / "tests/sync_db/schema.golden"; }

// Applies scripts 1..last by hand, recording each, as an older build would have.
void migrate_to(Connection& conn, int last) {
    // The records table is made by hand, because this helper goes round the opener that would
    // otherwise provide it.
    exec(conn, "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL);");
    for (const auto& s : schema::migration_scripts()) {
        // Stopping at the first higher version relies on the scripts being listed in ascending
        // order.
        if (s.version > last) break;
        exec(conn, std::string(s.sql));
        // The time 1 can't be mistaken for a real one, so a test can tell these records from those
        // written by the opener.
        exec(conn, "INSERT INTO schema_migrations VALUES (" + std::to_string(s.version) + ", 1);");
    }
}

TEST(Schema, FreshFileReachesVersion19WithTheGoldenSchema) {
    TempDir dir;
    auto conn = open_ok(dir.path() / "quorvy.db");
    const std::string dump = schema_dump(conn);
    // Rewrites the file before the comparison, so a run with the variable set passes on the new
    // dump.
    if (std::getenv("QUORVY_UPDATE_GOLDEN")) write_file(golden_path(), dump);
    EXPECT_EQ(dump, read_file(golden_path())) << "set QUORVY_UPDATE_GOLDEN=1 to rewrite the golden dump after review";

    EXPECT_EQ(column(conn, "SELECT group_concat(version) FROM (SELECT version FROM schema_migrations ORDER BY version)"),
              std::vector<std::string>{"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19"});
    // Leaves out SQLite's own tables and the shadow tables behind the two full-text indexes. The
    // indexes themselves have no trailing underscore and are counted.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                          "AND name NOT GLOB 'palette_fts_*' AND name NOT GLOB 'palette_body_fts_*'"),
              35);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM palette_index_state"), 1);
    EXPECT_EQ(count(conn, "SELECT body_backfill_rowid + body_backfilled FROM palette_index_state"), 0);
    EXPECT_TRUE(*has_column(conn, "vault_items", "item_type"));
    EXPECT_TRUE(*has_column(conn, "extension_documents", "access_area_id"));
    EXPECT_EQ(column(conn, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // SQLite keeps this setting per connection, not in the file, so the opener has to turn it on
    // at every open.
    EXPECT_EQ(count(conn, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(count(conn, "PRAGMA synchronous"), 1);  // NORMAL
}

TEST(Schema, ReopeningAnUpToDateFileChangesNothing) {
    TempDir dir;
    const fs::path db = dir.path() / "quorvy.db";
    std::string before;
    std::vector<std::string> applied;
    {
        auto conn = open_ok(db);
        before = schema_dump(conn);
        applied = column(conn, "SELECT applied_at FROM schema_migrations ORDER BY version");
    }
    auto conn = open_ok(db);
    EXPECT_EQ(schema_dump(conn), before);
    EXPECT_EQ(column(conn, "SELECT applied_at FROM schema_migrations ORDER BY version"), applied);
    // Counts the rows changed through this connection since it was opened. Zero means the second
    // open wrote no row at all, not even the same value again.
    EXPECT_EQ(sqlite3_total_changes(conn.handle()), 0);
}

// Builds a version 5 file step by step, with rows placed before and after particular scripts, and
// then lets the opener do the rest. The surviving values show which scripts saw which rows.
TEST(Schema, AFileAtVersion5GetsExactlyTheMissingScripts) {
    TempDir dir;
    const fs::path db = dir.path() / "quorvy.db";
    {
        auto raw = open_raw(db);
        ASSERT_TRUE(raw.has_value());
        // Stops at version 2 so that e1 is in place before script 3 runs.
        migrate_to(*raw, 2);
        exec(*raw, "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, updated_at)"
                   " VALUES ('e1', 'personal:local', 'x', 'board', 1);");
        // The list counts from 0, so entries 2 to 4 are versions 3 to 5.
        exec(*raw, std::string(schema::migration_scripts()[2].sql) + schema::migration_scripts()[3].sql.data() +
                       schema::migration_scripts()[4].sql.data());
        exec(*raw, "INSERT INTO schema_migrations VALUES (3, 1), (4, 1), (5, 1);");
        exec(*raw,
             "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, updated_at)"
             " VALUES ('e2', 'personal:local', 'x', 'board', 1);"
             "INSERT INTO vault_items (id, workspace_id, vault_id, data, updated_at) VALUES ('i1', 'vault:u1', 'v', 'x', 1);"
             "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES"
             " ('vault:u1', 'vault_items', 'i1', 'upsert', '{}', 1), ('ws-1', 'requests', 'r1', 'upsert', '{}', 1);"
             "INSERT INTO sync_state (workspace_id, target) VALUES ('vault:u1', 'cloud'), ('ws-1', 'cloud');"
             "INSERT INTO vault_device (key, value) VALUES ('migrated_from', 'a'), ('migrated_at', 'b'),"
             " ('scope_id', 'vault:u1'), ('enrolled_at', 'c'), ('last_reconcile_at', 'd');"
             "INSERT INTO vault_meta (workspace_id, vault_id, version, updated_at) VALUES ('vault:u1', 'v', 1, 1);");
    }
    auto conn = open_ok(db);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM schema_migrations"), 19);
    // Still the time 1 written by hand; a second run of script 5 would have left another.
    EXPECT_EQ(count(conn, "SELECT applied_at FROM schema_migrations WHERE version = 5"), 1) << "not run again";
    // The later scripts empty this table and give it new columns such as nonce. The vault rows in
    // outbox and sync_state go as well, while those of ws-1 stay.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM vault_items"), 0);
    EXPECT_TRUE(*has_column(conn, "vault_items", "nonce"));
    EXPECT_EQ(column(conn, "SELECT workspace_id FROM outbox"), std::vector<std::string>{"ws-1"});
    EXPECT_EQ(column(conn, "SELECT workspace_id FROM sync_state"), std::vector<std::string>{"ws-1"});
    // Of the five keys written above, only the scope id outlives the upgrade.
    EXPECT_EQ(column(conn, "SELECT key FROM vault_device"), std::vector<std::string>{"scope_id"});
    // Migration 3 ran before e2 existed; 7 and 11 changed the vault settings.
    EXPECT_EQ(column(conn, "SELECT sort_key FROM extension_documents ORDER BY id"), (std::vector<std::string>{"V", ""}));
    // Reads as sync_default "on", passkeys_enabled 1 and no server_seq. The ifnull is needed
    // because joining a NULL with || would make the whole text NULL.
    EXPECT_EQ(column(conn, "SELECT sync_default || passkeys_enabled || ifnull(server_seq, '-') FROM vault_meta"),
              std::vector<std::string>{"on1-"});
}

TEST(Schema, AFailingScriptRollsBackWithItsRecordAndStopsTheOpen) {
    TempDir dir;
    const fs::path db = dir.path() / "quorvy.db";
    {
        auto raw = open_raw(db);
        ASSERT_TRUE(raw.has_value());
        migrate_to(*raw, 9);
        // Takes the name that script 10 wants to create, without any record of it, so that this
        // script fails on a file at version 9.
        exec(*raw, "CREATE TABLE mail_messages (x);");
    }
    auto failed = open_sync_db(db);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "migration 10 failed: table mail_messages already exists");
    // Opened raw, because the normal opener would try script 10 again and fail.
    auto raw = open_raw(db);
    // The script and its record share one transaction: after the failure neither the record nor
    // the script's index is there, so a later open starts again at 10.
    EXPECT_EQ(count(*raw, "SELECT MAX(version) FROM schema_migrations"), 9);
    EXPECT_EQ(count(*raw, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_mail_messages_received'"), 0);
}

TEST(Schema, VersionsAboveTheLatestAreIgnored) {
    TempDir dir;
    const fs::path db = dir.path() / "quorvy.db";
    {
        auto conn = open_ok(db);
        // Stands for a file written by a newer build. The open must succeed and leave the row
        // alone, which gives 19 + 1 = 20 records.
        exec(conn, "INSERT INTO schema_migrations VALUES (20, 5);");
    }
    auto conn = open_ok(db);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM schema_migrations"), 20);
}

TEST(Schema, PaletteTriggersIgnoreBookkeepingAndQueueBothIdsOnARename) {
    TempDir dir;
    auto conn = open_ok(dir.path() / "quorvy.db");
    seed_rows(conn);
    exec(conn, "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, updated_at)"
               " VALUES ('e1', 'w', 'x', 'board', 1);");
    // The inserts above have filled the queue; emptying it means that the counts below come from
    // the updates alone.
    exec(conn, "DELETE FROM palette_queue;");
    // These four columns change during syncing and ordering without changing what the palette
    // shows, so touching them must queue nothing.
    for (const char* table : {"requests", "collections", "extension_documents"})
        exec(conn, std::string("UPDATE ") + table + " SET server_seq = 9, version = 2, updated_at = 5, sort_key = 'b';");
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM palette_queue"), 0);
    // The old id is queued before the new one, so the index can drop the entry for r1 as well as
    // add r2.
    exec(conn, "UPDATE requests SET id = 'r2' WHERE id = 'r1';");
    // Setting the deleted flag is an UPDATE, not a DELETE, and still has to reach the queue.
    exec(conn, "UPDATE extension_documents SET deleted = 1;");
    EXPECT_EQ(column(conn, "SELECT src || ':' || src_id FROM palette_queue ORDER BY seq"),
              (std::vector<std::string>{"req:r1", "req:r2", "ext:e1"}));
}

TEST(Open, RefusesAFileThatIsNotADatabase) {
    TempDir dir;
    const fs::path db = dir.path() / "quorvy.db";
    write_file(db, std::string(4096, 'x'));
    auto conn = open_sync_db(db);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error(), "WAL failed: file is not a database");
    // A refused file must stay byte for byte as it was, since it may be something other than a
    // database.
    EXPECT_EQ(read_file(db), std::string(4096, 'x'));

    // SQLite can create a missing file but not the folders above it, and the opener doesn't make
    // them either; switch_to creates the folder before opening.
    auto missing = open_sync_db(dir.path() / "no" / "such" / "quorvy.db");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "open \"" + (dir.path() / "no/such/quorvy.db").string() + "\" failed: unable to open database file");
}

}  // namespace
}  // namespace quorvy::sync::testing
