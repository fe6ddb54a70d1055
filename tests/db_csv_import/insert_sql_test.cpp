// The INSERT text per engine, the type check of PostgreSQL casts, the import
// target record, and the plan's refusals and rows per statement.
#include <gtest/gtest.h>

#include "db_csv_import/insert_sql.hpp"
#include "db_csv_import/run.hpp"

namespace {

using namespace quorvy::db_csv_import;
using insert_sql::Engine;
using Json = quorvy::common::json::Json;

// Checks the steps that turn an import request into SQL, with no database involved. parse_engine
// yields the Engine that decides quoting and placeholders, read_import_target turns JSON into an
// ImportTarget, and run::plan validates that target and derives the quoted table, the column lists
// and the rows per statement. insert_sql writes the statement text, while push_failure collects
// row errors into an ImportSummary. Expected texts are written out in full, so a changed space or
// quote shows up as a failure.
TEST(InsertEngine, OnlyTheThreeSpellings) {
    EXPECT_EQ(*insert_sql::parse_engine("mysql"), Engine::mysql);
    EXPECT_EQ(*insert_sql::parse_engine("postgres"), Engine::postgres);
    EXPECT_EQ(*insert_sql::parse_engine("sqlite"), Engine::sqlite);
    // Matching is exact, with no trimming or case folding, and the refusal repeats the input as it
    // came.
    for (const char* bad : {"Postgres", "postgresql", "", " mysql"})
        EXPECT_EQ(insert_sql::parse_engine(bad).error(), std::string("Unsupported engine: ") + bad);
}

TEST(InsertIdentifiers, QuotingAndTableNames) {
    // The name holds both quote characters; an engine doubles just the one it quotes with and
    // leaves the other alone.
    EXPECT_EQ(insert_sql::quote_ident(Engine::postgres, "a\"b`c"), "\"a\"\"b`c\"");
    EXPECT_EQ(insert_sql::quote_ident(Engine::sqlite, "a\"b`c"), "\"a\"\"b`c\"");
    EXPECT_EQ(insert_sql::quote_ident(Engine::mysql, "a\"b`c"), "`a\"b``c`");
    EXPECT_EQ(insert_sql::qualified_table(Engine::mysql, "sales", "orders"), "`sales`.`orders`");
    EXPECT_EQ(insert_sql::qualified_table(Engine::postgres, "sales", "orders"), "\"sales\".\"orders\"");
    // An empty schema counts as none, the same as nullopt, so no stray "" appears before the
    // table.
    EXPECT_EQ(insert_sql::qualified_table(Engine::postgres, "", "orders"), "\"orders\"");
    EXPECT_EQ(insert_sql::qualified_table(Engine::mysql, std::nullopt, "orders"), "`orders`");
    // SQLite gets the bare table name even when a schema is given.
    EXPECT_EQ(insert_sql::qualified_table(Engine::sqlite, "main", "orders"), "\"orders\"");
}

TEST(InsertStatement, PlaceholdersPerEngine) {
    const std::vector<std::string> two = {"id", "name"};
    EXPECT_EQ(*insert_sql::insert_sql(Engine::mysql, "`people`", two, {}, 2),
              "INSERT INTO `people` (`id`, `name`) VALUES (?, ?), (?, ?)");
    EXPECT_EQ(*insert_sql::insert_sql(Engine::sqlite, "\"people\"", two, {}, 2),
              "INSERT INTO \"people\" (\"id\", \"name\") VALUES (?, ?), (?, ?)");
    // The cast list may be shorter than the column list: name has no entry and stays a bare
    // placeholder. PostgreSQL numbers run on across rows, so with two columns the second row
    // starts at $3.
    EXPECT_EQ(*insert_sql::insert_sql(Engine::postgres, "\"people\"", two, {"integer"}, 2),
              "INSERT INTO \"people\" (\"id\", \"name\") VALUES (CAST($1 AS integer), $2), (CAST($3 AS integer), $4)");
    EXPECT_EQ(*insert_sql::insert_sql(Engine::postgres, "\"t\"", {"a", "b", "c"}, {std::nullopt, "date"}, 2),
              "INSERT INTO \"t\" (\"a\", \"b\", \"c\") VALUES ($1, CAST($2 AS date), $3), ($4, CAST($5 AS date), $6)");
    EXPECT_EQ(*insert_sql::insert_sql(Engine::postgres, "\"t\"", {"a"}, {}, 1), "INSERT INTO \"t\" (\"a\") VALUES ($1)");
    // Cast types are for PostgreSQL only.
    EXPECT_EQ(*insert_sql::insert_sql(Engine::mysql, "`t`", {"a"}, {"x;y"}, 1), "INSERT INTO `t` (`a`) VALUES (?)");
    EXPECT_EQ(insert_sql::insert_sql(Engine::sqlite, "\"t\"", {}, {}, 1).error(), "No column is mapped");
}

TEST(InsertStatement, CastTypesAreChecked) {
    // A type can't be bound as a value and goes into the statement as text, which is why its
    // characters and length are checked. 128 characters pass and 129 fail.
    for (const std::string& ok : std::vector<std::string>{"double precision", "varchar(20)[]", "numeric(10,2)", "public.\"my type\"",
                                 "timestamptz", std::string(128, 'a')})
        EXPECT_TRUE(insert_sql::insert_sql(Engine::postgres, "\"t\"", {"a"}, {ok}, 1)) << ok;
    // Statement ends, comment openings, the :: cast, a single quote, a line break and a blank text
    // are all refused, even after a valid type name.
    for (const std::string& bad : std::vector<std::string>{"int; DROP TABLE t", "int -- x", "text::int", std::string(129, 'a'), "   ",
                                  "int\n", "int/*", "integer'"})
        EXPECT_EQ(insert_sql::insert_sql(Engine::postgres, "\"t\"", {"a"}, {bad}, 1).error(),
                  "Unsupported column type: " + bad);
}

TEST(ImportTargetRecord, DefaultsAndTypes) {
    // batchSize, stopOnError and dbName are left out to show their defaults.
    auto t = insert_sql::read_import_target(Json{{"table", "t"}, {"columns", Json::array({{{"column", "a"}, {"csvIndex", 0}}})}});
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->batch_size, 500u);
    EXPECT_FALSE(t->stop_on_error);
    EXPECT_FALSE(t->db_name);
    EXPECT_EQ(insert_sql::read_import_target(Json{{"columns", Json::array()}}).error(), "missing field `table`");
    EXPECT_EQ(insert_sql::read_import_target(Json{{"table", "t"}, {"columns", Json::array({{{"column", "a"}}})}}).error(),
              "missing field `csvIndex`");
    EXPECT_EQ(insert_sql::read_import_target(
                  Json{{"table", "t"}, {"columns", Json::array({{{"column", "a"}, {"csvIndex", -1}}})}})
                  .error(),
              "invalid value: integer `-1`, expected u64");
    // An explicit null isn't the same as a missing batchSize: it is refused and doesn't become
    // 500.
    EXPECT_FALSE(insert_sql::read_import_target(Json{{"table", "t"}, {"columns", Json::array()}, {"batchSize", nullptr}}));
}

// Builds a target without going through JSON; csv_index follows the order of the names, starting
// at 0.
insert_sql::ImportTarget target(std::vector<std::string> names, std::uint64_t batch = 500, std::string table = "t") {
    insert_sql::ImportTarget t;
    t.table = std::move(table);
    t.batch_size = batch;
    std::uint64_t i = 0;
    for (auto& n : names) t.columns.push_back({std::move(n), i++, std::nullopt});
    return t;
}

TEST(ImportPlan, RefusalsInOrder) {
    EXPECT_EQ(run::plan(Engine::sqlite, target({"a"}, 500, "   ")).error(), "No target table");
    // With a blank table and no columns at once, the table is reported, which fixes the order of
    // the checks.
    EXPECT_EQ(run::plan(Engine::sqlite, target({}, 500, " ")).error(), "No target table");
    EXPECT_EQ(run::plan(Engine::sqlite, target({})).error(), "Map at least one column");
    // The message carries the later spelling, "name", not the "Name" it collides with.
    EXPECT_EQ(run::plan(Engine::sqlite, target({"Name", "x", "name"})).error(), "Column \"name\" is mapped twice");
    // Case is folded beyond ASCII, so accented names collide too.
    EXPECT_EQ(run::plan(Engine::sqlite, target({"ÉTÉ", "été"})).error(), "Column \"été\" is mapped twice");
}

TEST(ImportPlan, RowsPerStatementKeepBoundValuesUnder30000) {
    struct Case {
        std::size_t columns;
        std::uint64_t batch, rows;
    };
    // Rows are the batch size, capped at 30000 / columns rounded down and never below 1. Seven
    // columns give 4285 (29995 values), a batch of 0 gives 1, and 40000 columns still get one row,
    // since a row can't be split. With one column the batch of 500 is the smaller number and wins.
    for (const Case c : {Case{7, 10000, 4285}, Case{3, 50000, 10000}, Case{3, 0, 1}, Case{40000, 500, 1},
                         Case{1, 500, 500}, Case{30000, 10, 1}, Case{2, 20000, 15000}}) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < c.columns; ++i) names.push_back("c" + std::to_string(i));
        auto p = run::plan(Engine::postgres, target(names, c.batch));
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->rows_per_statement, c.rows) << c.columns << " columns, batch " << c.batch;
    }
}

TEST(ImportPlan, KeepsNamesAndOnlyNonBlankTypes) {
    auto t = target({" a ", "b", "c"});
    t.db_name = "s";
    t.columns[1].pg_type = "  ";
    t.columns[2].pg_type = " int ";
    t.columns[2].csv_index = 7;
    t.stop_on_error = true;
    auto p = run::plan(Engine::postgres, t);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->table_sql, "\"s\".\"t\"");
    EXPECT_EQ(p->columns, (std::vector<std::string>{" a ", "b", "c"}));
    // A blank type counts as no cast, while " int " is kept with its spaces.
    EXPECT_EQ(p->pg_types, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, " int "}));
    EXPECT_EQ(p->csv_indexes, (std::vector<std::uint64_t>{0, 1, 7}));
    EXPECT_TRUE(p->stop_on_error);
}

TEST(ImportFailures, FirstHundredKeptCleaned) {
    run::ImportSummary s;
    // The prefix is cut first and the rest trimmed, which also removes the second space after the
    // colon.
    run::push_failure(s, 3, "error returned from database:  UNIQUE constraint failed: t.id \n");
    run::push_failure(s, 4, "  no prefix here ");
    for (std::uint64_t i = 0; i < 200; ++i) run::push_failure(s, 10 + i, "x");
    EXPECT_EQ(s.failed, 202u);
    ASSERT_EQ(s.failures.size(), 100u);
    EXPECT_EQ(s.failures[0].message, "UNIQUE constraint failed: t.id");
    EXPECT_EQ(s.failures[1].message, "no prefix here");
    // Two failures came before the loop, so index 99 holds the loop's i = 97, row 107. Later ones
    // raise the count but aren't stored.
    EXPECT_EQ(s.failures[99].row, 107u);
}

}  // namespace
