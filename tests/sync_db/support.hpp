#pragma once
// Shared pieces of the account database tests: a temporary folder, SQL on a
// file, the SQLCipher shell, JSON from text, a fixture with a fresh
// database, and small file helpers.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/json_canonical.hpp"
#include "sync/sync.hpp"

namespace quorvy::sync::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/quorvy-sync-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Runs SQL on an open connection; a failure fails the test.
inline void exec(Connection& conn, const std::string& sql) {
    auto r = conn.exec(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error();
}

inline std::int64_t count(Connection& conn, const std::string& sql) {
    auto r = conn.query_int(sql);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error());
    return r ? *r : -1;
}

// One column of every row, NULL as "<null>".
inline std::vector<std::string> column(Connection& conn, const std::string& sql) {
    std::vector<std::string> out;
    auto stmt = Statement::prepare(conn, sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    if (!stmt) return out;
    while (auto row = stmt->step()) {
        if (!*row) break;
        out.push_back(stmt->column_is_null(0) ? "<null>" : stmt->column_text(0));
    }
    return out;
}

inline Connection open_ok(const fs::path& path, std::optional<std::string_view> key = std::nullopt) {
    fs::create_directories(path.parent_path());
    auto conn = open_sync_db(path, key);
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error());
    return conn ? std::move(*conn) : Connection();
}

// JSON from text; a parse failure fails the test.
inline common::json::Json J(std::string_view text) {
    auto v = common::json::read(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : common::json::Json();
}

inline std::string compact(const common::json::Json& v) { return *common::json::write_compact(v); }

// A fresh signed-out account database in a temporary folder, with SQL helpers.
class AccountDbTest : public ::testing::Test {
protected:
    void SetUp() override { conn = open_ok(dir.path() / "users" / "_local" / "quorvy.db"); }

    void exec(const std::string& sql) { testing::exec(conn, sql); }
    std::int64_t count(const std::string& sql) { return testing::count(conn, sql); }
    std::vector<std::string> column(const std::string& sql) { return testing::column(conn, sql); }
    // The first value of the first row, or "<none>".
    std::string one(const std::string& sql) {
        auto c = column(sql);
        return c.empty() ? "<none>" : c.front();
    }

    TempDir dir;
    Connection conn;
};

struct ShellResult {
    int status = -1;
    std::string output;  // stdout and stderr together
};

// Runs the SQLCipher shell on a database with SQL on its standard input.
inline ShellResult shell(const fs::path& db, const std::string& sql) {
    const fs::path script = fs::temp_directory_path() / ("quorvy-sync-shell-" + std::to_string(::getpid()) + ".sql");
    write_file(script, sql);
    const std::string cmd = std::string("'") + QUORVY_SQLCIPHER_SHELL + "' -batch '" + db.string() + "' < '" +
                            script.string() + "' 2>&1";
    ShellResult out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.output.append(buf.data(), n);
    const int rc = ::pclose(pipe);
    out.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    fs::remove(script);
    return out;
}

// A few rows in tables the rewrite counts.
inline void seed_rows(Connection& conn) {
    exec(conn,
         "INSERT INTO workspaces (id, name, updated_at) VALUES ('ws-1', 'One', 1), ('ws-2', 'Two', 2);"
         "INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('c1', 'ws-1', '{}', 1);"
         "INSERT INTO requests (id, workspace_id, collection_id, data, updated_at) VALUES ('r1', 'ws-1', 'c1', '{}', 1);"
         "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at)"
         " VALUES ('ws-1', 'requests', 'r1', 'upsert', '{}', 1);"
         "INSERT INTO vault_device (key, value) VALUES ('scope_id', 'vault:u1');");
}

}  // namespace quorvy::sync::testing
