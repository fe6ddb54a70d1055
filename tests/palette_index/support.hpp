#pragma once
// A fresh account database migrated by the real runner, records written
// through the records store so that the triggers fire as in the program, and
// readers of the index tables.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "palette_index/backfill.hpp"
#include "palette_index/entity.hpp"
#include "sync/records/ext_records.hpp"
#include "sync_db/support.hpp"

namespace quorvy::palette_index::testing {

using common::json::Json;
using sync::testing::J;

class PaletteDb : public sync::testing::AccountDbTest {
protected:
    // Writes one extension record in workspace `ws`.
    void put(std::string_view ext, std::string id, std::string type, const std::string& data,
             std::optional<std::string> parent = std::nullopt, std::string_view ws = "w") {
        sync::records::RecordInput r;
        r.id = std::move(id);
        r.record_type = std::move(type);
        r.parent_id = std::move(parent);
        r.data = J(data);
        auto done = sync::records::upsert_record(conn, ws, ext, r);
        ASSERT_TRUE(done.has_value()) << done.error();
    }
    void remove(std::string_view ext, std::string_view id, std::string_view ws = "w") {
        auto done = sync::records::tombstone_extension_record(conn, ws, ext, id);
        ASSERT_TRUE(done.has_value()) << done.error();
    }
    void request(std::string_view id, std::string_view data, std::string_view collection = "c1",
                 std::string_view ws = "w") {
        exec("INSERT INTO requests (id, workspace_id, collection_id, data, updated_at) VALUES ('" + std::string(id) +
             "', '" + std::string(ws) + "', '" + std::string(collection) + "', '" + std::string(data) + "', 5)");
    }
    // Runs the title backfill a step at a time until it is ready (each step
    // stops after its own time budget, which a loaded machine spends sooner);
    // answers the steps it took, or -1 when a step failed or 100 did not finish.
    int backfill_titles() {
        for (int steps = 1; steps <= 100; ++steps) {
            auto step = backfill::backfill_titles_step(conn);
            EXPECT_TRUE(step.has_value()) << (step ? "" : step.error().kind + ": " + step.error().detail);
            if (!step) return -1;
            if (std::holds_alternative<backfill::TitlesReady>(*step)) return steps;
        }
        ADD_FAILURE() << "the title backfill is not ready after 100 steps";
        return -1;
    }
    std::int64_t drain_all() {
        std::int64_t total = 0;
        for (;;) {
            auto n = backfill::drain(conn, std::chrono::seconds(0) + std::chrono::milliseconds(900));
            EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().kind + ": " + n.error().detail);
            if (!n || *n == 0) return total;
            total += *n;
        }
    }
    // kind|scope|parent|title|detail|title_norm|meta of the entry of a source row, or "<none>".
    std::string entry(std::string_view src, std::string_view id) {
        return one("SELECT kind || '|' || scope || '|' || IFNULL(parent_id, '-') || '|' || title || '|' || "
                   "IFNULL(detail, '-') || '|' || title_norm || '|' || meta FROM palette_entries WHERE src = '" +
                   std::string(src) + "' AND src_id = '" + std::string(id) + "'");
    }
    // Every trigram of an ASCII text, each quoted, joined with AND: the index
    // keeps no positions, so a longer phrase cannot be asked for.
    static std::string trigrams(const std::string& text) {
        std::string expr;
        for (std::size_t i = 0; i + 3 <= text.size(); ++i)
            expr += (expr.empty() ? "\"" : " AND \"") + text.substr(i, 3) + "\"";
        return expr;
    }
    // The source ids whose folded title or detail holds the text (three characters or more).
    std::vector<std::string> title_hits(const std::string& text) {
        return column("SELECT e.src_id FROM palette_fts f JOIN palette_entries e ON e.id = f.rowid WHERE palette_fts "
                      "MATCH '" + trigrams(text) + "' ORDER BY e.src_id");
    }
    std::vector<std::string> body_hits(const std::string& text) {
        return column("SELECT m.src_id FROM palette_body_fts f JOIN palette_body_map m ON m.fts_rowid = f.rowid "
                      "WHERE palette_body_fts MATCH '" + trigrams(text) + "' ORDER BY m.src_id");
    }
    std::vector<std::string> queue() { return column("SELECT src || ' ' || src_id FROM palette_queue ORDER BY seq"); }
    void clear_queue() { exec("DELETE FROM palette_queue"); }
};

}  // namespace quorvy::palette_index::testing
