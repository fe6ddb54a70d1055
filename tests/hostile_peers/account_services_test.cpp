// Hostile answers of the account's services (the sync service and the team
// vault, through their stand-ins): huge, deep and wrongly shaped JSON is
// refused with a clear error, within the peak-memory limit of every hostile
// row and without the recursion a deep value costs.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http_request/peers.hpp"
#include "standins/sync_service/standin.hpp"
#include "support/headless_app.hpp"
#include "support/hostile_row.hpp"
#include "sync/engine/bootstrap.hpp"
#include "sync/engine/engine.hpp"
#include "team_vault/team_vault.hpp"

namespace quorvy::testing {
namespace {

namespace fs = std::filesystem;
using Json = common::json::Json;
using namespace std::chrono_literals;

constexpr std::size_t kBig = std::size_t{60} << 20;  // under the 64 MiB answer bound

// `count` copies of item joined by commas.
std::string repeated(std::string_view item, std::size_t count) {
    std::string out;
    out.reserve(count * (item.size() + 1));
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ',';
        out += item;
    }
    return out;
}

class SyncBootstrap : public ::testing::Test {
protected:
    SyncStandIn service;
    std::unique_ptr<HeadlessApp> app = std::make_unique<HeadlessApp>();

    void SetUp() override {
        service.token("tok", "u1");
        ASSERT_TRUE(app->app().try_state<sync::engine::EngineState>()->set_auth(service.auth("tok", "client-1", "u1")));
    }
    // The bootstrap answered with body; the command's error ("" when it went through).
    std::string bootstrap_with(const std::string& name, const std::string& body) {
        service.faults({{{"match", {{"route", "bootstrap"}}}, {"status", 200}, {"body", body},
                         {"content_type", "application/json"}}});
        auto* state = app->app().try_state<sync::engine::EngineState>();
        auto got = run_row(name, 60s, [&] {
            auto r = sync::engine::sync_bootstrap_cloud(app->app(), *state, "ws1", "s1", std::nullopt);
            return r ? std::string() : r.error();
        });
        last = got;
        return got.error;
    }
    RowOutcome last;
};

TEST_F(SyncBootstrap, HugeDeepAndMisshapenAnswersAreRefusedWithinTheBound) {
    struct Row {
        std::string name, body, error;
    };
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const Row rows[] = {
        // Each row is refused the moment it is complete, not once all is held.
        {"bootstrap 60 MiB of rows that are no objects", "{\"requests\":[" + repeated("1", kBig / 2) + "]}",
         "bad bootstrap entry: *"},
        // Well shaped, but many times its size once held.
        {"bootstrap 60 MiB of tiny values in one row",
         R"({"requests":[{"entity_type":"requests","entity_id":"r1","data":{"v":[)" + repeated("0", kBig / 2) +
             "]}}]}",
         "server: bad response body: JSON holds more than 1048576 values"},
        // Fewer values than the budget, each a member held with its name.
        {"bootstrap 60 MiB of members in one row",
         R"({"requests":[{"entity_type":"requests","entity_id":"r1","data":{)" + repeated(R"("k":0)", kBig / 6) +
             "}}]}",
         "server: bad response body: the answer holds more than 40 MiB of values*"},
        // Never built, so never refused for its size.
        {"bootstrap 20 MiB of members never read", "{\"other\":[" + repeated("{}", kBig / 9) + "]}", "*"},
        {"bootstrap top-level array", "[" + repeated("1", kBig / 2) + "]", "server: bad response body: *"},
        {"bootstrap nested 100,000 deep", "{\"collections\":[" + deep + "]}",
         "server: bad response body: JSON nested deeper than 256 levels"},
    };
    for (const auto& row : rows) {
        const std::string error = bootstrap_with(row.name, row.body);
        expect_row(row.name, last, row.error, 30s);
    }
}

TEST_F(SyncBootstrap, AWellFormedAnswerIsStillRead) {
    const std::string body =
        R"({"workspace":{"id":"uid-1","name":"W"},"max_seq":3,"other":[1,2],"requests":[)"
        R"({"entity_type":"requests","entity_id":"r1","data":{"name":"one"}}],"collections":"not rows"})";
    const std::string error = bootstrap_with("bootstrap well formed", body);
    // Past the parse the account database is needed; a headless app without
    // one refuses there, not for the answer.
    EXPECT_EQ(error.find("bad response body"), std::string::npos) << error;
    EXPECT_EQ(error.find("bad bootstrap entry"), std::string::npos) << error;
}

// A workspace of many values in ordinary rows is read whole and stored: far
// more values than the parse may hold at once (some 80 MiB once built), since
// each complete row is kept as its text. Its time and memory are the
// database's work too, so it has no row bound.
TEST_F(SyncBootstrap, AnAnswerOfMoreValuesThanTheParseHoldsIsReadAndStored) {
    const std::string values = "[" + repeated("0", 1000) + "]";
    std::string rows;
    std::size_t count = 0;
    for (; rows.size() < (std::size_t{10} << 20); ++count) {
        if (count) rows += ',';
        rows += R"({"entity_type":"requests","entity_id":"r)" + std::to_string(count) +
                R"(","version":1,"data":{"name":"request","values":)" + values + "}}";
    }
    service.faults({{{"match", {{"route", "bootstrap"}}}, {"status", 200}, {"body", R"({"requests":[)" + rows + "]}"},
                     {"content_type", "application/json"}}});
    rows.clear();
    auto* state = app->app().try_state<sync::engine::EngineState>();
    auto counts = sync::engine::sync_bootstrap_cloud(app->app(), *state, "ws1", "s1", std::nullopt);
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ((*counts)["requests"], count);
}

// A row whose data holds many small objects is read in time that grows with
// its size, as the plain parse of the same text does, not with the square of
// its objects.
TEST_F(SyncBootstrap, ARowOfManySmallObjectsIsReadAsFastAsItParses) {
    const std::string body = R"({"requests":[{"entity_type":"requests","entity_id":"r1","version":1,"data":{"items":[)" +
                             repeated(R"({"n":1})", 100'000) + "]}}]}";
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(Json::parse(body).is_object());
    const auto plain = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const std::string name = "bootstrap one row of 100,000 small objects";
    bootstrap_with(name, body);
    // The fetch and the store come on top of the parse.
    expect_row(name, last, "", 3s + 10 * plain);
}

class TeamVaultAnswers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/quorvy-hostile-team-vault-XXXXXX";
        dir = new fs::path(::mkdtemp(tmpl));
        const char* src = std::getenv("QUORVY_SOURCE_DIR");
        const auto script = fs::path(src ? src : ".") / "tests/standins/team_vault/team_vault.py";
        stub = new Process({"python3", script.string(), (*dir / "requests.log").string()}, *dir / "out");
        for (int i = 0; i < 200 && port == 0; ++i) {
            const std::string first = read_text(*dir / "out");
            if (first.find('\n') != std::string::npos) port = std::stoi(first);
            else std::this_thread::sleep_for(50ms);
        }
        wait_for_port(port, "team vault stand-in");
    }
    static void TearDownTestSuite() {
        delete stub;
        fs::remove_all(*dir);
        delete dir;
    }
    void SetUp() override {
        team_vault::test_hooks::allow_loopback_http(true);
        sync::engine::AuthCfg cfg;
        cfg.token = common::SecretBytes(std::string_view("tok-1"));
        cfg.base_url = "http://127.0.0.1:" + std::to_string(port) + "/";
        cfg.client_id = "client-7";
        cfg.user_id = "u1";
        ASSERT_TRUE(app->app().try_state<sync::engine::EngineState>()->set_auth(std::move(cfg)));
    }
    void TearDown() override { team_vault::test_hooks::allow_loopback_http(false); }

    static inline fs::path* dir = nullptr;
    static inline Process* stub = nullptr;
    static inline int port = 0;
    std::unique_ptr<HeadlessApp> app = std::make_unique<HeadlessApp>();
};

TEST_F(TeamVaultAnswers, DeepItemsAreRefusedBeforeTheyAreCopied) {
    struct Row {
        std::string item, error;
    };
    const Row rows[] = {
        {"deep", "team vault sent an unreadable response: JSON nested deeper than 256 levels"},
        {"deep-object", "team vault sent an unreadable response: JSON nested deeper than 256 levels"},
        {"deep-text", "team credential body is unreadable"},
    };
    for (const auto& row : rows) {
        const std::string name = "team vault item " + row.item;
        // Both readers of an item: SSH credentials and the FTP connection.
        auto ssh = run_row(name + " (ssh)", 30s, [&] {
            auto r = team_vault::ssh_credentials_for_conn(app->app(), "team:t1:" + row.item);
            return r ? std::string() : r.error();
        });
        expect_row(name + " (ssh)", ssh, row.error, 20s);
        auto ftp = run_row(name + " (ftp)", 30s, [&] {
            auto r = app->invoke("ftp_connect_vault", {{"connId", "team:t1:" + row.item}});
            return r.ok ? std::string() : r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
        });
        expect_row(name + " (ftp)", ftp, row.error, 20s);
    }
}

}  // namespace
}  // namespace quorvy::testing
