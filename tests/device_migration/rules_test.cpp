// The decision between moving and merging, and the ledger's key format.
#include "device_migration/support.hpp"

namespace quorvy::device_migration::testing {
namespace {

// The cases fix the order of the checks. A missing owner is refused first; with nothing movable
// the answer is Nothing, even after a prior hand-off. First needs an empty target and no prior
// hand-off, and either condition failing gives Merge.
TEST(HandoffRules, TargetActionFollowsTheFacts) {
    using K = HandoffAction::Kind;
    struct Case {
        std::optional<std::string> owner;
        bool empty, movable, prior;
        std::optional<HandoffAction> expected;  // none: the not-signed-in refusal
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, true, false, std::nullopt},
        {"u", true, false, true, HandoffAction{K::Nothing, ""}},
        {"u", false, true, false, HandoffAction{K::Merge, "u"}},
        {"u", true, true, true, HandoffAction{K::Merge, "u"}},
        {"u", true, true, false, HandoffAction{K::First, "u"}},
    };
    for (const auto& c : cases) {
        auto r = handoff_target_action(c.owner, c.empty, c.movable, c.prior);
        if (c.expected)
            EXPECT_EQ(r.value_or(HandoffAction{K::Nothing, "<error>"}), *c.expected);
        else
            EXPECT_EQ(r.has_value() ? std::string("answered") : r.error(), kAcceptSignedOut);
    }
}

// Ids may contain colons themselves, as in d1::body. The key "local_handoff_adopted:requests:a:b"
// therefore means table requests and id "a:b", and a key that stops after the table is skipped.
TEST(HandoffRules, LedgerKeysSplitAtTheFirstColonAndNullValuesStillCount) {
    auto c = sync::open_sync_db(":memory:");
    ASSERT_TRUE(c.has_value());
    run(*c, "INSERT INTO device_prefs VALUES ('personal:u', 'local_handoff_adopted:requests:a:b', 'n1'), "
            "('personal:u', 'local_handoff_adopted:environments:e', NULL), "
            "('personal:u', 'local_handoff_adopted:requests', 'x')");
    auto state = read_adoption_state(*c, "", nullptr, "", "u");
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(state->adopted, (Ledger{{"requests", {{"a:b", "n1"}}}, {"environments", {{"e", ""}}}}));
    // A NULL value is read as an empty adopted id, yet the row still counts as taken.
    EXPECT_TRUE(state->is_taken("environments", "e"));
    EXPECT_FALSE(state->is_taken("requests", "a"));
    EXPECT_TRUE(state->exclude_ids("workspaces").empty());
    ScopeQuery q;
    q.table = "requests";
    // With only the table set, the query has no scope condition but still leaves tombstones out.
    EXPECT_EQ(scope_sql("id", q), "SELECT id FROM requests WHERE deleted = 0");
}

}  // namespace
}  // namespace quorvy::device_migration::testing
