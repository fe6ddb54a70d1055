#pragma once
// The headless shell with every command bound and the account database, the
// sync engine and its wake-ups registered, plus helpers that call commands and
// read the database. Test fixtures derive from SyncCommandsFixture and open
// the account database they need in SetUp.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <string>
#include <vector>

#include "common/json_canonical.hpp"
#include "lib/run.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/engine.hpp"
#include "sync/records/notify.hpp"
#include "sync_db/support.hpp"
#include "support/headless_app.hpp"
#include "support/sync_engine_app.hpp"

namespace quorvy::testing {

inline framework::Builder sync_commands_builder(const std::vector<std::string>& args) {
    auto b = sync_engine_builder(args);
    b.manage_emplace<sync::engine::OutboxWakers>();
    return b;
}

class SyncCommandsFixture : public ::testing::Test {
protected:
    using Json = common::json::Json;

    static std::string compact_json(const Json& v) { return *common::json::write_compact(v); }

    Json ok(const std::string& cmd, Json args) {
        auto r = app.invoke(cmd, std::move(args));
        EXPECT_TRUE(r.ok) << cmd << ": " << compact_json(r.value);
        return r.ok ? r.value : Json("<failed>");
    }
    // The refusal's text (or the answer, compact, when it was not a refusal text).
    std::string err(const std::string& cmd, Json args) {
        auto r = app.invoke(cmd, std::move(args));
        EXPECT_FALSE(r.ok) << cmd << " answered " << compact_json(r.value);
        return r.ok || !r.value.is_string() ? compact_json(r.value) : r.value.get<std::string>();
    }
    static Json args(std::initializer_list<std::pair<const char*, Json>> members) {
        Json a = Json::object();
        for (auto& [k, v] : members) a[k] = v;
        return a;
    }
    void sql(const std::string& text) {
        auto r = sync_db()->with_conn([&](sync::Connection& c) { return c.exec(text); });
        ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    }
    std::int64_t count(const std::string& text) {
        auto r = sync_db()->with_conn([&](sync::Connection& c) { return c.query_int(text); });
        EXPECT_TRUE(r.has_value()) << text;
        return r ? *r : -1;
    }
    std::vector<std::string> column(const std::string& text) {
        auto r = sync_db()->with_conn([&](sync::Connection& c) -> std::expected<std::vector<std::string>, std::string> {
            return sync::testing::column(c, text);
        });
        return r ? *r : std::vector<std::string>{};
    }
    sync::SyncDb* sync_db() { return app.app().try_state<sync::SyncDb>(); }

    HeadlessApp app{{}, sync_commands_builder};
};

}  // namespace quorvy::testing
