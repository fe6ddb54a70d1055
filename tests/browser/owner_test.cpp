// Owners, the per-thread caller, sessions, terminal panes, blocking with an
// injected clock, delegated children and the session watchers.
#include <gtest/gtest.h>

#include <thread>

#include "browser/owner.hpp"

using namespace quorvy::browser::owner;

// Matching is exact: no trimming and no change of case. An id needs at least one character and at
// most 80, so the row with 81 fails. Letters, digits, '-', '.' and '_' pass, while a space, a
// slash or an accented letter does not.
TEST(Owner, ParseAndKey) {
    const std::string long_id(80, 'a');
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"user", "user"},
        {"User", std::nullopt},
        {"user ", std::nullopt},
        {"", std::nullopt},
        {"chat:", std::nullopt},
        {"run:", std::nullopt},
        {"chat:a", "chat:a"},
        {"run:" + long_id, "run:" + long_id},
        {"run:" + long_id + "a", std::nullopt},
        {"chat:a b", std::nullopt},
        {"chat:a/b", std::nullopt},
        {"chat:\u00e9", std::nullopt},
        {"CHAT:a", std::nullopt},
        {"run:A-1.x_2", "run:A-1.x_2"},
        {"team:x", std::nullopt},
        {"usr", std::nullopt},
    };
    for (const auto& [text, key] : cases) {
        auto o = Owner::parse(text);
        EXPECT_EQ(o ? std::optional(o->key()) : std::nullopt, key) << text;
        if (o) {
            // The key is the stored text form, so parsing it has to give back an equal owner.
            EXPECT_EQ(Owner::parse(o->key()), o);
        }
    }
    EXPECT_EQ(Owner::parse("run:A-1.x_2")->id(), "A-1.x_2");
    EXPECT_EQ(Owner::parse("chat:a")->kind(), Owner::Kind::Chat);
    EXPECT_NE(Owner::chat("a"), Owner::run("a"));

    // A missing argument means the user, but a malformed one is an error and must not quietly
    // become the user.
    EXPECT_EQ(owner_arg_parse(std::nullopt), Owner::user());
    EXPECT_EQ(owner_arg_parse("chat:c"), Owner::chat("c"));
    EXPECT_FALSE(owner_arg_parse("chat:"));
}

TEST(Owner, CallerIsPerThreadAndStartsAsUser) {
    EXPECT_EQ(caller::read(), Owner::user());
    auto previous = caller::replace(Owner::chat("c1"));
    EXPECT_EQ(previous, Owner::user());
    // The new thread reads the user although this thread is chat:c1 at that moment, so work handed
    // to another thread does not take its caller along.
    std::thread([] { EXPECT_EQ(caller::read(), Owner::user()); }).join();
    EXPECT_EQ(caller::read(), Owner::chat("c1"));
    // Tests in one process can share this thread, so a caller left at chat:c1 would reach
    // whichever test reads it next.
    caller::set(previous);
    EXPECT_EQ(caller::read(), Owner::user());
}

TEST(Sessions, SignedOutBlocksEveryAgentOwner) {
    Sessions s;
    // A new Sessions starts signed out, which blocks agents before any block() call. Tests that
    // need an unblocked agent therefore call set_signed_out(false) first.
    EXPECT_TRUE(s.is_blocked(Owner::chat("a")));
    EXPECT_FALSE(s.is_blocked(Owner::user()));
    s.set_signed_out(false);
    EXPECT_FALSE(s.is_blocked(Owner::chat("a")));
    s.block(Owner::chat("a"));
    EXPECT_TRUE(s.is_blocked(Owner::chat("a")));
    // Blocking the user has no effect.
    s.block(Owner::user());
    EXPECT_FALSE(s.is_blocked(Owner::user()));
}

TEST(Sessions, BlockingKeepsTheFirstTimeAndPruningWaitsTenMinutes) {
    std::uint64_t now = 1'000'000;
    // The clock reads `now` by reference, so each assignment below moves the time that Sessions
    // sees, in milliseconds.
    Sessions s([&] { return now; });
    s.set_signed_out(false);
    const auto r = Owner::run("r");
    s.block(r);
    now += 5;
    // The second block comes 5 ms later and must not restart the wait. If it did, the age at
    // 1,600,000 would be 599,995 and the last prune would still keep the entry.
    s.block(r);
    EXPECT_EQ(s.blocked_since(r), 1'000'000u);

    auto none_have_tabs = [](const Owner&) { return false; };
    now = 1'000'000 + 9 * 60'000;
    s.prune_blocked(none_have_tabs);
    EXPECT_TRUE(s.blocked_since(r));
    now = 1'000'000 + 599'999;
    s.prune_blocked(none_have_tabs);
    EXPECT_TRUE(s.blocked_since(r));
    // Exactly 600,000 ms is old enough. From here the age no longer protects the entry, so each
    // check that still finds it proves one other reason to keep it.
    now = 1'000'000 + 600'000;
    // Still kept while it has tabs or a session bound to it.
    s.prune_blocked([&](const Owner& o) { return o == r; });
    EXPECT_TRUE(s.blocked_since(r));
    s.remember_session("s1", r);
    s.prune_blocked(none_have_tabs);
    EXPECT_TRUE(s.blocked_since(r));
    s.forget_session("s1");
    s.prune_blocked(none_have_tabs);
    EXPECT_FALSE(s.blocked_since(r));
}

TEST(Sessions, SignOutRebindsEverySessionToItsOwnBlockedPlaceholder) {
    Sessions s([] { return 42; });
    s.set_signed_out(false);
    s.remember_session("s1", Owner::chat("a"));
    s.remember_session("s2", Owner::run("b"));
    s.block_all_sessions();
    auto p1 = s.session_owner("s1"), p2 = s.session_owner("s2");
    ASSERT_TRUE(p1 && p2);
    EXPECT_NE(*p1, *p2);
    EXPECT_TRUE(p1->is_placeholder() && p2->is_placeholder());
    // Which session gets which number is left open; the two just have to differ.
    for (const auto& p : {*p1, *p2}) EXPECT_TRUE(p.key() == "run:signed-out.0" || p.key() == "run:signed-out.1");
    EXPECT_TRUE(s.is_blocked(*p1));
    EXPECT_TRUE(s.is_blocked(*p2));
    // The block lies on the placeholders, not on the former owners, and both sessions stay
    // registered.
    EXPECT_FALSE(s.blocked_since(Owner::chat("a")));
    EXPECT_EQ(s.session_runs().size(), 2u);

    // Forgetting the last session of a placeholder lifts its block at once, without a prune.
    s.forget_session("s1");
    EXPECT_FALSE(s.blocked_since(*p1));
    EXPECT_TRUE(s.blocked_since(*p2));
    // A placeholder without a session goes at the next prune.
    s.remember_session("s3", *p2);
    s.forget_session("s3");
    EXPECT_TRUE(s.blocked_since(*p2));
    s.forget_session("s2");
    EXPECT_FALSE(s.blocked_since(*p2));
    // The clock stands still at 42, so this entry has age 0. It goes anyway, because a placeholder
    // is known by its id and does not get the ten minutes.
    s.block(Owner::run("signed-out.9"));
    s.prune_blocked([](const Owner&) { return false; });
    EXPECT_FALSE(s.blocked_since(Owner::run("signed-out.9")));
}

TEST(Sessions, TerminalPanes) {
    Sessions s;
    const std::string twenty(20, '7'), twenty_one(21, '7');
    EXPECT_FALSE(s.is_terminal_pane("term-42"));
    s.remember_terminal_pane("term-42");
    EXPECT_TRUE(s.is_terminal_pane("term-42"));
    EXPECT_FALSE(s.is_terminal_pane(std::nullopt));
    // A session bound under the same id takes precedence over the pane. The pane stays remembered
    // underneath and counts again once the session is forgotten.
    s.remember_session("term-42", Owner::chat("c"));
    EXPECT_FALSE(s.is_terminal_pane("term-42"));
    s.forget_session("term-42");
    EXPECT_TRUE(s.is_terminal_pane("term-42"));
    s.forget_terminal_pane("term-42");
    EXPECT_FALSE(s.is_terminal_pane("term-42"));

    // A pane id is "term-" followed by 1 to 20 digits. Remembering anything else is ignored
    // without an error.
    for (const std::string id : {"term-", "term-4a", "terminal-1", "Term-1", "term--1"}) {
        s.remember_terminal_pane(id);
        EXPECT_FALSE(s.is_terminal_pane(id)) << id;
    }
    s.remember_terminal_pane("term-" + twenty_one);
    EXPECT_FALSE(s.is_terminal_pane("term-" + twenty_one));
    s.remember_terminal_pane("term-" + twenty);
    EXPECT_TRUE(s.is_terminal_pane("term-" + twenty));
    s.forget_all_terminal_panes();
    EXPECT_FALSE(s.is_terminal_pane("term-" + twenty));
}

// An "mcp:" label takes the owner of the named session, and a session of the user gives none. The
// exact label "app" prefers a requested agent owner and otherwise uses the chat, so a requested
// user still yields chat:c1. A blocked owner, an invalid chat id or another label gives nothing.
TEST(Sessions, ForChild) {
    Sessions s;
    s.set_signed_out(false);
    s.remember_session("s1", Owner::user());
    s.remember_session("s2", Owner::chat("p"));
    s.remember_session("s3", Owner::run("blocked"));
    s.block(Owner::run("blocked"));
    struct Case {
        std::string label;
        std::optional<std::string> chat;
        std::optional<Owner> requested;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"mcp:s1", std::nullopt, std::nullopt, std::nullopt},
        {"mcp:s2", std::nullopt, std::nullopt, "chat:p"},
        {"mcp:s3", std::nullopt, std::nullopt, std::nullopt},
        {"mcp:nobody", std::nullopt, std::nullopt, std::nullopt},
        {"mcp:", std::nullopt, std::nullopt, std::nullopt},
        {"app", "c1", std::nullopt, "chat:c1"},
        {"app", std::nullopt, std::nullopt, std::nullopt},
        {"app", "c1", Owner::run("r1"), "run:r1"},
        {"app", "c1", Owner::user(), "chat:c1"},
        {"app", "bad id", std::nullopt, std::nullopt},
        {"app", std::nullopt, Owner::run("blocked"), std::nullopt},
        {"apps", "c1", std::nullopt, std::nullopt},
        {"App", "c1", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = s.for_child(c.label, c.chat, c.requested);
        EXPECT_EQ(got ? std::optional(got->key()) : std::nullopt, c.want) << c.label << " " << c.chat.value_or("-");
    }
    s.set_signed_out(true);
    // Signing out overrides the rows that gave an owner a moment ago.
    for (const auto& c : cases) EXPECT_FALSE(s.for_child(c.label, c.chat, c.requested)) << c.label;
}

TEST(SessionWatchers, ForgetTheSessionOnceTheRunEndsAndStopWithTheirOwner) {
    Sessions s;
    auto run = std::make_shared<quorvy::common::Guarded<RunRecord>>();
    auto still = std::make_shared<quorvy::common::Guarded<RunRecord>>();
    s.remember_session("s1", Owner::chat("a"));
    s.remember_session("s2", Owner::chat("b"));
    {
        // Declared after `s` and in an inner scope, so the watchers are gone before the checks
        // below and before `s` itself.
        SessionWatchers watchers(s, std::chrono::milliseconds(5));
        watchers.watch("s1", run);
        watchers.watch("s2", still);
        EXPECT_EQ(watchers.running(), 2u);
        (*run->lock())->status = RunRecord::Status::Exited;
        // The watcher forgets the session before it marks itself done: wait for both.
        for (int i = 0; i < 2000 && (s.session_owner("s1") || watchers.running() > 1); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The loop above also ends after 2000 rounds, so these two checks decide whether the
        // watcher really finished.
        EXPECT_FALSE(s.session_owner("s1"));
        EXPECT_EQ(watchers.running(), 1u);
    }  // the owner stops and joins the watcher of the run still going
    // Stopping a watcher is not the end of its run, so s2 keeps its owner. The use count of 1
    // shows that the stopped watcher let go of its share of the record.
    EXPECT_EQ(s.session_owner("s2"), Owner::chat("b"));
    EXPECT_EQ(still.use_count(), 1);
}
