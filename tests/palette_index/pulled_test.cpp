// A record that arrives from the sync service is indexed by the worker's next
// drain, like a local edit: the triggers see the pull's writes.
#include "sync_cycle/support.hpp"

#include "standins/sync_service/standin.hpp"
#include "sync/engine/engine_cycle.hpp"

namespace quorvy::sync::cycle_testing {
namespace {

class Pulled : public EngineApp {
protected:
    quorvy::testing::SyncStandIn service;
};

TEST_F(Pulled, ARemoteCollectionIsIndexed) {
    service.token("tok", "u1");
    state().set_auth(service.auth("tok", "client-1", "u1"));
    service.control("POST", "inject",
                    {{"scope", "personal:u1"},
                     {"change", {{"entity_type", "collections"}, {"entity_id", "c-remote"},
                                 {"data", {{"name", "Pulled invoices"}}}}}});
    CloudTarget target = CloudTarget::new_personal(*state().auth());
    auto pulled = engine::cycle(app.app(), "personal:u1", target, false);
    ASSERT_TRUE(pulled.has_value()) << pulled.error().display();
    ASSERT_EQ(count("SELECT count(*) FROM collections WHERE id = 'c-remote'"), 1);

    const std::string indexed =
        "SELECT count(*) FROM palette_entries WHERE src = 'col' AND src_id = 'c-remote' AND title = 'Pulled invoices'";
    for (int i = 0; i < 200 && count(indexed) == 0; ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(count(indexed), 1);
    EXPECT_EQ(count("SELECT count(*) FROM palette_queue"), 0);
}

}  // namespace
}  // namespace quorvy::sync::cycle_testing
