// The SQLite confinement: the path check against the application's folders,
// and the statement screen with its scanner.
#include <gtest/gtest.h>

#include <filesystem>

#include "db_sqlite/db_sqlite.hpp"

namespace {

using namespace quorvy;
namespace fs = std::filesystem;
using Leads = db_sqlite::StatementLeads;

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/quorvy-sqlite-XXXXXX";
        path_ = fs::canonical(::mkdtemp(tmpl));
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(SqlitePath, Refusals) {
    TempDir tmp;
    const fs::path own = tmp.path() / "own";
    fs::create_directories(own / "sub");
    fs::create_directories(tmp.path() / "outside");
    fs::create_symlink(own / "sub", tmp.path() / "outside" / "link");
    const std::vector<fs::path> roots{own};
    const std::string t = tmp.path().string();
    struct Case {
        std::string path;
        std::string_view error;  // empty: accepted
    };
    const Case cases[] = {
        {":memory:", ""},
        {" :memory:", db_sqlite::kPathRelative},
        {"", db_sqlite::kPathEmpty},
        {" \t\u3000", db_sqlite::kPathEmpty},
        {t + std::string("/a\0b.db", 7), db_sqlite::kPathNul},
        {t + "/outside/../own/x.db", db_sqlite::kPathParent},
        {"x.db", db_sqlite::kPathRelative},
        {"file:x.db", db_sqlite::kPathRelative},
        {t + "/outside/new.db", ""},
        {t + "/outside/./missing/deeper/new.db", ""},
        {t + "/ownership.db", ""},  // a longer name is not the root itself
        {own.string(), db_sqlite::kPathOwned},
        {own.string() + "/account.db", db_sqlite::kPathOwned},
        {own.string() + "/sub/not-yet/new.db", db_sqlite::kPathOwned},
        {t + "/outside/link/x.db", db_sqlite::kPathOwned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = db_sqlite::check_sqlite_path(c.path, roots);
        EXPECT_EQ(r ? std::string() : r.error(), c.error);
    }
}

TEST(StatementScanner, LeadsAndStatementCount) {
    const std::string q = db_sqlite::kQuotedWord;
    struct Case {
        std::string sql;
        Leads leads;
        bool multiple;
    };
    const Case cases[] = {
        {"SELECT 1;", {{"select", "1"}}, false},
        {"SELECT 1; -- done", {{"select", "1"}}, false},
        {"select 1; SELECT 2", {{"select", "1"}, {"select", "2"}}, true},
        {"SELECT 'a;b'", {{"select", q}}, false},
        {";;", {{}, {}}, false},
        {"SELECT 'it''s'; SELECT 2", {{"select", q}, {"select", "2"}}, true},
        {"/* x; */ Attach [my db]", {{"attach", q}}, false},
        {"a b c d e f g h i j", {{"a", "b", "c", "d", "e", "f", "g", "h"}}, false},
        {"SELECT \"unclosed; SELECT 2", {{"select", q}}, false},
        {"SELECT x-1/2 FROM t_$1", {{"select", "x", "1", "2", "from", "t_$1"}}, false},
        {"SELECT Ärger, ٣x", {{"select", "Ärger", "٣x"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(db_sqlite::statement_leads(c.sql), c.leads);
        EXPECT_EQ(db_sqlite::carries_multiple_statements(c.sql), c.multiple);
    }
}

TEST(StatementScanner, ConfinementEscapes) {
    struct Case {
        std::string sql;
        std::string_view error;
    };
    const Case cases[] = {
        {"ATTACH 'x.db' AS x", db_sqlite::kAttachRefused},
        {"  -- note\n /* c */ attach database 'x' as y", db_sqlite::kAttachRefused},
        {"SELECT 1; Detach x", db_sqlite::kAttachRefused},
        {"VACUUM", ""},
        {"vacuum main", ""},
        {"VACUUM INTO '/tmp/copy.db'", db_sqlite::kVacuumIntoRefused},
        {"Vacuum main InTo 'x'", db_sqlite::kVacuumIntoRefused},
        {"SELECT 'attach'", ""},
        {"EXPLAIN ATTACH 'x' AS y", ""},
        {"PRAGMA foreign_keys", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto r = db_sqlite::reject_confinement_escapes(c.sql);
        EXPECT_EQ(r ? std::string() : r.error(), c.error);
    }
}

}  // namespace
