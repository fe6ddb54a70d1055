// The output clamp and the file-write preview.
#include <gtest/gtest.h>

#include "mcp_terminal/terminal_output.hpp"
#include "mcp_terminal/terminal_prompt.hpp"

namespace quorvy::mcp {
namespace {

TEST(Clamp, CutsByCharactersAroundANotice) {
    const std::string exact(16384, 'x');
    EXPECT_EQ(terminal_output::clamp(exact), std::make_pair(exact, false));

    std::string text = std::string(10922, 'h');
    for (int i = 0; i < 5463; ++i) text += "\xC3\xA9";  // one character too many, two bytes each
    auto [shown, cut] = terminal_output::clamp(text);
    EXPECT_TRUE(cut);
    std::string tail;
    for (int i = 0; i < 5462; ++i) tail += "\xC3\xA9";
    EXPECT_EQ(shown, std::string(10922, 'h') +
                         "\n\n\u2026 [1 characters omitted \u2014 the full output is in Quorvy's terminal tab] \u2026\n\n" +
                         tail);

    EXPECT_TRUE(terminal_output::clamp_result("a", "b", true).truncated) << "the runner's own cut counts";
    EXPECT_FALSE(terminal_output::clamp_result("a", "b", false).truncated);
    EXPECT_TRUE(terminal_output::clamp_result("a", text, false).truncated);
}

using terminal_prompt::FilePreview;

TEST(Preview, LinesBudgetAndCleaning) {
    struct Case {
        std::string content;
        std::string preview;
        bool truncated;
    };
    std::string twenty, twenty_one;
    for (int i = 0; i < 20; ++i) twenty += "l\n";
    twenty_one = twenty + "x\n";
    const std::string budget_line(1999, 'b');
    const Case cases[] = {
        {"", "", false},
        {"a\xFF", "[binary file, 2 bytes, no preview]", false},
        {"\x80", "[binary file, 1 bytes, no preview]", false},
        {"one\r\ntwo", "one\ntwo\n", false},
        {twenty, twenty, false},
        {twenty_one, twenty, true},
        {std::string(2500, 'z'), std::string(2000, 'z'), true},
        {budget_line + "\nmore\n", budget_line + "\n", true},
        {std::string("t\tab\x1b\rx\u202Ey\u200Bz") + '\0' + "\n",
         "t\tab\uFFFD\uFFFDx\uFFFDy\u200Bz\uFFFD\n", false},
    };
    for (const auto& c : cases) {
        const auto p = FilePreview::of_bytes("/p", c.content, "abc");
        EXPECT_EQ(p.preview, c.preview) << c.content.substr(0, 40);
        EXPECT_EQ(p.preview_truncated, c.truncated) << c.content.substr(0, 40);
        EXPECT_EQ(p.bytes, c.content.size());
    }
}

TEST(Prompt, PayloadOrderFileAndShownCommand) {
    terminal_prompt::ApprovalPrompt p{"id", "c", "name", "h", "u", 2222, "ls\n\x1b[31mrm\u202E", 5, false, std::nullopt};
    EXPECT_EQ(p.payload().dump(),
              R"({"approvalId":"id","connId":"c","connName":"name","host":"h","username":"u","port":2222,)"
              R"("command":"ls\n�[31mrm�","expiresAt":5,"defaultVisible":false,"file":null})");
    p.file = FilePreview::of_bytes("/f", "hi", "sha");
    EXPECT_EQ(p.payload()["file"].dump(),
              R"({"path":"/f","bytes":2,"sha256":"sha","preview":"hi\n","previewTruncated":false})");
}

}  // namespace
}  // namespace quorvy::mcp
