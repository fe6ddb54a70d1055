// A finished child's outcome by the rules of each agent kind, and the
// delegation request's title, excerpt budget and JSON form.
#include <gtest/gtest.h>

#include "agent_code/orchestrate/orchestrate_run.hpp"

namespace run = quorvy::agent_code::orchestrate_run;
namespace exec = quorvy::agent_code::exec;
using quorvy::agent_code::chat_cli::ChatCli;
using quorvy::common::json::Json;

namespace {

// Builds output with one JSON event per line, the last line ended by a newline too.
std::string lines(std::initializer_list<Json> events) {
    std::string out;
    for (const auto& e : events) out += e.dump() + "\n";
    return out;
}

// The Cursor and Grok cases use this event as well, since their result is read from the same
// shape.
Json claude_result(std::string text, bool is_error = false) {
    return {{"type", "result"}, {"is_error", is_error}, {"result", std::move(text)}};
}

// An empty exit_code means the child has none to report, as after a signal. expected is compared
// as a whole, so an extra key in the outcome fails the case.
struct Case {
    const char* name;
    ChatCli kind;
    std::string output;
    std::optional<std::int32_t> exit_code;
    exec::Status status;
    Json expected;
};

// Starts with a space because the agent's label is put directly in front of it.
const std::string kSignIn =
    " is not signed in on this computer. Ask the user to run it once in a terminal and sign in.";

TEST(ChildOutcome, ReadsEachKindsAnswerAndError) {
    const Json codex_answer = {{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "fixed"}}}};
    // The cases come in pairs that set one rule against another. Exit code 1 turns Claude's answer
    // into an error, while Codex keeps its answer even with exit code 3. For Copilot a
    // session.error beats a later summary, a summary beats a message, and a message with a
    // parentToolCallId is passed over. Status Stopped beats a complete answer. Output without any
    // event gives the sign-in hint if it says "not logged in" in any case, and otherwise its own
    // text as the error.
    const std::vector<Case> cases{
        {"claude answer", ChatCli::ClaudeCode, lines({claude_result("all good")}), 0, exec::Status::Exited,
         {{"status", "done"}, {"result", "all good"}}},
        {"claude answer with exit 1", ChatCli::ClaudeCode, lines({claude_result("half done")}), 1,
         exec::Status::Exited, {{"status", "failed"}, {"error", "half done"}}},
        {"signal with an answer", ChatCli::Cursor, lines({claude_result("ok")}), std::nullopt, exec::Status::Exited,
         {{"status", "done"}, {"result", "ok"}}},
        {"blank error result", ChatCli::GrokCli, lines({claude_result("   ", true)}), 0, exec::Status::Exited,
         {{"status", "failed"}, {"error", "It stopped with an error."}}},
        {"last result wins", ChatCli::ClaudeCode, lines({claude_result("first"), claude_result("second")}), 0,
         exec::Status::Exited, {{"status", "done"}, {"result", "second"}}},
        {"codex ignores its exit code", ChatCli::Codex, lines({codex_answer}), 3, exec::Status::Exited,
         {{"status", "done"}, {"result", "fixed"}}},
        {"codex turn failed", ChatCli::Codex,
         lines({codex_answer, {{"type", "turn.failed"}, {"error", {{"message", "quota"}}}}}), 0,
         exec::Status::Exited, {{"status", "failed"}, {"error", "quota"}}},
        {"codex turn failed without message", ChatCli::Codex, lines({{{"type", "turn.failed"}}}), 0,
         exec::Status::Exited, {{"status", "failed"}, {"error", "Codex stopped with an error."}}},
        {"copilot early session.error wins", ChatCli::Copilot,
         lines({{{"type", "session.error"}, {"data", {{"message", "denied"}}}},
                {{"type", "session.task_complete"}, {"data", {{"summary", "done anyway"}}}}}),
         0, exec::Status::Exited, {{"status", "failed"}, {"error", "denied"}}},
        {"copilot summary", ChatCli::Copilot,
         lines({{{"type", "assistant.message"}, {"data", {{"content", "message"}, {"parentToolCallId", nullptr}}}},
                {{"type", "session.task_complete"}, {"data", {{"summary", "summary"}}}}}),
         0, exec::Status::Exited, {{"status", "done"}, {"result", "summary"}}},
        {"copilot top-level message, not a tool's", ChatCli::Copilot,
         lines({{{"type", "assistant.message"}, {"data", {{"content", "mine"}}}},
                {{"type", "assistant.message"}, {"data", {{"content", "tool's"}, {"parentToolCallId", "t1"}}}}}),
         0, exec::Status::Exited, {{"status", "done"}, {"result", "mine"}}},
        {"antigravity success", ChatCli::Antigravity,
         lines({{{"event", "result"}, {"result", {{"status", "SUCCESS"}, {"response", "yes"}}}}}), 0,
         exec::Status::Exited, {{"status", "done"}, {"result", "yes"}}},
        {"antigravity error", ChatCli::Antigravity,
         lines({{{"event", "result"}, {"result", {{"status", "ERROR"}}}}}), 0, exec::Status::Exited,
         {{"status", "failed"}, {"error", "Antigravity stopped with an error."}}},
        {"not logged in, any case", ChatCli::Codex, "Error: Not Logged In\n", 1, exec::Status::Exited,
         {{"status", "failed"}, {"error", "Codex" + kSignIn}}},
        {"no output", ChatCli::ClaudeCode, "", 1, exec::Status::Exited, {{"status", "failed"}, {"error", ""}}},
        {"plain output is its tail", ChatCli::Cursor, "crashed here\r\nnot json\n", 2, exec::Status::Exited,
         {{"status", "failed"}, {"error", "crashed here\r\nnot json\n"}}},
        {"stopped", ChatCli::ClaudeCode, lines({claude_result("ok")}), 0, exec::Status::Stopped,
         {{"status", "stopped"}, {"error", "Cancelled before it finished."}}},
        {"spaces and carriage return around a line", ChatCli::ClaudeCode,
         "  " + claude_result("spaced").dump() + " \r\n", 0, exec::Status::Exited,
         {{"status", "done"}, {"result", "spaced"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run::outcome(c.kind, c.output, c.exit_code, c.status), c.expected) << c.name;
}

TEST(ChildOutcome, ClipsLongTextsAtTwoHundredThousandCharacters) {
    // 200,001 characters, the first of two bytes: the cut counts characters.
    const std::string answer = "é" + std::string(200000, 'a');
    auto o = run::outcome(ChatCli::ClaudeCode, lines({claude_result(answer)}), 0, exec::Status::Exited);
    const std::string r = o["result"];
    ASSERT_TRUE(r.ends_with("\n[… truncated: 1 more characters …]"));
    // Dropping the last byte of answer drops exactly one character, as it ends in plain a's; what
    // stands before the notice must equal that.
    EXPECT_EQ(r.substr(0, r.find("\n[…")), answer.substr(0, answer.size() - 1));
    // Exactly 200,000 characters is still within the limit and comes back without a notice.
    EXPECT_EQ(run::outcome(ChatCli::ClaudeCode, lines({claude_result(std::string(200000, 'b'))}), 0,
                           exec::Status::Exited)["result"],
              std::string(200000, 'b'));
}

// Trimming decides whether there is an answer at all, but the text handed back keeps its blanks
// and line break. Blank text and values that are not strings give no answer.
TEST(ChildOutcome, FinalAnswerKeepsTheUntrimmedText) {
    EXPECT_EQ(run::final_answer(Json(" x \n")), " x \n");
    EXPECT_EQ(run::final_answer(Json(" \t\n")), std::nullopt);
    EXPECT_EQ(run::final_answer(Json(5)), std::nullopt);
}

TEST(DelegationRequest, TitleAndExcerptBudget) {
    run::Request r;
    // With no title given, the trimmed first line of the task is used, and the carriage return
    // does not stay on its end.
    r.task = "  Fix the tests\r\nthen the docs ";
    EXPECT_EQ(run::title_of(r), "Fix the tests");
    // A blank title counts as missing, so the task's first line is used again.
    r.title = "   ";
    EXPECT_EQ(run::title_of(r), "Fix the tests");
    // A title that was given is cut as well: 70 characters become 60.
    r.title = std::string(70, 't');
    EXPECT_EQ(run::title_of(r), std::string(60, 't'));

    // A budget of 100 still gets 8,000 characters and one of 100,000 gets 128,000. A missing
    // budget has its own value between the two and is not treated as zero.
    EXPECT_EQ(run::excerpt_chars(100), 8000u);
    EXPECT_EQ(run::excerpt_chars(100000), 128000u);
    EXPECT_EQ(run::excerpt_chars(std::nullopt), 64000u);
}

TEST(DelegationRequest, ReadsTheSnakeCaseObject) {
    // A null model is read as absent, an unknown key is ignored, and a turn is a two-item array of
    // role and text.
    auto r = run::request_from_json(Json{{"task", "t"},
                                         {"agent", "codex"},
                                         {"model", nullptr},
                                         {"budget_tokens", 5},
                                         {"turns", Json::array({Json::array({"user", "hi"})})},
                                         {"unknown", 1}});
    // A fatal check, because r is dereferenced below; the same goes for turns.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->model, std::nullopt);
    EXPECT_EQ(r->budget_tokens, 5u);
    ASSERT_TRUE(r->turns);
    EXPECT_EQ(r->turns->at(0).text, "hi");
    // The agent has no default: leaving it out refuses the request.
    EXPECT_FALSE(run::request_from_json(Json{{"task", "t"}}));
    // A negative budget is refused rather than wrapped round to a huge unsigned number.
    EXPECT_FALSE(run::request_from_json(Json{{"task", "t"}, {"agent", "codex"}, {"budget_tokens", -1}}));
}

}  // namespace
