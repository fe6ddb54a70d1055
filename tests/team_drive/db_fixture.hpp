/*
 * Gives each test its own database file and an open connection to it, and builds remote nodes in
 * short form. SetUp makes the folder, opens the database there and moves the connection into the
 * fixture; TearDown closes it and then deletes the folder.
 */
#pragma once
// A fresh account database in a temporary folder, opened as the drive host
// opens a worker's connection.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "sync/db/open.hpp"
#include "team_drive/state/state.hpp"

namespace quorvy::team_drive::testing {

class DbSuite : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this has to be a writable array.
        char tmpl[] = "/tmp/quorvy-drive-db-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto conn = sync::open_sync_db(dir_ / "quorvy.db");
        ASSERT_TRUE(conn) << conn.error();
        conn_ = std::move(*conn);
    }
    void TearDown() override {
        conn_.close();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void exec(const std::string& sql) {
        auto r = conn_.exec(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error();
    }
    std::int64_t count(const std::string& sql) {
        auto r = conn_.query_int(sql);
        EXPECT_TRUE(r) << sql;
        // A count is not negative, so -1 cannot pass for a real result after a failed query.
        return r ? *r : -1;
    }

    sync::Connection conn_;
    std::filesystem::path dir_;
};

inline model::RemoteNode folder(std::string id, std::optional<std::string> parent, std::string name) {
    return {std::move(id), std::move(parent), std::move(name), model::Kind::Folder, std::nullopt, 0, true};
}
inline model::RemoteNode file(std::string id, std::optional<std::string> parent, std::string name,
                              std::string version = "v1", std::uint64_t size = 3) {
    return {std::move(id), std::move(parent), std::move(name), model::Kind::File, std::move(version), size, true};
}

}  // namespace quorvy::team_drive::testing
