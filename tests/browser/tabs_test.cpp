// The tab registry: ids, activation, removal and the next active tab, agent
// owners' current tabs, resolving and refusals.
#include <gtest/gtest.h>

#include "browser/tabs.hpp"

using namespace quorvy::browser::tabs;

namespace {
// User tabs u*, agent tabs of chat:a a*, in that order of registration.
Tabs registry(std::initializer_list<std::pair<std::string, std::optional<Owner>>> tabs) {
    // Fills the fields directly instead of going through activate, so counter and active keep
    // their initial values and a test sets active itself.
    Tabs t;
    for (const auto& [id, owner] : tabs) {
        t.order.push_back(id);
        // A tab without an entry in owners belongs to the user.
        if (owner) {
            t.owners.insert_or_assign(id, *owner);
            // Overwrites the earlier entry, so an owner's last listed tab is its current one: with
            // 1, 3 and 4 owned by a, current is 4.
            t.current.insert_or_assign(*owner, id);
            // The same made-up time for every owner; the test of agent_owners expects this 7 back.
            t.last_used.insert_or_assign(*owner, 7);
        }
    }
    return t;
}
const Owner a = Owner::chat("a");
const Owner b = Owner::run("b");
}  // namespace

TEST(Tabs, IdsComeFromOneCounter) {
    Tabs t;
    EXPECT_EQ(t.next_id(), "1");
    // Activating an id above the counter raises it: 41 makes the next id 42, so a new tab can't
    // repeat an id already seen.
    t.activate("41");
    EXPECT_EQ(t.next_id(), "42");
    // None of these reads as an unsigned 32-bit number (4294967296 is one past the largest), so
    // the counter stays at 42. A leading plus, as in "+50" below, does read.
    for (const std::string id : {"abc", "99999999999", "-5", "4294967296", "1.5"}) {
        t.activate(id);
        EXPECT_EQ(t.counter, 42u) << id;
    }
    t.activate("+50");
    EXPECT_EQ(t.counter, 50u);
    t.activate("4294967295");
    EXPECT_EQ(t.counter, 4294967295u);
    // Clearing drops the tabs but not the counter, so ids from before are not handed out again.
    t.clear();
    EXPECT_EQ(t.counter, 4294967295u);
    EXPECT_TRUE(t.order.empty());
    EXPECT_FALSE(t.active);

    Tabs twice;
    twice.activate("3");
    // Activating a known tab again must not list it twice.
    twice.activate("3");
    EXPECT_EQ(twice.order.size(), 1u);
    EXPECT_EQ(twice.active, "3");
}

TEST(Tabs, RemovingTheActiveUserTabPicksTheNextUserTab) {
    struct Case {
        const char* name;
        Tabs tabs;
        std::string active, removed;
        std::optional<std::string> want;
    };
    // The search goes right from the removed tab first, then left, and passes over agent tabs.
    // Removing 2 from 1, 2, 3 (agent), 4 gives 4; with no user tab on the right, 3 gives way to 1.
    Case cases[] = {
        {"right, skipping agent tabs", registry({{"1", {}}, {"2", {}}, {"3", a}, {"4", {}}}), "2", "2", "4"},
        {"last on the right: nearest on the left", registry({{"1", {}}, {"2", a}, {"3", {}}, {"4", a}}), "3", "3", "1"},
        {"only user tab", registry({{"1", a}, {"2", {}}, {"3", b}}), "2", "2", std::nullopt},
        {"another tab leaves the active one", registry({{"1", {}}, {"2", {}}}), "1", "2", "1"},
        {"unknown id", registry({{"1", {}}}), "1", "9", "1"},
        {"agent tab", registry({{"1", {}}, {"2", a}}), "1", "2", "1"},
    };
    for (auto& c : cases) {
        c.tabs.active = c.active;
        // remove returns the tab that is active afterwards, also when the removed one was not
        // active or not known.
        EXPECT_EQ(c.tabs.remove(c.removed), c.want) << c.name;
        EXPECT_EQ(c.tabs.active, c.want) << c.name;
    }
}

TEST(Tabs, RemovingAnAgentsCurrentTab) {
    auto t = registry({{"1", a}, {"2", {}}, {"3", a}, {"4", a}, {"5", b}});
    // set_current returns a refusal or nothing, so false means it worked.
    ASSERT_FALSE(t.set_current(a, "1"));
    t.remove("1");
    // Of the tabs a has left, 3 and 4, the last in order becomes current.
    EXPECT_EQ(t.current.at(a), "4");
    t.remove("3");  // not current: nothing moves
    EXPECT_EQ(t.current.at(a), "4");
    t.remove("4");
    // With its last tab gone the owner leaves both maps; a leftover entry would name a closed tab.
    EXPECT_FALSE(t.current.contains(a));
    EXPECT_FALSE(t.last_used.contains(a));
    ASSERT_EQ(t.agent_owners().size(), 1u);
    EXPECT_EQ(t.agent_owners()[0].first, b);
}

TEST(Tabs, AgentOwnersInTheOrderOfTheirFirstTab) {
    auto t = registry({{"1", b}, {"2", {}}, {"3", a}, {"4", b}});
    // An owner without a recorded time is still listed, with 0.
    t.last_used.erase(a);
    const auto owners = t.agent_owners();
    ASSERT_EQ(owners.size(), 2u);
    EXPECT_EQ(owners[0], std::make_pair(b, std::uint64_t{7}));
    EXPECT_EQ(owners[1], std::make_pair(a, std::uint64_t{0}));
}

TEST(Tabs, ResolveAndRefusals) {
    auto t = registry({{"1", {}}, {"2", a}, {"3", b}});
    using R = Resolved;
    auto id = [](const char* s) { return R(std::optional<std::string>(s)); };
    const R none = std::optional<std::string>();

    // Sets the field by hand to a state the registry should not offer: resolving for the user then
    // gives no tab instead of the agent's.
    t.active = "2";  // an agent tab is never the user's active tab
    EXPECT_EQ(t.resolve(Owner::user(), std::nullopt), none);
    t.active = "1";
    EXPECT_EQ(t.resolve(Owner::user(), std::nullopt), id("1"));
    EXPECT_EQ(t.resolve(Owner::user(), "1"), id("1"));
    EXPECT_EQ(t.resolve(Owner::user(), "2"), R(TabRefusal::NotYours));
    EXPECT_EQ(t.resolve(a, "1"), R(TabRefusal::NotYours));
    EXPECT_EQ(t.resolve(a, "3"), R(TabRefusal::NotYours));
    // An id that isn't registered is NotFound, one that belongs to someone else is NotYours.
    EXPECT_EQ(t.resolve(a, "9"), R(TabRefusal::NotFound));
    EXPECT_EQ(t.resolve(a, std::nullopt), id("2"));
    EXPECT_EQ(t.resolve(Owner::chat("nobody"), std::nullopt), none);

    EXPECT_EQ(t.set_current(a, "3"), TabRefusal::NotYours);
    // A refused change leaves the current tab as it was.
    EXPECT_EQ(t.current.at(a), "2");
    EXPECT_EQ(t.set_current(a, "7"), TabRefusal::NotFound);
    EXPECT_EQ(t.owner_of("3"), b);
    // An unknown id counts as the user's, so owner_of alone does not prove that a tab exists.
    EXPECT_EQ(t.owner_of("7"), Owner::user());
    EXPECT_EQ(refusal_text(TabRefusal::NotYours), "NotYours");
    EXPECT_EQ(refusal_text(TabRefusal::Closed), "Closed");
    EXPECT_EQ(label_of("12"), "quorvy-browser-12");
}

TEST(Tabs, ActiveAndCallerTabOfTheProcessRegistry) {
    {
        // The inner block releases the lock before active_tab and caller_tab look at the same
        // registry.
        auto tabs = TABS().lock_ignoring_poison();
        tabs->activate("5");
        tabs->order.push_back("6");
        tabs->owners.insert_or_assign("6", a);
        tabs->current.insert_or_assign(a, "6");
    }
    EXPECT_EQ(active_tab(), "5");
    // No agent is set as the caller yet, so the user's active tab is the answer.
    EXPECT_EQ(caller_tab(), "5");
    auto previous = quorvy::browser::owner::caller::replace(a);
    EXPECT_EQ(caller_tab(), "6");
    // The caller and the registry outlive this test, so both are put back: the previous caller
    // here, an empty registry next.
    quorvy::browser::owner::caller::set(previous);
    TABS().lock_ignoring_poison()->clear();
    EXPECT_FALSE(active_tab());
}
