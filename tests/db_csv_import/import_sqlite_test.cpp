// CSV import into a SQLite connection through the real commands: the file
// dialog and picked tokens, previews, batches with failed rows retried one by
// one, stop and stop-on-error rollbacks, read errors and the bad-input texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include "db_csv_import/import_fixture.hpp"

namespace {

using namespace quorvy;
using quorvy::testing::ImportFixture;
using quorvy::testing::mapping;
using Json = common::json::Json;

// Drives the pick, preview, import and stop commands against a SQLite file and checks both the
// JSON answer and what the table holds afterwards. SetUp connects as extension "ext", connection
// "c", and creates table t, whose CHECK lets a test make a chosen row fail by giving it a negative
// v. A test writes CSV bytes, trades them for a token through pick or pick_text, passes the token
// to import, and reads the table back with run, rows and count. Progress events gathered by the
// fixture show where the batches ended. TearDown disconnects the extension, so no connection
// passes to the next test.
class SqliteImport : public ::testing::Test, public ImportFixture {
protected:
    void SetUp() override {
        auto r = app.invoke("db_sqlite_connect", {{"extensionId", "ext"},
                                                  {"connId", "c"},
                                                  {"config", {{"path", (dir() / "target.db").string()},
                                                              {"createIfMissing", true}}}});
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without
        // its connection.
        ASSERT_TRUE(r.ok) << r.value;
        // SQLite treats id as the row's own key and refuses duplicates, so rows left behind by a
        // failed import would collide with a later one. A null v passes the CHECK.
        run("CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER CHECK (v >= 0))");
    }
    void TearDown() override { app.invoke("db_sqlite_disconnect_all", {{"extensionId", "ext"}}); }

    // Runs SQL text without parameters. It returns a value, so it can't use ASSERT: after a
    // failure the caller gets the error text in place of a result.
    Json run(const std::string& sql) {
        auto a = app.invoke("db_sqlite_query", {{"extensionId", "ext"},
                                                {"connId", "c"},
                                                {"sql", sql},
                                                {"params", Json::array()},
                                                {"multiStatement", true}});
        EXPECT_TRUE(a.ok) << sql << ": " << a.value;
        return a.value;
    }
    Json rows(const std::string& sql) { return run(sql)["rows"]; }
    // The table name is pasted in unquoted, so it has to be a plain identifier. A missing table
    // shows up as a failed expectation in run.
    long long count(const std::string& table = "t") {
        return rows("SELECT count(*) FROM " + table)[0][0].get<long long>();
    }
    // Leaves out batchSize and stopOnError, so their defaults hold until a test sets those keys on
    // the returned object.
    Json target(Json columns = mapping({"id", "v"})) { return {{"table", "t"}, {"columns", std::move(columns)}}; }
};

TEST_F(SqliteImport, PickPreviewAndImport) {
    // The header takes 10 bytes, the first two rows 9 each and the last 10, which gives the 38
    // bytes expected below. The last row carries an empty cell and a delimiter inside quotes.
    const auto path = write("people.csv", "id,v,name\n1,10,Ann\n2,20,Bob\n3,,\"C, D\"\n");
    const std::string token = pick(path);
    auto shown = app.backend().last_file_dialog();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->title, "Import data from CSV");
    EXPECT_FALSE(shown->multiple || shown->directory || shown->save);
    ASSERT_EQ(shown->filters.size(), 2u);
    EXPECT_EQ(shown->filters[0].name, "CSV");
    EXPECT_EQ(shown->filters[0].extensions, (std::vector<std::string>{"csv", "tsv", "txt"}));
    EXPECT_EQ(shown->filters[1].name, "All files");
    EXPECT_EQ(shown->filters[1].extensions, (std::vector<std::string>{"*"}));

    // Two of the three rows are asked for; totalBytes still covers the whole file.
    auto preview = app.invoke("db_csv_preview", {{"token", token}, {"options", Json::object()}, {"maxRows", 2}});
    ASSERT_TRUE(preview.ok) << preview.value;
    EXPECT_EQ(preview.value.dump(),
              R"({"headers":["id","v","name"],"rows":[["1","10","Ann"],["2","20","Bob"]],"delimiter":",","totalBytes":38})");

    Json columns = mapping({"id", "v"});
    // CSV indexes count from 0, so the third CSV column has index 2.
    columns.push_back({{"column", "name"}, {"csvIndex", 2}});
    // Three rows in batches of two make a full batch and a batch of one, hence two progress
    // events.
    auto a = import("sqlite", "c", token,
                    {{"table", "p"},
                     {"columns", columns},
                     {"createSql", "CREATE TABLE p(id INTEGER, v INTEGER, name TEXT)"},
                     {"batchSize", 2}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value.dump(), R"({"imported":3,"failed":0,"failures":[],"stopped":false,"rolledBack":false,)"
                              R"("createdTable":true,"rollbackIncomplete":false})");
    // The empty cell of row 3 arrives as null because no option says otherwise;
    // CellsNullsAndShortRecords turns that off with emptyAsNull.
    EXPECT_EQ(rows("SELECT id, v, name FROM p ORDER BY id"), Json::parse(R"([[1,10,"Ann"],[2,20,"Bob"],[3,null,"C, D"]])"));
    auto events = progress();
    ASSERT_EQ(events.size(), 2u);
    // After the first batch the reader stands behind the header and two rows: 10 + 9 + 9 = 28
    // bytes.
    EXPECT_EQ(events[0].dump(), R"({"importId":"imp","bytesRead":28,"totalBytes":38,"imported":2,"failed":0})");
    EXPECT_EQ(events[1]["bytesRead"], 38);
}

TEST_F(SqliteImport, PickedFileAnswerAndCancel) {
    // The byte FF can't occur in UTF-8, so this name can't go into a JSON answer as it is.
    const std::string token = pick(write("r\xFF.csv", "a\n1\n"));
    app.backend().answer_file_dialogs([this](const auto&) { return std::vector<std::filesystem::path>{dir() / "r\xFF.csv"}; });
    auto picked = app.invoke("db_csv_pick_file");
    ASSERT_TRUE(picked.ok);
    // The bad byte becomes U+FFFD, written EF BF BD, in the name given to the caller.
    EXPECT_EQ(picked.value["name"], "r\xEF\xBF\xBD.csv");
    EXPECT_EQ(picked.value["size"], 4);
    EXPECT_EQ(picked.value["token"].get<std::string>().size(), 36u);
    EXPECT_NE(picked.value["token"], token) << "picking the same file twice gives two tokens";

    app.backend().answer_file_dialogs(nullptr);  // the user cancels
    EXPECT_EQ(app.invoke("db_csv_pick_file").value, nullptr);
    // A relative path from the dialog is answered with null, just like a cancel.
    app.backend().answer_file_dialogs([](const auto&) { return std::vector<std::filesystem::path>{"relative.csv"}; });
    EXPECT_EQ(app.invoke("db_csv_pick_file").value, nullptr);
    // The first token outlives a second pick, a cancel and a refused path, and it still opens the
    // file whose name isn't valid UTF-8.
    EXPECT_TRUE(app.invoke("db_csv_preview", {{"token", token}, {"options", Json::object()}}).ok);
}

TEST_F(SqliteImport, PreviewRowLimits) {
    std::string csv = "n\n";
    // 600 rows exceed the largest preview, so the cap and not the end of the file decides the last
    // check below.
    for (int i = 0; i < 600; ++i) csv += std::to_string(i) + "\n";
    const std::string token = pick_text(csv);
    auto rows_for = [&](Json max) {
        Json args = {{"token", token}, {"options", Json::object()}};
        // A discarded value stands for leaving the key out, which lets the checks tell a missing
        // maxRows from a null one.
        if (!max.is_discarded()) args["maxRows"] = max;
        return app.invoke("db_csv_preview", args).value["rows"].size();
    };
    EXPECT_EQ(rows_for(Json(Json::value_t::discarded)), 20u);
    EXPECT_EQ(rows_for(nullptr), 20u);
    // Zero is taken as a real limit and doesn't fall back to the 20 used for missing or null.
    EXPECT_EQ(rows_for(0), 0u);
    EXPECT_EQ(rows_for(1000), 500u);
}

TEST_F(SqliteImport, FailedRowsAreRetriedAndListed) {
    quorvy::testing::expect_failed_rows_are_listed(*this, "sqlite", "c", target(), [this] { return count(); });
    // The count goes on past the 100 failures that push_failure keeps in the list.
    EXPECT_EQ(progress().back()["failed"], 150);
}

TEST_F(SqliteImport, StopInTheThirdBatchRollsBack) {
    quorvy::testing::expect_stop_in_third_batch_rolls_back(
        *this, "sqlite", "c", {{"table", "made"}, {"createSql", "CREATE TABLE made(id INTEGER, v INTEGER)"}},
        [this] { return count("made"); });
    // The table made for the import stays after the rollback.
    EXPECT_EQ(count("made"), 0);
}

TEST_F(SqliteImport, StopAfterTheLastBatchHasNoEffect) {
    const std::string token = pick_text(quorvy::testing::plain_rows_csv(20));
    Json t = target();
    t["batchSize"] = 10;
    // The stop is asked for in the event of the second and last batch, when 20 rows are in. No
    // batch is left for it to prevent, so the rows are kept.
    on_progress = [&](const Json& p) {
        if (p["imported"] == 20) db_csv_import::db_csv_import_stop("imp");
    };
    auto a = import("sqlite", "c", token, t);
    on_progress = nullptr;
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["stopped"], false);
    EXPECT_EQ(a.value["imported"], 20);
    EXPECT_EQ(count(), 20);
}

TEST_F(SqliteImport, StopOnErrorEndsAtTheFirstFailedRow) {
    std::string csv = "id,v\n";
    // Both bad rows fall in the second batch, rows 11 to 20. A failed count of 1 therefore proves
    // that the retry ended at row 14 and never reached row 16.
    for (int i = 1; i <= 30; ++i) csv += std::to_string(i) + "," + (i == 14 || i == 16 ? "-5" : "1") + "\n";
    Json t = target();
    t["batchSize"] = 10;
    t["stopOnError"] = true;
    auto a = import("sqlite", "c", pick_text(csv), t);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["imported"], 0);
    EXPECT_EQ(a.value["failed"], 1);
    EXPECT_EQ(a.value["failures"][0]["row"], 14);
    // Row failures are listed without the "error returned from database: " prefix.
    EXPECT_EQ(a.value["failures"][0]["message"], "(code: 275) CHECK constraint failed: v >= 0");
    EXPECT_EQ(a.value["rolledBack"], true);
    EXPECT_EQ(a.value["stopped"], false);
    auto events = progress();
    ASSERT_EQ(events.size(), 2u);
    // Ten rows of the first batch plus rows 11, 12 and 13 were in when row 14 failed. The final
    // answer still says 0, since the rollback took them out.
    EXPECT_EQ(events[1]["imported"], 13);
    EXPECT_EQ(count(), 0);
}

TEST_F(SqliteImport, ReadErrorFailsTheImportAndKeepsNothing) {
    std::string csv = "id,v\n";
    for (int i = 1; i <= 40; ++i) csv += std::to_string(i) + ",1\n";
    // The quote opened in row 41 swallows the next line too and runs to the end of the file.
    csv += "41,\"never closed\n42,1\n";
    Json t = target();
    t["batchSize"] = 10;
    auto a = import("sqlite", "c", pick_text(csv), t);
    ASSERT_FALSE(a.ok);
    // The text names the last row read whole and the byte offset of the opening quote, the first
    // quote in the file.
    EXPECT_EQ(a.value, "CSV error after row 40: a quoted field starting at byte " + std::to_string(csv.find('"')) +
                           " is never closed");
    // Rows 1 to 40 filled four batches of ten before the reader met the bad row, so there was
    // inserted data to undo.
    EXPECT_EQ(progress_count(), 4u);
    EXPECT_EQ(count(), 0);
    // The connection went back to the pool without a transaction left open.
    EXPECT_TRUE(import("sqlite", "c", pick_text("id,v\n1,1\n"), target()).ok);
    EXPECT_EQ(count(), 1);
}

TEST_F(SqliteImport, CellsNullsAndShortRecords) {
    run("CREATE TABLE n(a TEXT, b TEXT, c TEXT)");
    // No delimiter option is passed, so the semicolon has to be detected. The first data row has
    // three cells under a header of two, and the second row is one cell short.
    const std::string csv = "x;y\nNULL;;z\nnull; NULL\n";
    Json columns = mapping({"a", "b", "c"});
    auto a = import("sqlite", "c", pick_text(csv), {{"table", "n"}, {"columns", columns}},
                    {{"nullMarker", "NULL"}, {"emptyAsNull", false}});
    ASSERT_TRUE(a.ok) << a.value;
    // The marker must match the whole cell exactly: "null" and " NULL" stay text. The empty cell
    // stays empty, and the cell absent from the second row becomes null.
    EXPECT_EQ(rows("SELECT a, b, c FROM n ORDER BY rowid"), Json::parse(R"([[null,"","z"],["null"," NULL",null]])"));
}

TEST_F(SqliteImport, EncodingsAndByteOrderMarks) {
    run("CREATE TABLE e(name TEXT)");
    struct Case {
        std::string bytes, encoding, name;
    };
    using namespace std::string_literals;
    // In the second and third cases a byte order mark contradicts the named encoding and wins: the
    // bytes are read as UTF-8 and as UTF-16 little endian. The third literal needs the s suffix
    // because it holds zero bytes, at which a plain C string would end.
    const std::vector<Case> cases = {
        {"name\nJos\xE9\n", "windows-1252", "José"},
        {"\xEF\xBB\xBFname\nZo\xC3\xAB\n", "windows-1252", "Zoë"},
        {"\xFF\xFEn\0a\0m\0e\0\n\0\x33\x04\n\0"s, "utf-8", "г"},
        {"name\n\x83\x65\x83\x58\x83\x67\n", "shift_jis", "テスト"},
        {"name\n\xC1\xC2\n", "koi8-r", "аб"},
    };
    for (const auto& c : cases) {
        const std::string token = pick_text(c.bytes);
        auto shown = app.invoke("db_csv_preview", {{"token", token}, {"options", {{"encoding", c.encoding}}}});
        ASSERT_TRUE(shown.ok) << shown.value;
        // A byte order mark left in the text would show up as part of the first header name.
        EXPECT_EQ(shown.value["headers"], Json::array({"name"})) << c.encoding;
        // The cases share one table, so the earlier row has to go before the result can be
        // compared with a single name.
        run("DELETE FROM e");
        auto a = import("sqlite", "c", token, {{"table", "e"}, {"columns", mapping({"name"})}},
                        {{"encoding", c.encoding}});
        ASSERT_TRUE(a.ok) << a.value;
        EXPECT_EQ(rows("SELECT name FROM e"), Json::array({Json::array({c.name})})) << c.encoding;
    }
}

TEST_F(SqliteImport, HeaderOnlyFileCommitsNothing) {
    auto a = import("sqlite", "c", pick_text("id,v\n"),
                    {{"table", "h"}, {"columns", mapping({"id"})}, {"createSql", "CREATE TABLE h(id INTEGER)"}});
    ASSERT_TRUE(a.ok) << a.value;
    // The table is created even though no row follows; without a batch there is no progress event.
    EXPECT_EQ(a.value.dump(), R"({"imported":0,"failed":0,"failures":[],"stopped":false,"rolledBack":false,)"
                              R"("createdTable":true,"rollbackIncomplete":false})");
    EXPECT_EQ(progress_count(), 0u);
}

TEST_F(SqliteImport, BadInputTexts) {
    const std::string token = pick_text("id,v\n1,2\n");
    // Turns any answer into text for the comparisons and records a failure if the command
    // succeeded.
    auto error_of = [](const quorvy::testing::HeadlessApp::Answer& a) {
        EXPECT_FALSE(a.ok) << a.value;
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    };
    Json twice = mapping({"id", "v"});
    // Differs from "id" by case alone, which is enough to count as the same column.
    twice[1]["column"] = "ID";
    // A valid token for a path where no file exists, so the failure comes from reading and not
    // from the token lookup.
    const std::string other = db_csv_import::remember(dir() / "missing.csv").token;

    EXPECT_EQ(error_of(import("sqlite", "c", "made-up", target())), "Choose the file again");
    EXPECT_EQ(error_of(app.invoke("db_csv_preview", {{"token", "made-up"}, {"options", Json::object()}})),
              "Choose the file again");
    // The made-up token here and in the blank-table case shows that the engine and the target are
    // checked before the token is looked up.
    EXPECT_EQ(error_of(import("Postgres", "c", "made-up", target())), "Unsupported engine: Postgres");
    EXPECT_EQ(error_of(import("sqlite", "c", "made-up", {{"table", " "}, {"columns", mapping({"id"})}})),
              "No target table");
    EXPECT_EQ(error_of(import("sqlite", "c", token, {{"table", "t"}, {"columns", Json::array()}})),
              "Map at least one column");
    EXPECT_EQ(error_of(import("sqlite", "c", token, {{"table", "t"}, {"columns", twice}})),
              "Column \"ID\" is mapped twice");
    EXPECT_EQ(error_of(import("sqlite", "nope", token, target())), "Not connected");
    EXPECT_EQ(error_of(import("sqlite", "c", token, target(), {{"delimiter", "'"}, {"quote", "'"}})),
              "The delimiter and the quote character must differ");
    EXPECT_EQ(error_of(import("sqlite", "c", token, target(), {{"encoding", "ebcdic"}})), "Unknown encoding: ebcdic");
    EXPECT_EQ(error_of(import("sqlite", "c", other, target())), "No such file or directory");
    EXPECT_EQ(error_of(import("sqlite", "c", token,
                              {{"table", "t"}, {"columns", mapping({"id"})}, {"createSql", "ATTACH 'x.db' AS x"}})),
              "ATTACH/DETACH is not allowed on an extension's SQLite connection");
    // An error from createSql fails the whole command and keeps its database prefix, unlike the
    // row failures listed in a summary.
    EXPECT_EQ(error_of(import("sqlite", "c", token, {{"table", "t"}, {"columns", mapping({"id"})}, {"createSql", "CREATE TABLE t(x)"}})),
              "error returned from database: (code: 1) table t already exists");
    EXPECT_EQ(app.invoke("db_csv_import_stop", {{"importId", "never"}}).value, false);
    // None of the refused imports above left a row in t.
    EXPECT_EQ(count(), 0);

    // Held to the limit when read, whatever its size was at pick time.
    const auto big = write("big.csv", "id\n");
    const std::string big_token = pick(big);
    // Grows the file after it was picked to 512 * 1024 * 1024 + 1 bytes, one past the limit.
    ASSERT_EQ(::truncate(big.c_str(), 536870913), 0);
    EXPECT_EQ(error_of(app.invoke("db_csv_preview", {{"token", big_token}, {"options", Json::object()}})),
              "The file is larger than 512 MB");
    std::filesystem::remove(big);
    EXPECT_EQ(error_of(app.invoke("db_csv_preview", {{"token", big_token}, {"options", Json::object()}})),
              "No such file or directory") << "the token stays valid after a failure";
}

}  // namespace
