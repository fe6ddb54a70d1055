// Proves the SQLCipher build that scripts/build-sqlcipher installs: raw-key
// encryption, the FTS5 features the schema relies on, JSON, UPSERT, window
// functions, and the shell used by other tests.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99";
// Differs from kKey in the last digit only, 8 instead of 9, so the wrong-key case shows that a
// near miss opens nothing.
constexpr std::string_view kWrongKey = "2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d98";

std::string key_pragma(std::string_view hex) { return "PRAGMA key = \"x'" + std::string(hex) + "'\";"; }

using Rows = std::vector<std::vector<std::string>>;

// SQLITE_OK here means the statement ran to its end. On an error, rows can still hold what was
// read before the failing step.
struct Result {
  int code = SQLITE_OK;
  std::string error;
  Rows rows;
};

// Owns one connection. Copying is off because two owners would close the same handle twice.
class Db {
 public:
  explicit Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      // SQLite usually hands back a handle even when the open fails, and it must still be closed.
      // The message is copied first because its memory belongs to the handle, and the close is
      // done here because a throwing constructor never reaches the destructor.
      std::string msg = sqlite3_errmsg(db_);
      sqlite3_close_v2(db_);
      throw std::runtime_error("open " + path + ": " + msg);
    }
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db() { sqlite3_close_v2(db_); }

  // Runs a script of statements; any failure is a test failure.
  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    // SQLite allocates the message, so it is copied and freed before the assertion, which returns
    // from the function when it fails. That return leaves exec only; the calling test carries on.
    std::string msg = err ? err : "";
    sqlite3_free(err);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << msg;
  }

  // Runs one statement with text parameters; NULL columns read as "<null>".
  Result query(const std::string& sql, const std::vector<std::string>& params = {}) {
    Result out;
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in the text is compiled. When compiling fails stmt stays null, so
    // the early return has nothing to finalize.
    out.code = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    if (out.code != SQLITE_OK) {
      out.error = sqlite3_errmsg(db_);
      return out;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
      // SQL parameters count from 1, so params[0] becomes ?1. SQLITE_TRANSIENT makes SQLite take
      // its own copy of the text.
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                        SQLITE_TRANSIENT);
    }
    while ((out.code = sqlite3_step(stmt)) == SQLITE_ROW) {
      auto& row = out.rows.emplace_back();
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        // SQL NULL comes back as a null pointer, which must not reach the std::string constructor.
        // The text is copied at once because the next step invalidates it.
        auto* text = sqlite3_column_text(stmt, c);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>");
      }
    }
    // A finished statement reports SQLITE_DONE; it is mapped to SQLITE_OK so that tests compare
    // against one success code for queries and inserts alike.
    if (out.code == SQLITE_DONE) {
      out.code = SQLITE_OK;
    } else {
      out.error = sqlite3_errmsg(db_);
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // Reads the first column of the first row. ADD_FAILURE records the problem without returning, as
  // the fatal assertions only work in void functions; the caller then gets an empty string. A NULL
  // value is not a failure and reads as "<null>".
  std::string scalar(const std::string& sql) {
    Result r = query(sql);
    if (r.code != SQLITE_OK || r.rows.empty() || r.rows[0].empty()) {
      ADD_FAILURE() << sql << ": " << r.error;
      return {};
    }
    return r.rows[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

struct ShellRun {
  int status;
  std::string output;
};

// Runs the installed sqlcipher shell on `db` with `script` as its input.
ShellRun run_shell(const fs::path& dir, const fs::path& db, const std::string& script) {
  fs::path input = dir / "shell-input.sql";
  std::ofstream(input) << script;
  auto quoted = [](const std::string& s) { return "'" + s + "'"; };
  // 2>&1 folds error messages into the captured output, where the unkeyed test looks for them.
  std::string cmd = quoted(QUORVY_SQLCIPHER_SHELL) + " " + quoted(db.string()) + " < " + quoted(input.string()) + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::string output;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
  // pclose returns a wait status, not an exit code. A process ended by a signal has no exit code
  // and is reported as -1.
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

class SqlcipherBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and tmpl holds the real
    // directory name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "quorvy-sqlcipher-test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Child processes inherit these variables, so the shell started by run_shell finds an empty
    // home rather than the user's own start-up file.
    for (auto [var, sub] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                            {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"}}) {
      fs::create_directories(dir_ / sub);
      setenv(var, (dir_ / sub).c_str(), 1);
    }
    db_path_ = (dir_ / "data" / "account.db").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Creates the keyed database holding one secret row.
  void create_keyed_db() {
    // The connection closes when this function returns, so the tests read a finished file.
    Db db(db_path_);
    db.exec(key_pragma(kKey));
    db.exec("CREATE TABLE secrets(v TEXT); INSERT INTO secrets VALUES ('needle-plaintext');");
  }

  fs::path dir_;
  std::string db_path_;
};

TEST_F(SqlcipherBuild, RawKeyGuardsTheFile) {
  create_keyed_db();

  std::ifstream file(db_path_, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(file), {}};
  ASSERT_GE(bytes.size(), 4096u);
  // A plain SQLite file begins with this 16-byte header. The explicit length 16 keeps the closing
  // NUL, which a plain C string conversion would cut off.
  EXPECT_NE(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(bytes.find("needle-plaintext"), std::string::npos);
  EXPECT_EQ(bytes.find("CREATE TABLE"), std::string::npos);

  struct Case {
    const char* name;
    std::string key;
    int code;
    Rows rows;
  };
  const Case cases[] = {
      {"no key", "", SQLITE_NOTADB, {}},
      {"wrong key", key_pragma(kWrongKey), SQLITE_NOTADB, {}},
      {"right key", key_pragma(kKey), SQLITE_OK, {{"needle-plaintext"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db db(db_path_);
    if (!c.key.empty()) db.exec(c.key);
    Result r = db.query("SELECT v FROM secrets");
    EXPECT_EQ(r.code, c.code) << r.error;
    EXPECT_EQ(r.rows, c.rows);
  }
}

TEST_F(SqlcipherBuild, ContentlessTrigramFtsBesideJson) {
  Db db(db_path_);
  db.exec(key_pragma(kKey));
  // content='' keeps the index but not the text, and contentless_delete=1 is what allows the
  // DELETE further down; a plain contentless table refuses it.
  db.exec(
      "CREATE VIRTUAL TABLE t USING fts5(a, content='', contentless_delete=1, "
      "tokenize='trigram remove_diacritics 1')");
  Result ins = db.query(
      "INSERT INTO t(rowid, a) SELECT json_extract(value, '$.id'), json_extract(value, '$.title') "
      "FROM json_each(?1)",
      {R"([{"id": 1, "title": "Crème brûlée"}, {"id": 2, "title": "Café au lait"},
           {"id": 3, "title": "Plain bread"}])"});
  ASSERT_EQ(ins.code, SQLITE_OK) << ins.error;

  auto match = [&](const std::string& q) {
    Result r = db.query("SELECT rowid FROM t WHERE t MATCH ?1 ORDER BY rowid", {q});
    EXPECT_EQ(r.code, SQLITE_OK) << q << ": " << r.error;
    std::vector<std::string> ids;
    for (auto& row : r.rows) ids.push_back(row[0]);
    return ids;
  };
  using Ids = std::vector<std::string>;
  // Trigram search matches inside words: "read" splits into rea and ead, both found in "bread", so
  // row 3 matches. Case and accents are ignored, so BRULEE finds "brûlée". The inner double quotes
  // make each term one FTS5 string, spaces included.
  const std::pair<std::string, Ids> queries[] = {
      {"\"creme\"", {"1"}},  {"\"crème\"", {"1"}},  {"\"BRULEE\"", {"1"}}, {"\"cafe au\"", {"2"}},
      {"\"read\"", {"3"}},   {"\"lait\" OR \"plain\"", {"2", "3"}},      {"\"zzz\"", {}},
  };
  for (const auto& [q, ids] : queries) EXPECT_EQ(match(q), ids) << q;

  // Contentless: the text itself is not kept.
  EXPECT_EQ(db.scalar("SELECT quote(a) FROM t WHERE rowid = 1"), "NULL");

  db.exec("DELETE FROM t WHERE rowid = 1");
  EXPECT_EQ(match("\"creme\""), Ids{});
  EXPECT_EQ(match("\"cafe\""), Ids{"2"});

  EXPECT_EQ(db.scalar(R"(SELECT json_extract('{"a": {"b": [1, 2, 42]}}', '$.a.b[2]'))"), "42");
}

TEST_F(SqlcipherBuild, VersionsAndCompileOptions) {
  Db db(":memory:");
  db.exec(key_pragma(kKey));
  // The prefix accepts any patch release of 3.46. The cipher version is matched the same way
  // because it can carry an edition name after the number.
  EXPECT_TRUE(db.scalar("SELECT sqlite_version()").starts_with("3.46."));
  EXPECT_TRUE(db.scalar("PRAGMA cipher_version").starts_with("4.6.1"));
  EXPECT_EQ(db.scalar("PRAGMA cipher_provider"), "openssl");
  // The option names are given without their SQLITE_ prefix, and the function answers 1 or 0.
  for (const char* opt : {"HAS_CODEC", "ENABLE_FTS5", "TEMP_STORE=2"}) {
    EXPECT_EQ(db.scalar("SELECT sqlite_compileoption_used('" + std::string(opt) + "')"), "1") << opt;
  }
}

TEST_F(SqlcipherBuild, UpsertAndWindowFunctions) {
  Db db(db_path_);
  db.exec(key_pragma(kKey));
  db.exec("CREATE TABLE counts(k TEXT PRIMARY KEY, n INTEGER NOT NULL)");
  // Repeated keys take the conflict branch and add up: a is 1 + 3 = 4, b is 2 + 5 = 7, c stays 4.
  // The running sum by key is then 4, 11, 15, and by size b ranks 1 while a and c tie at 2.
  for (auto [k, n] : {std::pair{"a", "1"}, {"b", "2"}, {"a", "3"}, {"c", "4"}, {"b", "5"}}) {
    Result r = db.query("INSERT INTO counts(k, n) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET n = n + excluded.n",
                        {k, n});
    ASSERT_EQ(r.code, SQLITE_OK) << r.error;
  }
  Result r = db.query(
      "SELECT k, n, sum(n) OVER (ORDER BY k), rank() OVER (ORDER BY n DESC) FROM counts ORDER BY k");
  ASSERT_EQ(r.code, SQLITE_OK) << r.error;
  EXPECT_EQ(r.rows, (Rows{{"a", "4", "4", "2"}, {"b", "7", "11", "1"}, {"c", "4", "15", "2"}}));
}

TEST_F(SqlcipherBuild, ShellReadsTheKeyedDatabase) {
  create_keyed_db();

  ShellRun keyed = run_shell(dir_, db_path_, key_pragma(kKey) + "\nSELECT v FROM secrets;\nPRAGMA cipher_version;\n");
  EXPECT_EQ(keyed.status, 0) << keyed.output;
  EXPECT_NE(keyed.output.find("needle-plaintext"), std::string::npos) << keyed.output;
  EXPECT_NE(keyed.output.find("4.6.1"), std::string::npos) << keyed.output;

  // Without the key the shell must fail with a non-zero status and must not print the row.
  ShellRun unkeyed = run_shell(dir_, db_path_, "SELECT v FROM secrets;\n");
  EXPECT_NE(unkeyed.status, 0) << unkeyed.output;
  EXPECT_NE(unkeyed.output.find("file is not a database"), std::string::npos) << unkeyed.output;
  EXPECT_EQ(unkeyed.output.find("needle-plaintext"), std::string::npos) << unkeyed.output;
}

}  // namespace
