// The skill and usage commands through the real dispatcher on the headless
// shell, with the data folders in a throwaway home.
#include <gtest/gtest.h>

#include "agent_skills/fixture.hpp"
#include "ai_usage_history/ai_usage_history.hpp"
#include "support/headless_app.hpp"

namespace {

using quorvy::common::json::Json;
using quorvy::testing::HeadlessApp;
using quorvy::agent_skills::test::skill_text;
using quorvy::agent_skills::test::write_file;
namespace fs = std::filesystem;

// Follows one skill through its whole life. The steps build on each other, so a save that fails
// ends the test at once.
TEST(SkillCommands, SaveListSwitchReadRemove) {
    HeadlessApp app;
    auto saved = app.invoke("skills_save", {{"content", skill_text("Release Notes", "writes notes")}});
    ASSERT_TRUE(saved.ok) << saved.value;
    // Saving answers with the name made from the title, in lower case and with a hyphen. All later
    // commands use that name.
    EXPECT_EQ(saved.value, "release-notes");
    ASSERT_TRUE(app.invoke("skills_set_enabled", {{"name", "release-notes"}, {"enabled", false}}).ok);
    auto list = app.invoke("skills_list");
    ASSERT_TRUE(list.ok);
    // The saved skill and four that a fresh home already lists. This number changes when the set
    // of shipped skills does.
    ASSERT_EQ(list.value.size(), 5u);
    EXPECT_EQ(list.value[0]["name"], "release-notes");
    // The skill stays in the list when it is switched off, and it can still be read.
    EXPECT_EQ(list.value[0]["enabled"], false);
    EXPECT_EQ(list.value[0]["source"], "mine");
    auto read = app.invoke("skills_read", {{"name", "release-notes"}});
    ASSERT_TRUE(read.ok);
    // The body alone, without the front matter and without the line feed at the end.
    EXPECT_EQ(read.value["instructions"], "Do it.");
    EXPECT_TRUE(fs::exists(read.value["skill_dir"].get<std::string>()));
    EXPECT_EQ(app.invoke("skills_source", {{"name", "nope"}}).value, "No skill named \"nope\".");
    EXPECT_FALSE(app.invoke("skills_read", {}).ok);  // the dispatcher refuses a missing name
    EXPECT_TRUE(app.invoke("skills_remove", {{"name", "release-notes"}}).ok);
    // The user's copy is gone after the first call, so the second one finds nothing it may delete
    // and answers as for a shipped skill.
    EXPECT_EQ(app.invoke("skills_remove", {{"name", "release-notes"}}).value,
              "Skills Quorvy ships can be switched off, not removed.");
    // Cancelling an unknown token succeeds with null, so a cancel may be repeated. Installing with
    // an unknown token is an error.
    auto cancel = app.invoke("skills_cancel_preview", {{"token", "unknown"}});
    EXPECT_TRUE(cancel.ok);
    EXPECT_TRUE(cancel.value.is_null());
    EXPECT_EQ(app.invoke("skills_install", {{"token", "unknown"}, {"paths", Json::array()}}).value,
              "That preview expired. Look the repository up again.");
    EXPECT_EQ(app.invoke("skills_preview_git", {{"source", "http://example.test/o/r"}}).value,
              "Use a public https address, like https://github.com/owner/repo.");
}

TEST(UsageCommand, ScansTheHomeFolder) {
    HeadlessApp app;
    // Read after the app is set up, so that it names the home folder the app works with.
    const fs::path home = std::getenv("HOME");
    // The key reaches down to the hour, and adding minutes, seconds and Z makes it a full UTC
    // timestamp. Using the present hour keeps the entry recent.
    const std::string hour = quorvy::ai_usage_history::hour_key(std::chrono::system_clock::now());
    write_file(home / ".claude/projects/p/s.jsonl",
               R"({"type":"assistant","timestamp":")" + hour +
                   R"(:00:00Z","message":{"id":"a","model":"m","usage":{"input_tokens":3,"output_tokens":4}}})" "\n");
    auto rows = app.invoke("ai_usage_history_scan", {{"days", 0}});
    ASSERT_TRUE(rows.ok) << rows.value;
    // The entry has no cache counts, so they come back as 0, and one message makes one turn.
    EXPECT_EQ(rows.value, Json::parse(R"([{"hour":")" + hour +
                                      R"(","agent":"claudecode","model":"m","input":3,"output":4,"cacheRead":0,"cacheWrite":0,"turns":1}])"));
    // Zero days is a valid request and a negative number is refused.
    EXPECT_FALSE(app.invoke("ai_usage_history_scan", {{"days", -1}}).ok);
}

}  // namespace
