// The tool call pipeline with a recording front end and back-end host: the
// grant verdicts, the five rate windows on an injected clock, the argument
// checks, the hand-off outcomes, the shaping of results and the activity log.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/server/dispatch.hpp"
#include "mcp/server/outputs.hpp"
#include "mcp/server/registry.hpp"

namespace {

namespace mcp = quorvy::mcp;
namespace dispatch = mcp::dispatch;
using Json = quorvy::common::json::Json;
using mcp::settings::Grants;

// One call as it reached a fake, so that tests can check both the routing and what was passed
// along.
struct Recorded {
    std::string tool;
    Json args;
    std::optional<std::string> agent, session;
};

// Stands in for the workspace side: it records each call, then returns whatever the replaceable
// answer function gives for the tool's name.
struct FakeBus final : mcp::ToolBus {
    std::vector<Recorded> calls;
    // Results are checked against the tool's declared output schema, so scopes_list needs a scopes
    // list even by default. An empty object serves the other tools.
    std::function<std::expected<Json, mcp::BusFailure>(std::string_view)> answer = [](std::string_view tool) {
        return tool == "scopes_list" ? Json{{"scopes", Json::array()}} : Json::object();
    };
    std::expected<Json, mcp::BusFailure> call_in(std::string_view tool, Json args, std::optional<std::string> agent,
                                                 std::optional<std::string> session) override {
        // Recorded before answering, so a call shows up in the list even when the answer is a
        // failure.
        calls.push_back({std::string(tool), args, agent, session});
        return answer(tool);
    }
};

// The counterpart for back-end tools, with its own list of calls. Comparing the two lists shows
// which side a tool was routed to.
struct FakeHost final : mcp::NativeHost {
    std::vector<Recorded> calls;
    std::function<std::expected<Json, mcp::native::NativeError>(std::string_view)> answer = [](std::string_view) {
        return Json::object();
    };
    std::expected<Json, mcp::native::NativeError> call(std::string_view tool, Json args) override {
        // Forwards with an empty caller, so both entry points record in the same list and only
        // call_from can carry an agent or session.
        return call_from(tool, std::move(args), {});
    }
    std::expected<Json, mcp::native::NativeError> call_from(std::string_view tool, Json args,
                                                            const mcp::ToolCaller& caller) override {
        calls.push_back({std::string(tool), args, caller.agent, caller.session});
        return answer(tool);
    }
};

Grants all_granted() {
    Grants g;
    // The first flag is read and the second write, the order in which the tests below fill single
    // surfaces. No tool is put in the disabled set.
    for (auto& s : g.surfaces) s = {true, true};
    g.destructive = true;
    return g;
}

// The enum's numeric value is the index into Grants::surfaces, so the two must keep the same
// order.
std::size_t surface_index(mcp::registry::Surface s) { return static_cast<std::size_t>(s); }

// GoogleTest builds a new fixture for each test, so rate windows, log, fakes and grants never
// carry over from one test to another. Within a test they are shared by all calls.
class Pipeline : public ::testing::Test {
protected:
    Pipeline() {
        // The lambda reads the clock member at each use, so moving that member moves the limiter's
        // time. It is installed before the reset so that any time the reset reads comes from the
        // injected clock. Each lock lasts for its own statement only, hence no second lock is
        // taken while one is held.
        limiter.lock_ignoring_poison()->now = [this] { return clock; };
        limiter.lock_ignoring_poison()->reset();
    }

    // An RpcError means the call was refused at protocol level. Refusals meant for the agent to
    // read come back as an ordinary result with isError set.
    std::expected<Json, dispatch::RpcError> call(std::string_view name, Json args = Json::object()) {
        // Built anew for each call, so a test can change the agent, session or grants between
        // calls and the next one sees it.
        const dispatch::ToolCallCtx ctx{&limiter, &activity, &bus, &host, agent, session};
        return dispatch::call_tool(ctx, grants, name, std::move(args));
    }
    // The tool error code of a call, "ok" for a success, or "rpc:<message>".
    std::string outcome(std::string_view name, Json args = Json::object()) {
        auto r = call(name, std::move(args));
        if (!r) return "rpc:" + r.error().message;
        if ((*r)["isError"] == false) return "ok";
        // Needs a string error code in structuredContent. Refusals that carry none, such as those
        // of scopes_list, have to be examined through call() instead.
        return (*r)["structuredContent"]["error"].get<std::string>();
    }
    std::vector<mcp::activity::ActivityEntry> rows() {
        auto log = activity.lock_ignoring_poison();
        // Copies the entries while the lock is held, so the caller can look at them freely
        // afterwards.
        return {log->entries.begin(), log->entries.end()};
    }
    // Call it only after at least one row was logged, since back() on an empty container is
    // undefined. The row is copied out before the temporary lock ends.
    mcp::activity::ActivityEntry last_row() { return activity.lock_ignoring_poison()->entries.back(); }

    // Stands still unless a test adds to it, which makes the retry times exact.
    mcp::ratelimit::Clock::time_point clock = mcp::ratelimit::Clock::time_point{} + std::chrono::hours(1);
    mcp::ratelimit::SharedLimiter limiter;
    mcp::activity::SharedActivity activity;
    FakeBus bus;
    FakeHost host;
    Grants grants = all_granted();
    std::optional<std::string> agent, session;
};

TEST_F(Pipeline, GrantVerdictsAndWhatEachCosts) {
    using mcp::registry::Surface;
    // Boards may be read but not written, which is why boards_list passes below while board_create
    // is refused.
    grants.surfaces[surface_index(Surface::Boards)] = {true, false};
    grants.surfaces[surface_index(Surface::Screen)] = {false, false};
    grants.destructive = false;
    // Disabled tools are kept as bits: the registry position of the tool is the bit number within
    // the word. Position 3, for example, would set the value 8.
    grants.disabled[0] |= 1u << mcp::registry::lookup("document_read")->position;

    // An unknown tool and an ungranted one give the agent the same message; only the reason in the
    // log tells them apart. A disabled tool is different, as the agent gets a readable result.
    struct Case {
        std::string tool;
        std::string outcome;
        std::optional<std::string> reason;
    } cases[] = {
        {"no_such_tool", "rpc:Unknown tool", "unknown_tool"},
        {"board_create", "rpc:Unknown tool", "surface_not_granted"},
        {"document_delete", "rpc:Unknown tool", "destructive_not_granted"},
        {"document_read", "tool_disabled", "tool_disabled"},
        {"screen_capture", "ok", std::nullopt},  // passes without a screen grant
        {"boards_list", "ok", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.tool, c.tool == "document_read" ? Json{{"document_id", "d"}} : Json::object()), c.outcome)
            << c.tool;
        EXPECT_EQ(last_row().reason, c.reason) << c.tool;
        // The expected flag follows from the outcome: only RPC refusals and tool_disabled are
        // logged as not allowed.
        EXPECT_EQ(last_row().allowed, !c.outcome.starts_with("rpc:") && c.outcome != "tool_disabled") << c.tool;
    }
    // Refused before the rate check: nothing was counted but the two that passed.
    EXPECT_EQ(limiter.lock_ignoring_poison()->windows[0].count, 2u);

    // This arrives as a result rather than an RPC error, so the text can tell the agent what to
    // ask of the user.
    auto disabled = call("document_read", Json{{"document_id", "d"}});
    EXPECT_EQ((*disabled)["content"][0]["text"],
              "This tool is turned off in Quorvy \u2192 Settings \u2192 MCP server. Ask the user to turn it on there.");

    // A tool of no one surface passes with any one workspace read flag.
    Grants memory_only;
    memory_only.surfaces[surface_index(Surface::Memory)].read = true;
    grants = memory_only;
    EXPECT_EQ(outcome("scopes_list"), "ok");
    // Default grants hold no read flag at all, and the tool is then hidden like an unknown one.
    grants = Grants{};
    EXPECT_EQ(outcome("scopes_list"), "rpc:Unknown tool");
}

TEST_F(Pipeline, RateWindowsAndTheirPrecedence) {
    struct Step {
        std::string tool;
        int times;
        std::string last;  // outcome of the last of them; "bucket" names the window
        std::string bucket;
    };
    // ASSERT inside the lambda returns from the lambda only. The test goes on with its next step
    // after such a failure.
    auto run = [&](const std::vector<Step>& steps) {
        for (const auto& s : steps) {
            // Arguments have to be valid, because a rejected call would not give the "ok" that the
            // warm-up calls are held to.
            Json args = s.tool == "terminal_command_result" ? Json{{"approvalId", "a"}}
                        : s.tool == "memory_append"         ? Json{{"text", "t"}}
                                                            : Json::object();
            // Starts at 1 and so makes one call fewer than times; the call after the loop is the
            // last. With 241 that is 240 successes and then the one under test.
            for (int i = 1; i < s.times; ++i) ASSERT_EQ(outcome(s.tool, args), "ok") << s.tool << " #" << i;
            auto r = call(s.tool, args);
            ASSERT_TRUE(r);
            if (s.bucket.empty()) {
                EXPECT_EQ((*r)["isError"], false) << s.tool;
            } else {
                EXPECT_EQ((*r)["structuredContent"]["error"], "rate_limited") << s.tool;
                EXPECT_EQ((*r)["structuredContent"]["bucket"], s.bucket) << s.tool;
                // The clock has not moved since the window opened, so the full 60 seconds remain.
                EXPECT_EQ((*r)["structuredContent"]["retryAfterSeconds"], 60);
                EXPECT_EQ((*r)["content"][0]["text"], "Rate limited; retry in 60s.");
            }
        }
    };
    auto fresh = [&] {
        // Clears the counts without touching the clock, so each scenario starts from empty
        // windows.
        limiter.lock_ignoring_poison()->reset();
    };
    // The read window is tested before the window of every call.
    run({{"boards_list", 241, "", "read"}});
    fresh();
    // 200 reads and 40 appends make 240 calls, which still fit. The next append is the 241st call
    // overall, while the read window stands at 200, so the window of every call is the one named.
    run({{"boards_list", 200, "", ""}, {"memory_append", 40, "", ""}, {"memory_append", 1, "", "any"}});
    fresh();
    // Also the eleventh write, but the destructive window comes first.
    run({{"memory_purge", 10, "", ""}, {"memory_purge", 1, "", "destructive"}});
    fresh();
    // The five reads do not use up the polling window: 60 polls pass and the 61st is refused,
    // although it is the 66th call overall.
    run({{"boards_list", 5, "", ""}, {"terminal_command_result", 61, "", "terminal_poll"}});

    // A window stays over, and keeps counting, until 60 whole seconds pass.
    clock += std::chrono::seconds(59);
    auto later = call("terminal_command_result", Json{{"approvalId", "a"}});
    // 59 of the 60 seconds are gone, leaving 1.
    EXPECT_EQ((*later)["structuredContent"]["retryAfterSeconds"], 1);
    clock += std::chrono::seconds(1);
    EXPECT_EQ(outcome("terminal_command_result", Json{{"approvalId", "a"}}), "ok");
    // The refused polls are no longer in the count: at 60 seconds a new window began, holding just
    // this call.
    EXPECT_EQ(limiter.lock_ignoring_poison()->windows[4].count, 1u);
}

TEST_F(Pipeline, ArgumentAndScopeChecks) {
    // A null for a required argument counts as missing, whereas a null for an optional one has the
    // wrong type. A scope is checked against its allowed forms only after the schema has accepted
    // it.
    struct Case {
        std::string tool;
        Json args;
        std::string message;  // "" passes
    } cases[] = {
        {"document_read", Json::array(), "Invalid arguments: arguments must be an object"},
        {"document_read", "text", "Invalid arguments: arguments must be an object"},
        {"document_read", nullptr, "Invalid arguments: arguments must be an object"},
        {"document_read", {{"document_id", nullptr}}, "Invalid arguments: missing required argument: document_id"},
        {"document_read", {{"document_id", "d"}, {"extra", 1}}, "Invalid arguments: unknown argument: extra"},
        {"document_read", {{"document_id", "d"}, {"scope", nullptr}},
         "Invalid arguments: argument scope has the wrong type"},
        {"document_read", {{"document_id", "d"}, {"format", "pdf"}},
         "Invalid arguments: argument format is not one of the allowed values"},
        {"appointments_list", {{"from", "a"}, {"to", "b"}, {"limit", 1.5}},
         "Invalid arguments: argument limit has the wrong type"},
        {"appointments_list", {{"from", "a"}, {"to", "b"}, {"limit", 3}}, ""},
        {"document_read", {{"document_id", "d"}, {"scope", "workspace"}},
         "Invalid arguments: scope must be \"personal\", \"personal/<workspaceId>\" or \"team:<teamId>\"."},
        {"document_delete", {{"node_id", "n"}, {"scope", 7}}, "Invalid arguments: argument scope has the wrong type"},
        {"document_read", {{"document_id", "d"}, {"scope", "team:t-1"}}, ""},
    };
    for (const auto& c : cases) {
        // Taken before each call because the cases share one limiter, and the count grows from
        // case to case.
        const std::size_t before = limiter.lock_ignoring_poison()->windows[0].count;
        auto r = call(c.tool, c.args);
        ASSERT_TRUE(r) << c.args.dump();
        if (c.message.empty()) {
            EXPECT_EQ((*r)["isError"], false) << c.args.dump();
            continue;
        }
        // A tool whose output schema does not allow the error object gets none.
        const auto& schema = mcp::registry::lookup(c.tool)->tool->output_schema;
        // A message from check means that the error object would break the tool's own declared
        // schema. In that case the code is left out and the text alone carries the refusal.
        if (schema && mcp::outputs::check(Json::parse(*schema), Json{{"error", "invalid_arguments"}}, "$"))
            EXPECT_FALSE(r->contains("structuredContent")) << c.args.dump();
        else
            EXPECT_EQ((*r)["structuredContent"].dump(), R"({"error":"invalid_arguments"})") << c.args.dump();
        EXPECT_EQ((*r)["content"][0]["text"], c.message) << c.args.dump();
        EXPECT_EQ(last_row().reason, "invalid_arguments");
        // The rate check comes before the argument check, so malformed calls use up the allowance
        // too.
        EXPECT_EQ(limiter.lock_ignoring_poison()->windows[0].count, before + 1) << "already counted";
    }
    // A scope that is not a string is the tool's to judge, when the schema lets it through.
    EXPECT_EQ(dispatch::argument_problem(Json::parse(R"({"properties":{"scope":{}}})"), Json{{"scope", 7}}),
              std::nullopt);
    // A closed schema without properties knows no argument, so any key is refused. The "Invalid
    // arguments: " prefix seen above is not part of what this function returns.
    EXPECT_EQ(dispatch::argument_problem(Json::parse(R"({"additionalProperties":false})"), Json{{"a", 1}}),
              "unknown argument: a");
    // Null is accepted when the type list names it, and the argument is not required here.
    EXPECT_EQ(dispatch::argument_problem(Json::parse(R"({"properties":{"x":{"type":["string","null"]}}})"),
                                         Json{{"x", nullptr}}),
              std::nullopt);
}

TEST_F(Pipeline, RoutingAndHandOffOutcomes) {
    agent = "claude";
    session = "term-1";
    EXPECT_EQ(outcome("boards_list", Json{{"scope", "personal"}}), "ok");
    EXPECT_EQ(outcome("terminal_command_result", Json{{"approvalId", "a"}}), "ok");
    EXPECT_EQ(outcome("screen_capture"), "ok");
    // Of the three calls only boards_list went to the bus; the terminal and screen tools went to
    // the host.
    ASSERT_EQ(bus.calls.size(), 1u);
    EXPECT_EQ(bus.calls[0].args, Json({{"scope", "personal"}}));
    EXPECT_EQ(bus.calls[0].agent, "claude");
    EXPECT_EQ(bus.calls[0].session, "term-1");
    ASSERT_EQ(host.calls.size(), 2u);
    // Index 1, as the terminal call was recorded first.
    EXPECT_EQ(host.calls[1].tool, "screen_capture");
    EXPECT_EQ(host.calls[1].session, "term-1");

    // A failure without a payload means that the workspace side is not up yet, and it is reported
    // as not_ready.
    bus.answer = [](std::string_view) { return std::unexpected(mcp::BusFailure{}); };
    auto not_ready = call("boards_list");
    EXPECT_EQ((*not_ready)["structuredContent"].dump(), R"({"error":"not_ready"})");
    EXPECT_EQ((*not_ready)["content"][0]["text"], "Quorvy is still starting; retry in a moment.");
    // The call never got through, so its row is marked as not allowed. A tool that ran and failed,
    // further down, keeps an allowed row without a reason.
    EXPECT_FALSE(last_row().allowed);
    EXPECT_EQ(last_row().reason, "not_ready");
    // scopes_list declares {scopes}: its refusal is told in the text alone.
    auto scopes = call("scopes_list");
    EXPECT_EQ((*scopes)["isError"], true);
    EXPECT_FALSE(scopes->contains("structuredContent")) << scopes->dump();
    EXPECT_EQ((*scopes)["content"][0]["text"], "Quorvy is still starting; retry in a moment.");

    bus.answer = [](std::string_view) {
        // With a payload the failure is the tool's own: its code, message and further members
        // reach structuredContent, and the message also becomes the text.
        return std::unexpected(mcp::BusFailure{Json{{"error", "not_found"}, {"message", "No such board."}, {"id", "b"}}});
    };
    auto failed = call("boards_list");
    EXPECT_EQ((*failed)["structuredContent"].dump(), R"({"error":"not_found","message":"No such board.","id":"b"})");
    EXPECT_EQ((*failed)["content"][0]["text"], "No such board.");
    EXPECT_TRUE(last_row().allowed);
    EXPECT_EQ(last_row().reason, std::nullopt);

    bus.answer = [](std::string_view) { return std::unexpected(mcp::BusFailure{Json{{"error", 5}}}); };
    // The payload has no message, so the default text is used. This goes through call() because
    // outcome() expects the code to be a string.
    auto defaulted = call("boards_list");
    EXPECT_EQ((*defaulted)["structuredContent"]["error"], 5) << "the extra replaces the code member in place";
    EXPECT_EQ((*defaulted)["content"][0]["text"], "The tool could not complete.");

    host.answer = [](std::string_view) {
        // Back-end failures carry a code and a message, and they come out in the same shape as
        // those of the bus.
        return std::unexpected(mcp::native::NativeError::failed("ssh_failed", "The host did not answer."));
    };
    auto native = call("terminal_command_result", Json{{"approvalId", "a"}});
    EXPECT_EQ((*native)["structuredContent"].dump(),
              R"({"error":"ssh_failed","message":"The host did not answer."})");
    host.answer = [](std::string_view) { return std::unexpected(mcp::native::NativeError::not_ready()); };
    EXPECT_EQ(outcome("terminal_command_result", Json{{"approvalId", "a"}}), "not_ready");

    // The router without hosts: every back-end tool is not ready.
    mcp::NativeHosts none;
    const dispatch::ToolCallCtx ctx{&limiter, &activity, &bus, &none, std::nullopt, std::nullopt};
    // Uses its own context, since the fixture's call() always passes the fake host.
    auto r = dispatch::call_tool(ctx, grants, "browser_tabs_list", Json::object());
    EXPECT_EQ((*r)["structuredContent"]["error"], "not_ready");
}

TEST_F(Pipeline, ResultShaping) {
    // Three images go in and one comes out: the GIF is dropped for its type and the JPEG entry
    // because it has no data.
    bus.answer = [](std::string_view) {
        return Json::parse(R"({"__images":[{"data":"iVBO","mimeType":"image/png"},{"data":"R0lG","mimeType":"image/gif"},
                                           {"mimeType":"image/jpeg"}],
                               "a":1,"resourceLinks":[{"type":"resource_link","uri":"quorvy://boards/personal/b1"}],
                               "z":2})");
    };
    auto r = call("boards_list");
    ASSERT_TRUE(r);
    // The last member takes the removed member's place.
    EXPECT_EQ((*r)["structuredContent"].dump(),
              R"({"z":2,"a":1,"resourceLinks":[{"type":"resource_link","uri":"quorvy://boards/personal/b1"}]})");
    // Refers into r, which therefore has to outlive every use of content.
    const Json& content = (*r)["content"];
    // One text, one image and one resource link. The link also stays in structuredContent, while
    // the images are taken out of it.
    ASSERT_EQ(content.size(), 3u);
    // The text is the structured result indented by two, made after the images were removed.
    EXPECT_EQ(content[0]["text"], (*r)["structuredContent"].dump(2));
    EXPECT_EQ(content[1].dump(), R"({"type":"image","data":"iVBO","mimeType":"image/png"})");
    EXPECT_EQ(content[2]["type"], "resource_link");
    EXPECT_EQ(r->dump().find("__images"), std::string::npos);

    // Team names only reach agents that may read documents, boards or calendar.
    bus.answer = [](std::string_view) {
        return Json::parse(R"({"scopes":[{"scope":"personal","label":"Me"},{"label":"Team","scope":"team:t1"}]})");
    };
    using mcp::registry::Surface;
    // The other surfaces keep their read flags, so scopes_list itself is still permitted and only
    // the labels are affected.
    for (auto s : {Surface::Documents, Surface::Boards, Surface::Calendar}) grants.surfaces[surface_index(s)].read = false;
    auto scopes = call("scopes_list");
    ASSERT_TRUE(scopes);
    // The personal label stays; the team entry loses its label but keeps its scope, so it can
    // still be addressed.
    EXPECT_EQ((*scopes)["structuredContent"]["scopes"].dump(),
              R"([{"scope":"personal","label":"Me"},{"scope":"team:t1"}])");
}

TEST_F(Pipeline, OutputSchemaMismatchIsWithheldWithTwoRows) {
    // A string where a list is declared makes the result fail the output check after the tool has
    // already run.
    bus.answer = [](std::string_view) { return Json{{"scopes", "not a list"}}; };
    auto r = call("scopes_list");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->contains("structuredContent")) << "the error object does not fit the tool's output schema";
    EXPECT_EQ((*r)["isError"], true);
    EXPECT_TRUE((*r)["content"][0]["text"].get<std::string>().starts_with(
        "The tool ran but its result did not match this server's declared output schema"));
    auto all = rows();
    // The first row records that the call was let through, the second that its result was
    // withheld. Code that counts rows must not take them for two calls.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].allowed);
    EXPECT_EQ(all[0].reason, std::nullopt);
    EXPECT_EQ(all[1].reason, "output_schema_mismatch");
}

TEST_F(Pipeline, TheLogKeepsTwentyRowsAndCutsNames) {
    // Refused calls are logged too, so unknown names are enough to fill the log. The 21st row
    // pushes out tool_0, the oldest.
    for (int i = 0; i < 21; ++i) (void)call("tool_" + std::to_string(i));
    auto all = rows();
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(all.front().tool, "tool_1");
    (void)call(std::string(200, 'x'));
    // Names are cut to 128 characters in the log, so a 200-character name cannot swell a row.
    EXPECT_EQ(last_row().tool, std::string(128, 'x'));
    const std::string row = last_row().to_json().dump();
    // Only the start and end are compared, because the time in between varies. Together they also
    // fix the member order.
    EXPECT_TRUE(row.starts_with(R"({"at":)")) << row;
    EXPECT_TRUE(row.ends_with(R"(,"tool":")" + std::string(128, 'x') + R"(","allowed":false,"reason":"unknown_tool"})"))
        << row;

    // A poisoned log drops the row; the call still goes through.
    try {
        // The lock must still be held when the exception leaves the block, as its release during
        // unwinding is what poisons the log.
        auto locked = activity.lock_ignoring_poison();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(outcome("boards_list"), "ok");
    EXPECT_EQ(activity.lock_ignoring_poison()->entries.size(), 20u);
}

}  // namespace
