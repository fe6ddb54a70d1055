// Two devices (two account database files) through the stand-in service: the
// workspace record travels under its cloud id and lands on each device's own
// workspace row, its tombstone included, and waits while that row has a
// queued local op.
#include "framework/framework.hpp"
#include "lib/run.hpp"
#include "standins/sync_service/standin.hpp"
#include "support/headless_app.hpp"
#include "support/sync_engine_app.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/engine.hpp"
#include "sync/engine/pull.hpp"
#include "sync/engine/push_drain.hpp"
#include "sync/records/store.hpp"
#include "sync_apply/support.hpp"

namespace quorvy::sync::apply_testing {
namespace {

using quorvy::testing::SyncStandIn;

class Device {
public:
    Device(const SyncStandIn& svc, std::string client, std::string local_id)
        : svc_(svc), client_(std::move(client)), scope(std::move(local_id)) {
        db = app.app().try_state<SyncDb>();
        auto opened = db->switch_to(DbTarget::user("u1"), app.app().paths().app_data / "users/u1/quorvy.db");
        if (!opened) throw std::runtime_error(opened.error());
        exec("INSERT INTO workspaces (id, name, updated_at) VALUES ('" + scope + "', 'Shared', 1)");
    }
    CloudTarget target() const { return CloudTarget::new_workspace(svc_.auth("tok", client_, "u1"), "srv1", "uid-1"); }
    void exec(const std::string& sql) {
        auto r = db->with_conn([&](Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    void queue(const std::string& op, const Json& fields) {
        auto r = db->with_conn([&](Connection& c) {
            return store::append_outbox(c, scope, "workspaces", scope, op, fields, std::nullopt);
        });
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    void push() {
        auto r = engine::drain_outbox(app.app(), target(), scope, 200, false);
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }
    engine::PullOutcome pull() {
        auto r = engine::pull_to_head(app.app(), scope, target());
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : engine::PullOutcome{};
    }
    std::string row() {
        auto r = db->with_conn([&](Connection& c) -> std::expected<std::vector<std::string>, std::string> {
            return sync::testing::column(c, "SELECT name || ' ' || deleted || ' ' || IFNULL(server_seq, 'NULL') FROM "
                                            "workspaces WHERE id = '" + scope + "'");
        });
        return r && !r->empty() ? r->front() : "<no row>";
    }

    quorvy::testing::HeadlessApp app{{}, quorvy::testing::sync_engine_builder};
    SyncDb* db = nullptr;

private:
    const SyncStandIn& svc_;
    std::string client_;

public:
    std::string scope;
};

TEST(TwoDevices, WorkspaceTombstoneLandsOnTheRowItsUpsertsAddress) {
    SyncStandIn svc;
    svc.token("tok", "u1");
    Device a(svc, "A", "ws-a"), b(svc, "B", "ws-b");

    a.exec("UPDATE workspaces SET name = 'Renamed' WHERE id = 'ws-a'");
    a.queue("upsert", J(R"({"set":{"name":"Renamed"},"unset":[]})"));
    a.push();
    b.pull();
    EXPECT_EQ(b.row(), "Renamed 0 1");

    // B renames too and has not pushed yet when A's delete arrives: the
    // tombstone waits for B's op instead of flagging the row under it.
    a.exec("UPDATE workspaces SET deleted = 1 WHERE id = 'ws-a'");
    a.queue("delete", nullptr);
    a.push();
    b.exec("UPDATE workspaces SET name = 'Mine' WHERE id = 'ws-b'");
    b.queue("upsert", J(R"({"set":{"name":"Mine"},"unset":[]})"));
    auto held = b.pull();
    EXPECT_FALSE(held.caught_up);
    EXPECT_EQ(b.row(), "Mine 0 1");

    // B's op reaches the service after the delete and brings the workspace
    // back there; B's row then matches the service again.
    b.push();
    EXPECT_TRUE(b.pull().caught_up);
    EXPECT_EQ(b.row(), "Mine 0 3");

    // With nothing queued on B, A's next delete flags B's own row.
    a.queue("delete", nullptr);
    a.push();
    EXPECT_TRUE(b.pull().caught_up);
    EXPECT_EQ(b.row(), "Mine 1 4");
}

}  // namespace
}  // namespace quorvy::sync::apply_testing
