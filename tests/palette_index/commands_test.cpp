// The four palette commands through the real dispatcher on the headless
// backend: their refusals, the codes of a missing, locked or index-less
// database, and a search of an edit made a moment before.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "palette_index/backfill.hpp"
#include "palette_index/palette_index.hpp"
#include "support/headless_app.hpp"
#include "sync/db/commands.hpp"
#include "sync/db/db.hpp"
#include "sync/records/ext_records.hpp"
#include "sync/sync.hpp"

namespace quorvy::palette_index {
namespace {

using namespace std::chrono_literals;
using common::json::Json;

Json parse(std::string_view text) { return Json::parse(text); }

// GoogleTest builds a new fixture for each test, so each one has its own app. The app's index
// worker runs from the start, so the tests call settle before they rely on the state of the index.
class Commands : public ::testing::Test {
protected:
    sync::SyncDb& db() { return *app.app().try_state<sync::SyncDb>(); }

    // The answer's value as compact text, "error: ..." when it was refused.
    std::string call(const std::string& cmd, const Json& args) {
        // The arguments travel under the key "args", which is the name that the refusals of
        // unreadable arguments quote.
        auto answer = app.invoke(cmd, Json{{"args", args}});
        if (!answer.ok) return "error: " + (answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump());
        return answer.value.dump();
    }
    // Reduces an answer to one comparable word: "error: bad_args" becomes "bad_args" (the prefix
    // is 7 characters long) and a success of whatever value becomes "<ok>".
    std::string code(const std::string& cmd, const Json& args) {
        const auto text = call(cmd, args);
        return text.starts_with("error: ") ? text.substr(7) : "<ok>";
    }
    // A failed ASSERT in a helper leaves the helper, not the test that called it.
    void sql(const std::string& text) {
        auto r = db().with_conn([&](sync::Connection& c) { return c.exec(text); });
        ASSERT_TRUE(r) << r.error();
    }
    // Writes through the record layer into workspace "w", the scope that search_args asks for.
    void put_task(std::string id, std::string title) {
        auto r = db().with_conn([&](sync::Connection& c) {
            sync::records::RecordInput rec;
            rec.id = std::move(id);
            rec.record_type = "task";
            rec.data = Json{{"title", title}};
            return sync::records::upsert_record(c, "w", "task-manager", rec);
        });
        ASSERT_TRUE(r) << r.error();
    }
    // Waits for the worker's first backfills, then stops it, so that the
    // tests alone change the index.
    void settle() {
        // Polls every 20 ms, for at most 30 seconds, until titles and bodies are both reported as
        // backfilled. Stopping the worker before that would leave searches in scan mode, because
        // nothing else would finish the title backfill.
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(20ms)) {
            auto status = parse(call("palette_index_status", nullptr));
            if (status["backfilled"] == true && status["bodyBackfilled"] == true) break;
        }
        stop_worker(app.app());
    }

    testing::HeadlessApp app;
};

// The seven kinds the commands accept, the same names that the status lists under "rows". Kinds
// are matched exactly, so "Task" and "tasks" are refused.
const Json kAll = Json::array({"task", "board", "event", "folder", "request", "document", "collection"});

// Starts from valid arguments and lets extra add or replace keys: {"limit", 0} is added, while
// {"kinds", ...} takes the place of the full list. A case thus differs from a good call in one
// point.
Json search_args(std::string q, Json extra = Json::object()) {
    Json args = {{"q", std::move(q)}, {"kinds", kAll}, {"scopes", Json::array({"w"})}};
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
    return args;
}

TEST_F(Commands, SearchRefusals) {
    settle();
    Json many_scopes = Json::array();
    // 65 scopes are more than a search takes.
    for (int i = 0; i < 65; ++i) many_scopes.push_back("s" + std::to_string(i));
    // Eleven different words, word0 to word10, are one too many. Cutting the text after its first
    // space leaves ten, which pass. In quotes the eleven count as one phrase, and a word repeated
    // eleven times counts once.
    std::string eleven;
    for (int i = 0; i < 11; ++i) eleven += "word" + std::to_string(i) + " ";
    struct Case {
        Json args;
        std::string want;
    };
    // The limits are tested from both sides where they matter: 200 is accepted as limit and as
    // query length, 201 is refused for both. The accented query has 20 + 180 = 200 characters but
    // 380 bytes. A null option reads as absent, and an unknown key is ignored.
    const std::vector<Case> cases = {
        {search_args("x", {{"kinds", Json::array()}}), "bad_args"},
        {search_args("x", {{"kinds", Json::array({"Task"})}}), "bad_args"},
        {search_args("x", {{"kinds", Json::array({"task", "tasks"})}}), "bad_args"},
        {search_args("x", {{"scopes", many_scopes}}), "bad_args"},
        {search_args("x", {{"limit", 0}}), "bad_args"},
        {search_args("x", {{"limit", 201}}), "bad_args"},
        {search_args(std::string(201, 'q')), "query_too_long"},
        {search_args(std::string(200, 'q')), "<ok>"},
        // Characters, not bytes.
        {search_args(std::string(20, 'a') + [] { std::string s; for (int i = 0; i < 180; ++i) s += "\u00e9"; return s; }()), "<ok>"},
        {search_args(eleven), "query_too_long"},
        {search_args(eleven.substr(eleven.find(' ') + 1)), "<ok>"},
        {search_args("\"" + eleven + "\""), "<ok>"},
        {search_args("same same same same same same same same same same same"), "<ok>"},
        {search_args("x", {{"limit", 200}, {"body", nullptr}, {"limitPerKind", nullptr}, {"extra", 1}}), "<ok>"},
    };
    for (const auto& c : cases) EXPECT_EQ(code("palette_search", c.args), c.want) << c.args.dump();

    // Readers' refusals name the command and the key.
    const std::vector<Json> unreadable = {
        search_args("x", {{"limit", -1}}),
        search_args("x", {{"limit", 2.5}}),
        search_args("x", {{"limit", parse("1e1")}}),
        search_args("x", {{"kinds", Json::array({"task", 3})}}),
        search_args("x", {{"scopes", "w"}}),
        search_args("x", {{"body", "yes"}}),
        Json{{"kinds", kAll}, {"scopes", Json::array()}},
        Json::array(),
    };
    // These fail while the arguments are being read, before their ranges are checked, so the
    // answer is a sentence and not a code: limit 0 gives "bad_args", but limit -1 is no readable
    // limit at all. The number 1e1 is refused too, although its value is 10, and so is a call
    // without "q".
    for (const auto& args : unreadable) {
        const auto c = code("palette_search", args);
        EXPECT_TRUE(c.starts_with("invalid args `args` for command `palette_search`")) << args.dump() << ": " << c;
    }
    // A reference without its id fails in the same way, as does a rebuild that names no part.
    EXPECT_TRUE(code("palette_get", Json{{"refs", Json::array({{{"kind", "task"}}})}, {"scopes", Json::array()}})
                    .starts_with("invalid args `args` for command `palette_get`"));
    EXPECT_TRUE(code("palette_index_rebuild", Json::object()).starts_with("invalid args `args`"));
}

TEST_F(Commands, SearchFindsAFreshEdit) {
    settle();
    put_task("t1", "Quarterly planning");
    // The worker is stopped: the search's own drain indexes the task.
    auto out = parse(call("palette_search", search_args("planning")));
    // Stops the test here when there is no hit, since the next line reads the first one.
    ASSERT_EQ(out["hits"].size(), 1u) << out.dump();
    EXPECT_EQ(out["hits"][0]["id"], "t1");
    EXPECT_EQ(out["mode"], "fts");
    // Repeated kinds search once; an absent limit answers up to 50.
    for (int i = 0; i < 60; ++i) put_task("many" + std::to_string(i), "Many things " + std::to_string(i));
    // Drained up front with a generous time budget, so that the next search does not depend on how
    // much its own drain gets through. The lambda turns the index's error into the plain string
    // with_conn is used with here.
    auto drained = db().with_conn([](sync::Connection& c) -> std::expected<std::int64_t, std::string> {
        auto n = backfill::drain(c, 10s);
        if (!n) return std::unexpected(n.error().detail);
        return *n;
    });
    ASSERT_TRUE(drained) << drained.error();
    // Sixty tasks match and fifty are answered, so ten are left out and the answer is marked as
    // truncated.
    out = parse(call("palette_search", search_args("many", {{"kinds", Json::array({"task", "task"})}})));
    EXPECT_EQ(out["hits"].size(), 50u);
    EXPECT_EQ(out["truncated"], true);

    // The id exists as a task but not as a board. A reference that finds nothing is left out of
    // the answer, so one entry comes back for two references.
    auto got = parse(call("palette_get", Json{{"refs", Json::array({{{"kind", "task"}, {"id", "t1"}},
                                                                     {{"kind", "board"}, {"id", "t1"}}})},
                                              {"scopes", Json::array({"w"})}}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["title"], "Quarterly planning");
    Json refs = Json::array();
    // The references are counted as sent: 201 copies of the same one are still too many.
    for (int i = 0; i < 201; ++i) refs.push_back({{"kind", "task"}, {"id", "t1"}});
    EXPECT_EQ(code("palette_get", Json{{"refs", refs}, {"scopes", Json::array({"w"})}}), "bad_args");
    EXPECT_EQ(code("palette_get", Json{{"refs", Json::array({{{"kind", "doc"}, {"id", "t1"}}})},
                                       {"scopes", Json::array({"w"})}}),
              "bad_args");
}

TEST_F(Commands, StatusAndRebuild) {
    settle();
    // Kinds without entries are listed with zero, so a caller can read every count without
    // checking for its key.
    auto status = parse(call("palette_index_status", nullptr));
    EXPECT_EQ(status["rows"].dump(),
              R"({"board":0,"collection":0,"document":0,"event":0,"folder":0,"request":0,"task":0})");
    // The literal is tied to the database schema and has to be raised together with it.
    EXPECT_EQ(status["schemaVersion"], 13);
    EXPECT_EQ(status["available"], true);
    // Arguments to the status command are ignored.
    EXPECT_EQ(parse(call("palette_index_status", "anything")), status);

    EXPECT_EQ(code("palette_index_rebuild", {{"part", "everything"}}), "bad_args");
    // The worker is stopped, so the backfill that this restarts stays unfinished until the test
    // steps it by hand. That makes the "busy" and "scan" answers below repeatable.
    EXPECT_EQ(call("palette_index_rebuild", {{"part", "titles"}}), "true");
    // The title backfill runs again: a second rebuild of titles waits for it.
    EXPECT_EQ(code("palette_index_rebuild", {{"part", "titles"}}), "busy");
    EXPECT_EQ(code("palette_index_rebuild", {{"part", "all"}}), "busy");
    const auto rebuilt = parse(call("palette_index_status", nullptr))["lastRebuildAt"];
    EXPECT_TRUE(rebuilt.is_number_integer());
    // The search scans while it is unfinished.
    put_task("t1", "Scanned while rebuilding");
    EXPECT_EQ(parse(call("palette_search", search_args("scanned")))["mode"], "scan");

    // Does the worker's part by hand. The bound of 100 steps turns a backfill that makes no
    // progress into an error instead of an endless loop.
    auto finished = db().with_conn([](sync::Connection& c) -> std::expected<void, std::string> {
        for (int i = 0; i < 100; ++i) {
            auto step = backfill::backfill_titles_step(c);
            if (!step) return std::unexpected(step.error().detail);
            if (std::holds_alternative<backfill::TitlesReady>(*step)) return {};
        }
        return std::unexpected(std::string("the backfill did not finish"));
    });
    ASSERT_TRUE(finished) << finished.error();
    // Gives the clock time to move on, since the second rebuild time must be strictly later than
    // the first.
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(call("palette_index_rebuild", {{"part", "titles"}}), "true");
    EXPECT_GT(parse(call("palette_index_status", nullptr))["lastRebuildAt"].get<std::int64_t>(),
              rebuilt.get<std::int64_t>());
}

TEST_F(Commands, DatabaseStates) {
    settle();
    // The arguments are valid for each command, so the state of the database alone decides the
    // code.
    const std::vector<std::pair<std::string, Json>> calls = {
        {"palette_search", search_args("x")},
        {"palette_get", Json{{"refs", Json::array()}, {"scopes", Json::array()}}},
        {"palette_index_status", nullptr},
        {"palette_index_rebuild", Json{{"part", "all"}}},
    };
    auto codes = [&] {
        std::vector<std::string> out;
        for (const auto& [cmd, args] : calls) out.push_back(code(cmd, args));
        return out;
    };
    // Read while the database is open; the plain database is placed relative to it further down.
    const auto path = db().current_path();
    ASSERT_TRUE(path) << path.error();

    // Without the palette tables.
    sql("DROP TABLE palette_body_fts");
    EXPECT_EQ(codes(), std::vector<std::string>(4, "index_unavailable"));

    // Encrypted and locked.
    auto words = sync::sync_encryption_enable(db(), "open sesame");
    ASSERT_TRUE(words) << words.error();
    // The table dropped above has not been put back, yet the answer is "db_locked": the lock is
    // reported ahead of the state of the index.
    ASSERT_TRUE(sync::sync_lock(db()));
    EXPECT_EQ(codes(), std::vector<std::string>(4, "db_locked"));

    // A plain database that is closed.
    const auto plain = path->parent_path().parent_path() / "plain" / "quorvy.db";
    std::filesystem::create_directories(plain.parent_path());
    ASSERT_TRUE(sync::open_sync_db(plain, std::nullopt));
    ASSERT_TRUE(db().switch_to(sync::DbTarget::user("plain"), plain));
    // Shows that the new database works, so the "no_db" below comes from closing it and not from a
    // failed switch.
    EXPECT_EQ(code("palette_index_status", nullptr), "<ok>");
    ASSERT_TRUE(db().close_current());
    EXPECT_EQ(codes(), std::vector<std::string>(4, "no_db"));
}

}  // namespace
}  // namespace quorvy::palette_index
