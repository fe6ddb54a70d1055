// The browser limits of reserve_tab on a registry of the test's own, and the
// sweeper's pure decision.
#include <gtest/gtest.h>

#include "browser/agent_sweeper.hpp"
#include "browser/agent_tabs.hpp"

namespace browser = quorvy::browser;
namespace agent_tabs = quorvy::browser::agent_tabs;
using quorvy::browser::owner::Owner;

namespace {

// The limits are separate: 4 tabs for one owner, 3 runs and 4 chats holding tabs at once. An owner
// that already holds a tab can take another without counting again.
TEST(ReserveTab, TabRunAndChatLimits) {
    browser::tabs::Tabs r;
    const auto a = Owner::chat("a");
    // These calls hand out the ids "1" to "4".
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(agent_tabs::reserve_tab(r, a, false, 10));
    auto fifth = agent_tabs::reserve_tab(r, a, false, 10);
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error(), "This browser already has 4 tabs open. Close one (or navigate an open tab) first.");
    EXPECT_EQ(r.current.at(a), "1") << "make current false keeps the first tab current";
    // Removing a tab makes room, but its id is not given out again: the next tab is "5".
    r.remove("2");
    EXPECT_TRUE(agent_tabs::reserve_tab(r, a, true, 11));
    EXPECT_EQ(r.current.at(a), "5");

    for (const char* run : {"r1", "r2", "r3"}) ASSERT_TRUE(agent_tabs::reserve_tab(r, Owner::run(run), false, 1));
    auto fourth_run = agent_tabs::reserve_tab(r, Owner::run("r4"), false, 1);
    ASSERT_FALSE(fourth_run);
    EXPECT_EQ(fourth_run.error(), "At most 3 scheduled runs can use a browser at once. Try again when one has finished.");
    EXPECT_TRUE(agent_tabs::reserve_tab(r, Owner::run("r1"), false, 1)) << "an owner with a tab is not counted again";

    // With "a" from above these make four chats, so "e" is the fifth. The three runs do not count
    // towards it.
    for (const char* chat : {"b", "c", "d"}) ASSERT_TRUE(agent_tabs::reserve_tab(r, Owner::chat(chat), false, 1));
    auto fifth_chat = agent_tabs::reserve_tab(r, Owner::chat("e"), false, 1);
    ASSERT_FALSE(fifth_chat);
    EXPECT_EQ(fifth_chat.error(),
              "At most 4 chats can use their own browser at once. Close a chat's browser (its Browser pane) or wait "
              "until one is idle.");
    EXPECT_TRUE(agent_tabs::reserve_tab(r, Owner::chat("b"), false, 1));
    // The last argument is kept as the owner's last use. The final reservation for "a" passed 11,
    // and later ones by other owners leave it alone.
    EXPECT_EQ(r.last_used.at(a), 11u);
}

TEST(Sweeper, Due) {
    using browser::sweeper::due;
    const auto chat = Owner::chat("c"), run = Owner::run("r"), other = Owner::chat("o");
    constexpr std::uint64_t kMin = 60'000, now = 1'000'000'000;
    const auto fifteen = 15 * kMin;
    // Times are in milliseconds around a fixed now. Reaching the limit counts as idle: with 15
    // minutes (900,000), a last use 900,000 ago closes and one 899,000 ago stays.
    struct Case {
        const char* what;
        // Last-use times by owner, then the deadlines of pending releases. A pending release takes
        // the owner out of the idle check.
        std::vector<std::pair<Owner, std::uint64_t>> browsers, releases;
        std::optional<Owner> shown;
        // The limit holds for chats, and 0 turns it off. Runs close after 60 minutes whatever it
        // says.
        std::uint64_t limit;
        std::vector<std::pair<Owner, std::string>> want;
    } cases[] = {
        {"chat 14:59 idle stays", {{chat, now - fifteen + 1000}}, {}, {}, fifteen, {}},
        {"chat 15:00 idle closes", {{chat, now - fifteen}}, {}, {}, fifteen, {{chat, "idle"}}},
        {"run at 59 min stays with a 1 min limit", {{run, now - 59 * kMin}}, {}, {}, kMin, {}},
        {"run at 60 min closes", {{run, now - 60 * kMin}}, {}, {}, fifteen, {{run, "idle"}}},
        {"limit 0: chats never idle", {{chat, 0}, {run, now - 60 * kMin}}, {}, {}, 0, {{run, "idle"}}},
        {"the shown owner is spared", {{chat, 0}, {other, 0}}, {}, other, fifteen, {{chat, "idle"}}},
        {"a release before its deadline is not idle", {{chat, 0}}, {{chat, now + 1}}, {}, fifteen, {}},
        {"a release at its deadline ends", {{chat, now}}, {{chat, now}}, {}, fifteen, {{chat, "ended"}}},
        {"a shown release waits", {{chat, 0}}, {{chat, now - 1}}, chat, fifteen, {}},
        {"a last use after now is not idle", {{chat, now + 5}}, {}, {}, 1, {}},
    };
    // In the last case now minus the last use would wrap round in unsigned arithmetic to a huge
    // idle time, so due must not subtract blindly.
    for (const auto& c : cases) EXPECT_EQ(due(c.browsers, c.releases, c.shown, now, c.limit), c.want) << c.what;
}

}  // namespace
