// The usage a delegated run reports, the log lines built from it and the
// append to the account's usage log.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "ai_usage_history/ai_usage_history.hpp"
#include "temp_tree.hpp"

namespace child = quorvy::ai_usage_history::child;
using child::ChildUse;
using quorvy::common::json::Json;
using quorvy::testing::TempTree;

namespace {

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One row: the agent's kind, the raw text it printed and the records expected from it.
struct Case {
    const char* name;
    const char* agent;
    std::string output;
    // The values of a record stand in this order: model, input, output, cache read, cache write,
    // cost. A missing model or cost is nullopt, which is not the same as an empty name or a cost
    // of 0.
    std::vector<ChildUse> expected;
};

TEST(ChildUsage, ReadsTheLastUsageEventOfTheKind) {
    // Codex counts cached tokens as part of the input, so 1200 with 1000 cached gives 200, and 5
    // with 9 cached gives 0 and not -4. Of two events the later one stands alone: 1 and then 7
    // give 7, not 8. With modelUsage filled, each model carries its own cost and the total of 9 is
    // ignored. With it empty, the usage object counts, the larger of 10 and 12 wins and the total
    // cost is used. A count written as 12.0 reads as 0.
    const std::vector<Case> cases{
        {"codex subtracts cached input", "codex",
         R"({"type":"turn.completed","usage":{"input_tokens":1200,"cached_input_tokens":1000,"output_tokens":50}})",
         {{std::nullopt, 200, 50, 1000, 0, std::nullopt}}},
        {"codex cached above input", "codex",
         R"({"type":"turn.completed","usage":{"input_tokens":5,"cached_input_tokens":9}})",
         {{std::nullopt, 0, 0, 9, 0, std::nullopt}}},
        {"codex later turn wins", "codex",
         "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":1}}\n"
         "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":7}}\n",
         {{std::nullopt, 7, 0, 0, 0, std::nullopt}}},
        {"claude models in order, their own cost", "claudecode",
         R"({"type":"result","total_cost_usd":9,"modelUsage":{"opus":{"inputTokens":1,"outputTokens":2,)"
         R"("cacheReadInputTokens":3,"cacheCreationInputTokens":4,"costUSD":0.25},"haiku":{"inputTokens":5}}})",
         {{"opus", 1, 2, 3, 4, 0.25}, {"haiku", 5, 0, 0, 0, std::nullopt}}},
        {"empty modelUsage falls back to the larger key", "cursor",
         R"({"type":"result","modelUsage":{},"usage":{"input_tokens":10,"inputTokens":12},"total_cost_usd":0.5})",
         {{std::nullopt, 12, 0, 0, 0, 0.5}}},
        {"fractional and negative counts are 0; spaced line with CR", "grokcli",
         " {\"type\":\"result\",\"usage\":{\"input_tokens\":12.0,\"output_tokens\":-3,\"cacheReadTokens\":4}} \r\n"
         "usage: this is not json\n",
         {{std::nullopt, 0, 0, 4, 0, std::nullopt}}},
        {"a line without the word usage is not read", "claudecode", R"({"type":"result","total_cost_usd":1})", {}},
        {"copilot has no rule", "copilot", R"({"type":"result","usage":{"input_tokens":10}})", {}},
    };
    // Whole records are compared in order, so a missing, extra or swapped model fails the row.
    for (const auto& c : cases) EXPECT_EQ(child::child_usage(c.agent, c.output), c.expected) << c.name;
}

TEST(ChildUsage, BuildsOneLinePerRecordThatCounts) {
    const std::vector<ChildUse> records{
        {std::nullopt, 0, 0, 0, 0, 0.0},          // nothing: skipped
        {std::nullopt, 0, 0, 0, 0, 0.5},          // a cost alone counts
        {"sonnet", 1, 2, 3, 4, 1.0},               // a whole cost keeps ".0"
        {std::nullopt, 10, 0, 0, 0, std::nullopt}, // no cost: no costUsd
    };
    // The word default is not a model name here, so a record without a model gets the agent's
    // name. The chat id c-1 is written as agent_c-1.
    auto with_chat = child::lines(records, 42, "claudecode", "default", std::string("c-1"));
    // Four records give three lines, because the first has no tokens and a cost of 0.
    ASSERT_EQ(with_chat.size(), 3u);
    // The text is compared exactly, so the order of the keys is checked as well.
    EXPECT_EQ(with_chat[0].dump(),
              R"({"ts":42,"agent":"claudecode","provider":"claudecode","model":"claudecode","input":0,"output":0,)"
              R"("cacheRead":0,"cacheWrite":0,"costUsd":0.5,"chat":"agent_c-1"})");
    EXPECT_EQ(with_chat[1].dump(),
              R"({"ts":42,"agent":"claudecode","provider":"claudecode","model":"sonnet","input":1,"output":2,)"
              R"("cacheRead":3,"cacheWrite":4,"costUsd":1.0,"chat":"agent_c-1"})");
    auto no_chat = child::lines(records, 42, "codex", "gpt-x", std::nullopt);
    // Index 2 is the fourth record, since the first was skipped. A real model name such as gpt-x
    // is kept, and without a cost or a chat the keys are left out instead of written as null.
    EXPECT_EQ(no_chat[2].dump(),
              R"({"ts":42,"agent":"codex","provider":"codex","model":"gpt-x","input":10,"output":0,)"
              R"("cacheRead":0,"cacheWrite":0})");
    // An empty model name falls back to the agent just as default does.
    EXPECT_EQ(child::lines(records, 1, "codex", "", std::nullopt)[2]["model"], "codex");
}

TEST(ChildUsage, AppendsWholeLinesAndKeepsWhatWasThere) {
    TempTree tree;
    const auto log = tree.root() / "temp/ai/conversations/agent-usage.jsonl";
    // Nothing to write counts as success and must not even create the folder.
    ASSERT_TRUE(child::append(tree.root(), {}));
    EXPECT_FALSE(std::filesystem::exists(log.parent_path()));

    const Json one = {{"ts", 1}, {"agent", "codex"}};
    // The folders above the log do not exist yet, so append has to make them.
    ASSERT_TRUE(child::append(tree.root(), {one}));
    EXPECT_EQ(read_file(log), one.dump() + "\n");

    // Two runs appending at once: every line stays whole.
    const std::string big(20000, 'x');
    std::vector<std::thread> writers;
    // Each thread captures w by value, since the loop changes it while the thread runs.
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            // One call writes a long line and a short one, so a call that is split up would leave
            // a broken line in the log.
            for (int i = 0; i < 20; ++i)
                EXPECT_TRUE(child::append(tree.root(), {Json{{"w", w}, {"pad", big}}, Json{{"w", w}, {"i", i}}}));
        });
    // Both writers have to finish before the log is read and counted.
    for (auto& t : writers) t.join();
    std::istringstream in(read_file(log));
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        // With exceptions switched off, the parser returns a discarded value for a broken line, so
        // the test can print its start and go on.
        EXPECT_FALSE(Json::parse(line, nullptr, false).is_discarded()) << line.substr(0, 80);
        ++count;
    }
    // Two threads with 20 calls of two lines each make 80, and the line from the first append is
    // still there.
    EXPECT_EQ(count, 81);
}

TEST(ChildUsage, AppendFailsWhenTheFolderCannotBeMade) {
    TempTree tree;
    // The temporary stream closes at the end of the statement, so a file named temp is in place
    // and no folder can be made under that name.
    std::ofstream(tree.root() / "temp") << "a file where the folder goes";
    auto r = child::append(tree.root(), {Json{{"ts", 1}}});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
}

}  // namespace
