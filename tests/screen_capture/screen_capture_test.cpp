// The screenshot gate through its five commands on the headless backend, with
// the signed-in account's real MCP settings file.
#include <gtest/gtest.h>

#include <thread>

#include "mcp/server/settings.hpp"
#include "screen_capture/screen_capture.hpp"
#include "support/headless_app.hpp"

namespace sc = quorvy::screen_capture;
using quorvy::common::json::Json;
using quorvy::testing::HeadlessApp;
using namespace std::chrono_literals;

namespace {

// Each test builds its own application and signs in as u1 before its body runs. The pending
// requests and chat grants reached through sc::gate::G() do not belong to the fixture, so a test
// that fills them directly has to mind what it leaves there.
class Gate : public ::testing::Test {
protected:
    HeadlessApp app;

    Gate() { EXPECT_TRUE(app.invoke("sync_set_auth", Json{{"token", "t"}, {"userId", "u1"}}).ok); }

    // Returns the error text of a call that must fail. An answer that is not a string is dumped as
    // JSON, so a comparison with the expected message fails with the whole answer in view.
    std::string refusal(Json args) {
        auto a = app.invoke("screen_capture", std::move(args));
        EXPECT_FALSE(a.ok) << a.value.dump();
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }
    // Picks the payloads out of all events the application has sent so far. Nothing is cleared
    // between calls, so counts add up over a test.
    std::vector<Json> revoked() {
        std::vector<Json> out;
        for (const auto& [name, payload] : app.events())
            if (name == "screen-capture-revoked") out.push_back(payload);
        return out;
    }
};

const std::string kNotSupported = "not_supported: Screenshots of the desktop work on Windows for now.";

// The order of the refusals is the point here: bad arguments first, then the user's switch, then
// the platform.
TEST_F(Gate, RefusedOnThisPlatformAfterTheArgumentChecks) {
    EXPECT_EQ(refusal(Json::object()), kNotSupported);
    EXPECT_EQ(refusal(Json{{"args", Json{{"target", "monitor"}, {"monitor", 3}}}, {"chatId", "c1"}}), kNotSupported);

    const std::string bad_target = "invalid_arguments: `target` is screen, monitor or window.";
    const std::string bad_window =
        "invalid_arguments: `window` (part of the window's title or program name) is required for target window.";
    // The target is matched with its case, a window of nothing but spaces counts as missing, and
    // so does one that is not a string.
    struct Case {
        Json args;
        std::string expected;
    };
    const Case cases[] = {
        {Json{{"target", "Screen"}}, bad_target},
        {Json{{"target", "desktop"}}, bad_target},
        {Json{{"target", "window"}, {"window", "   "}}, bad_window},
        {Json{{"target", "window"}}, bad_window},
        {Json{{"target", "window"}, {"window", 5}}, bad_window},
    };
    // Switched off and decided: still the argument errors first.
    ASSERT_TRUE(quorvy::mcp::settings::update(app.app(), [](auto& s) {
        s.capabilities["screen"] = Json{{"read", false}, {"write", false}};
        s.screen_decided = true;
    }));
    for (const auto& c : cases) EXPECT_EQ(refusal(Json{{"args", c.args}}), c.expected) << c.args.dump();
    // Null args pass the argument checks like an empty object, so the user's switch is what
    // refuses here.
    EXPECT_EQ(refusal(Json{{"args", nullptr}}),
              "screen_not_allowed: The user turned off screenshots for agents in Quorvy (Settings > MCP server > "
              "Screenshots of your screen). Tell the user; do not take a screenshot any other way (no shell "
              "commands or other tools).");

    // Switched on again: the platform's refusal.
    ASSERT_TRUE(quorvy::mcp::settings::update(app.app(), [](auto& s) { s.capabilities["screen"] = Json{{"read", true}}; }));
    // The second update leaves screen_decided alone, so turning read on is enough to get past the
    // switch.
    EXPECT_EQ(refusal(Json{{"args", Json{{"target", "window"}, {"window", "Term"}}}}), kNotSupported);
}

// Out-of-range monitor numbers are clamped rather than refused: 0 and -2 become 1, 99 becomes 16.
// A number with a fraction, such as 2.5, falls back to 1, and a target that is not a string falls
// back to the whole screen.
TEST(Request, MonitorWindowAndAttach) {
    struct Case {
        Json args;
        sc::Target target;
        unsigned monitor;
        std::string window;
        // Left out of the arguments, attach follows the target: true for a window, false for the
        // screen or a monitor. An explicit value wins either way.
        bool attach;
    };
    // Longer than the limit on purpose: 250 characters go in and the first 200 are kept. Trimming
    // is tested by the row above it, where the wide Unicode space and the newline go but the space
    // inside the title stays.
    const std::string long_title(250, 'w');
    const Case cases[] = {
        {Json::object(), sc::Target::Screen, 1, "", false},
        {Json{{"target", 7}}, sc::Target::Screen, 1, "", false},
        {Json{{"target", "monitor"}, {"monitor", 0}}, sc::Target::Monitor, 1, "", false},
        {Json{{"target", "monitor"}, {"monitor", 99}}, sc::Target::Monitor, 16, "", false},
        {Json{{"target", "monitor"}, {"monitor", -2}}, sc::Target::Monitor, 1, "", false},
        {Json{{"target", "monitor"}, {"monitor", 2.5}}, sc::Target::Monitor, 1, "", false},
        {Json{{"target", "monitor"}, {"monitor", 4}, {"attach", true}}, sc::Target::Monitor, 4, "", true},
        {Json{{"target", "window"}, {"window", "\u2003 Fire fox \n"}}, sc::Target::Window, 1, "Fire fox", true},
        {Json{{"target", "window"}, {"window", long_title}, {"attach", false}}, sc::Target::Window, 1,
         long_title.substr(0, 200), false},
    };
    for (const auto& c : cases) {
        auto r = sc::parse_request(c.args);
        ASSERT_TRUE(r) << c.args.dump();
        EXPECT_EQ(r->target, c.target) << c.args.dump();
        // The monitor number is compared for monitor targets only; in the other rows the 1 is not
        // checked.
        if (c.target == sc::Target::Monitor) EXPECT_EQ(r->monitor, c.monitor) << c.args.dump();
        EXPECT_EQ(r->window, c.window) << c.args.dump();
        EXPECT_EQ(r->attach, c.attach) << c.args.dump();
    }
}

TEST(Labels, ClientLabel) {
    // The first name wins when it is not blank, and it is trimmed. Otherwise the second is shown
    // as a mere claim with its spaces kept, as in " codex ", and a blank or absent claim reads
    // "unknown".
    EXPECT_EQ(sc::client_label(std::string("  Zed  "), std::string("zed")), "Zed");
    EXPECT_EQ(sc::client_label(std::string("  "), std::string(" codex ")), "External MCP client (claims:  codex )");
    EXPECT_EQ(sc::client_label(std::nullopt, std::string("  ")), "External MCP client (claims: unknown)");
    EXPECT_EQ(sc::client_label(std::nullopt, std::nullopt), "External MCP client (claims: unknown)");
}

TEST(Answers, FromTheFlags) {
    using K = sc::AnswerKind;
    // Without allow, only never matters: it turns Refuse into Never, and allow_chat is ignored.
    // With allow, a pick comes before always, always before allow_chat, and with none of them the
    // answer is AllowOnce.
    struct Case {
        bool allow, allow_chat, always, never;
        std::optional<std::uint64_t> pick;
        K kind;
    };
    const Case cases[] = {
        {false, false, false, false, std::nullopt, K::Refuse}, {false, true, false, false, std::nullopt, K::Refuse},
        {false, false, false, true, std::nullopt, K::Never},   {true, false, false, false, std::nullopt, K::AllowOnce},
        {true, true, false, false, std::nullopt, K::AllowChat}, {true, false, true, false, 7, K::Pick},
        {true, true, true, false, std::nullopt, K::Always},
    };
    for (const auto& c : cases) EXPECT_EQ(sc::answer_of(c.allow, c.allow_chat, c.always, c.never, c.pick).kind, c.kind);
    EXPECT_EQ(sc::answer_of(true, false, false, false, 7).number, 7u);
}

TEST(Answers, HandOverReachesOnlyAWaitingRequest) {
    auto& g = sc::gate::G();
    EXPECT_FALSE(g.respond("nobody", 1, 0));
    auto channel = std::make_shared<sc::Channel>();
    g.pending.lock_ignoring_poison()->emplace("idle", channel);
    EXPECT_FALSE(g.respond("idle", 1, 0));  // nobody waits on it
    // respond takes the entry out even when it could not deliver, which is why the loop below puts
    // it back before another try.
    EXPECT_TRUE(g.pending.lock_ignoring_poison()->empty());

    channel = std::make_shared<sc::Channel>();
    g.pending.lock_ignoring_poison()->emplace("req", channel);
    std::optional<sc::Answer> got;
    // The thread may not have reached receive when the first respond runs, so one attempt would be
    // a race.
    std::thread waiter([&] { got = channel->receive(60s); });
    bool delivered = false;
    // The tries stop after 30 seconds, well inside the 60 that the waiter stays in receive, so a
    // late try still finds it waiting.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!delivered && std::chrono::steady_clock::now() < until) {
        if (!g.pending.lock_ignoring_poison()->contains("req"))
            g.pending.lock_ignoring_poison()->emplace("req", channel);
        delivered = g.respond("req", 3, 42);
        if (!delivered) std::this_thread::sleep_for(20ms);
    }
    // The waiter writes got, so it may be read only after the join. If no try got through, the
    // join lasts until receive times out.
    waiter.join();
    EXPECT_TRUE(delivered);
    ASSERT_TRUE(got);
    // The code 3 comes out as Pick, and the second value travels with it as the number.
    EXPECT_EQ(got->kind, sc::AnswerKind::Pick);
    EXPECT_EQ(got->number, 42u);
    // The pending map is shared by the whole process, so an entry left here would be seen by later
    // tests.
    g.pending.lock_ignoring_poison()->clear();
}

TEST_F(Gate, RespondAnswersFalseWithNothingPending) {
    // An id nobody waits on is a normal answer of false, not an error, whatever the other flags
    // say. A null allowChat is accepted like an absent one.
    for (const Json& args : {Json{{"id", "x"}, {"allow", true}}, Json{{"id", "x"}, {"allow", false}, {"never", true}},
                             Json{{"id", ""}, {"allow", true}, {"pick", 2}, {"always", true}, {"allowChat", nullptr}}}) {
        auto a = app.invoke("screen_capture_respond", args);
        ASSERT_TRUE(a.ok) << a.value.dump();
        EXPECT_EQ(a.value, false);
    }
    EXPECT_FALSE(app.invoke("screen_capture_respond", Json{{"id", "x"}}).ok);  // allow is required
}

TEST_F(Gate, ChatModesFilterAndVaultState) {
    auto a = app.invoke("screen_capture_chat_modes",
                        Json{{"modes", Json{{"c1", "auto"}, {"c:2", "plan"}, {"c3", ""}, {std::string(121, 'k'), "x"}}}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_TRUE(a.value.is_null());
    // Of the four entries only c1 survives: an id with a colon, an empty mode and an id of 121
    // characters are each dropped without failing the call.
    EXPECT_EQ(sc::live_modes(), (sc::LiveModes{{"c1", "auto"}}));
    Json many = Json::object();
    // 2100 valid entries go in and the map holds 2000 afterwards; the command still succeeds.
    for (int i = 0; i < 2100; ++i) many["chat" + std::to_string(i)] = "edits";
    ASSERT_TRUE(app.invoke("screen_capture_chat_modes", Json{{"modes", many}}).ok);
    EXPECT_EQ(sc::live_modes().size(), 2000u);

    ASSERT_TRUE(app.invoke("screen_capture_vault_open", Json{{"open", true}}).ok);
    // The state reads 2 while the vault is open and 1 once it has been closed.
    EXPECT_EQ(sc::vault_state(), 2);
    ASSERT_TRUE(app.invoke("screen_capture_vault_open", Json{{"open", false}}).ok);
    EXPECT_EQ(sc::vault_state(), 1);
}

TEST_F(Gate, TurnsAndGrants) {
    // The last argument marks a turn as attended. The mark only builds up: false on a new key sets
    // nothing, true sets it, and a later false leaves it until forget_turn.
    sc::on_turn(app.app(), "claude-run:k1", std::string("chat-a"), "auto", false);
    EXPECT_FALSE(sc::attended_turn(std::string("claude-run:k1")));
    sc::on_turn(app.app(), "claude-run:k1", std::string("chat-a"), "auto", true);
    EXPECT_TRUE(sc::attended_turn(std::string("claude-run:k1")));
    sc::on_turn(app.app(), "claude-run:k1", std::string("chat-a"), "auto", false);  // not removed
    EXPECT_TRUE(sc::attended_turn(std::string("claude-run:k1")));
    sc::forget_turn("claude-run:k1");
    EXPECT_FALSE(sc::attended_turn(std::string("claude-run:k1")));
    EXPECT_FALSE(sc::attended_turn(std::nullopt));
    EXPECT_TRUE(revoked().empty());

    // A grant under the same mode stays; under another mode, or none, it goes and is announced.
    {
        // The lock lives only in this block, because on_turn needs the same map to drop grants.
        auto chats = sc::gate::G().chats.lock_ignoring_poison();
        (*chats)["same"] = sc::ChatGrant{"edits"};
        (*chats)["other"] = sc::ChatGrant{"plan"};
        (*chats)["none"] = sc::ChatGrant{std::nullopt};
    }
    for (const char* chat : {"same", "other", "none"}) sc::on_turn(app.app(), "codex-run:k2", std::string(chat), "edits", false);
    // One event per dropped grant, in the order of the turns; the chat whose mode matched sends
    // none.
    EXPECT_EQ(revoked(), (std::vector<Json>{Json{{"chatId", "other"}}, Json{{"chatId", "none"}}}));
    EXPECT_TRUE(sc::gate::G().chats.lock_ignoring_poison()->contains("same"));

    auto removed = app.invoke("screen_capture_revoke", Json{{"chatId", "same"}});
    ASSERT_TRUE(removed.ok);
    // The answer tells whether there was a grant to remove, so the same call gives true and then
    // false.
    EXPECT_EQ(removed.value, true);
    auto again = app.invoke("screen_capture_revoke", Json{{"chatId", "same"}});
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value, false);
    // Two events came from the mode changes and two from the revoke calls.
    EXPECT_EQ(revoked().size(), 4u);  // sent whether or not a grant existed
    EXPECT_EQ(revoked().back(), (Json{{"chatId", "same"}}));
}

}  // namespace
