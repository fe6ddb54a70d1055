// The usage scan over log folders in Claude Code's and Codex's formats.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "agent_skills/fixture.hpp"
#include "ai_usage_history/ai_usage_history.hpp"

namespace quorvy::ai_usage_history {
namespace {

using agent_skills::test::write_file;
namespace fs = std::filesystem;

std::string claude(const std::string& ts, const std::string& id, int out, const std::string& model = "claude-x") {
    return R"({"type":"assistant","timestamp":")" + ts + R"(","message":{"id":")" + id + R"(","model":")" + model +
           R"(","usage":{"input_tokens":10,"output_tokens":)" + std::to_string(out) +
           R"(,"cache_read_input_tokens":5,"cache_creation_input_tokens":1}}})" + "\n";
}

std::string codex_count(const std::string& ts, const std::string& total, const std::string& last = "") {
    std::string info = R"({"total_token_usage":)" + total;
    if (!last.empty()) info += R"(,"last_token_usage":)" + last;
    info += "}";
    return R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"token_count","info":)" + info + "}}\n";
}

std::string tokens(int in, int cached, int out) {
    return R"({"input_tokens":)" + std::to_string(in) + R"(,"cached_input_tokens":)" + std::to_string(cached) +
           R"(,"output_tokens":)" + std::to_string(out) + "}";
}

TEST(UsageLines, ClaudeForm) {
    auto e = parse::claude_line(claude("2025-03-14T09:10:00Z", "m1", 7));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->hour, "2025-03-14T09");
    EXPECT_EQ(e->output, 7u);
    EXPECT_EQ(e->cache_write, 1u);
    EXPECT_NE(e->id_key, 0u);
    EXPECT_EQ(e->id_key, parse::id_key_of("m1"));
    for (std::string bad : {claude("2025-03-14T09", "m", 1, "<synthetic>"), claude("2025-03-14", "m", 1),
                            claude("2025-03-14 09:00", "m", 1),
                            std::string(R"({"type":"assistant","timestamp":"2025-03-14T09","message":{"model":"m","usage":{"input_tokens":0}}})"),
                            std::string(R"({"type":"user","timestamp":"2025-03-14T09","message":{"model":"m","usage":{"input_tokens":3}},"x":"assistant"})")})
        EXPECT_FALSE(parse::claude_line(bad)) << bad;
    // Negative or fractional counts read as zero.
    auto odd = parse::claude_line(R"({"type":"assistant","timestamp":"2025-03-14T09","message":{"model":"m","usage":{"input_tokens":-4,"output_tokens":2.5,"cache_read_input_tokens":3}}})");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->input, 0u);
    EXPECT_EQ(odd->output, 0u);
    EXPECT_EQ(odd->id_key, 0u);
}

TEST(UsageLines, CodexTotalsDeltasAndRepeats) {
    parse::CodexState s;
    EXPECT_FALSE(parse::codex_line(R"({"timestamp":"2025-03-14T09","type":"event_msg","payload":{"type":"token_count","info":null}})", s));
    auto first = parse::codex_line(codex_count("2025-03-14T09", tokens(1000, 800, 50)), s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->model, "codex");
    EXPECT_EQ(first->input, 200u);
    EXPECT_EQ(first->cache_read, 800u);
    EXPECT_EQ(first->output, 50u);
    auto grown = parse::codex_line(codex_count("2025-03-14T09", tokens(1500, 900, 70)), s);
    EXPECT_EQ(grown->input, 400u);
    EXPECT_EQ(grown->output, 20u);
    auto dropped = parse::codex_line(codex_count("2025-03-14T09", tokens(100, 0, 5)), s);
    EXPECT_EQ(dropped->input, 100u);
    EXPECT_FALSE(parse::codex_line(R"({"type":"turn_context","payload":{"model":"gpt-5"}})", s));
    auto with_last = parse::codex_line(codex_count("2025-03-14T10", tokens(200, 0, 9), tokens(3, 1, 2)), s);
    EXPECT_EQ(with_last->model, "gpt-5");
    EXPECT_EQ(with_last->input, 2u);
    EXPECT_FALSE(parse::codex_line(codex_count("2025-03-14T10", tokens(200, 0, 9), tokens(3, 1, 2)), s));
}

class Scan : public agent_skills::test::TempDir {};

TEST_F(Scan, MergesSortsCutsAndCaches) {
    const auto now = Clock::now();
    const std::string hour_now = hour_key(now);
    const std::string old_hour = hour_key(now - std::chrono::hours(24 * 3));
    const fs::path claude_log = dir / ".claude/projects/p/s.jsonl";
    write_file(claude_log, claude(hour_now + ":01", "m1", 5) + claude(hour_now + ":02", "m1", 9, "other") +
                               claude(hour_now + ":03", "m1", 7) + claude(old_hour + ":00", "m2", 1) + "not json\n" +
                               std::string("\xff\xfe\n"));
    write_file(dir / ".claude/projects/p/caps.JSONL", claude(hour_now, "m3", 1));
    write_file(dir / ".codex/sessions/2025/a/b/c/x.jsonl", codex_count(hour_now + ":00", tokens(10, 0, 1)));
    write_file(dir / ".codex/sessions/1/2/3/4/5/deep.jsonl", codex_count(hour_now + ":00", tokens(10, 0, 1)));
    fs::create_symlink(claude_log, dir / ".claude/projects/link.jsonl");

    auto rows = scan(dir, 1, now);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].agent, "claudecode");
    EXPECT_EQ(rows[0].model, "claude-x");
    EXPECT_EQ(rows[0].output, 9u);
    EXPECT_EQ(rows[0].turns, 1u);
    EXPECT_EQ(rows[1].agent, "codex");
    EXPECT_EQ(to_json(rows[1]).dump(),
              R"({"hour":")" + hour_now + R"(","agent":"codex","model":"codex","input":10,"output":1,"cacheRead":0,"cacheWrite":0,"turns":1})");
    // 500 days scan 120: the old hour is in.
    EXPECT_EQ(scan(dir, 500, now).size(), 3u);

    // A change of length re-reads the file; a deleted file drops out.
    write_file(claude_log, claude(hour_now + ":01", "m9", 4) + claude(hour_now + ":01", "m8", 4));
    rows = scan(dir, 0, now);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].turns, 2u);
    fs::remove(claude_log);
    rows = scan(dir, 0, now);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].agent, "codex");
}

TEST_F(Scan, FileModifiedBeforeCutoffIsNotRead) {
    const auto now = Clock::now();
    const fs::path log = dir / ".claude/projects/old.jsonl";
    write_file(log, claude(hour_key(now), "m1", 5));
    const timespec times[2] = {{0, UTIME_OMIT}, {std::chrono::system_clock::to_time_t(now) - 3 * 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, log.c_str(), times, 0), 0);
    EXPECT_TRUE(scan(dir, 1, now).empty());
    EXPECT_EQ(scan(dir, 4, now).size(), 1u);
}

}  // namespace
}  // namespace quorvy::ai_usage_history
