// The registry file's exact bytes and what its reader accepts, and the names
// a creation derives from a title, a chat id and a repository folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "fixture.hpp"

namespace wt = quorvy::agent_code::worktree;
using wt::test::Repos;

namespace {

// Fields are given by position, in the order the serialised text below shows. Path, folder and
// name follow from the chat id, so samples with different ids differ there and share the branch,
// base and repository.
wt::Worktree sample(const std::string& chat) {
    return {chat, "/h/.quorvy/worktrees/proj-" + chat, "/h/.quorvy/worktrees/proj-" + chat + "/src", "agent/x",
            std::string(40, 'a'), "main", "/h/proj", "proj-" + chat};
}

TEST(Registry, WritesExactBytes) {
    // An empty registry still writes its worktrees key. Neither this text nor the next has a
    // pending key: that one appears only when there are plans.
    EXPECT_EQ(*wt::serialise({}), "{\n  \"worktrees\": []\n}");
    wt::Registry one;
    one.put(sample("chat-1234"));
    EXPECT_EQ(*wt::serialise(one),
              "{\n  \"worktrees\": [\n    {\n"
              "      \"chatId\": \"chat-1234\",\n"
              "      \"path\": \"/h/.quorvy/worktrees/proj-chat-1234\",\n"
              "      \"folder\": \"/h/.quorvy/worktrees/proj-chat-1234/src\",\n"
              "      \"branch\": \"agent/x\",\n"
              "      \"base\": \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
              "      \"baseBranch\": \"main\",\n"
              "      \"repo\": \"/h/proj\",\n"
              "      \"name\": \"proj-chat-1234\"\n"
              "    }\n  ]\n}");
    auto back = wt::parse(*wt::serialise(one));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->worktrees, one.worktrees);
}

TEST(Registry, APlannedCreationIsKeptBesideTheRecordsAndLosesOnlyItselfWhenDamaged) {
    wt::Registry r;
    r.put(sample("aaaa"));
    r.pending.push_back(sample("bbbb"));
    const auto back = wt::parse(*wt::serialise(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->worktrees, r.worktrees);
    EXPECT_EQ(back->pending, r.pending);
    EXPECT_EQ(back->find("bbbb"), nullptr) << "a plan is no record";

    // Turns the pending list into a number: the 12 characters replaced are the key, colon, space
    // and opening bracket. Cutting after the first 7 then drops the rest of the list, which works
    // only while the samples hold no 7 themselves and the records are written before the plans.
    std::string text = *wt::serialise(r);
    text.replace(text.find("\"pending\": ["), 12, "\"pending\": 7");
    const auto damaged = wt::parse(text.substr(0, text.find("7") + 1) + "\n}");
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->worktrees, r.worktrees);
    EXPECT_TRUE(damaged->pending.empty());
}

TEST(Registry, PutReplacesAndMovesToTheEnd) {
    wt::Registry r;
    r.put(sample("aaaa"));
    r.put(sample("bbbb"));
    auto changed = sample("aaaa");
    changed.branch = "agent/y";
    // The second put of aaaa drops the old record and appends the new one, so the order goes from
    // aaaa, bbbb to bbbb, aaaa.
    r.put(changed);
    ASSERT_EQ(r.worktrees.size(), 2u);
    EXPECT_EQ(r.worktrees[0].chat_id, "bbbb");
    EXPECT_EQ(r.worktrees[1].branch, "agent/y");
    EXPECT_EQ(r.find("AAAA"), nullptr);  // byte for byte
}

// Missing or unknown top-level keys are accepted, but one bad record refuses the whole text: a
// good record beside one without a base gives no result, not one record. Repeated keys, trailing
// text and wrong types are refused too, whereas a damaged pending value costs only the plans.
TEST(Registry, ReaderIsLenientAboutTheWholeAndStrictAboutRecords) {
    const std::string good = wt::to_json(sample("chat-1")).dump();
    const std::string no_base = R"({"chatId":"c","path":"p","folder":"f","branch":"b","baseBranch":"m","repo":"r","name":"n"})";
    struct Case {
        std::string text;
        std::optional<std::size_t> records;  // none: refused as a whole
    } cases[] = {
        {"{}", 0},
        {R"({"other": 1})", 0},
        {R"({"worktrees": [], "extra": true})", 0},
        {"{\"worktrees\": [" + good + "]}", 1},
        {"{\"worktrees\": [" + good + ", " + no_base + "]}", std::nullopt},
        {"{\"worktrees\": [" + good + "]} x", std::nullopt},
        {R"({"worktrees": [], "worktrees": []})", std::nullopt},
        {R"({"worktrees": [{"chatId":"c","chatId":"d","path":"p","folder":"f","branch":"b","base":"x","baseBranch":"m","repo":"r","name":"n"}]})",
         std::nullopt},
        {R"({"worktrees": [{"chatId":1,"path":"p","folder":"f","branch":"b","base":"x","baseBranch":"m","repo":"r","name":"n"}]})",
         std::nullopt},
        {R"({"worktrees": {}})", std::nullopt},
        {R"({"worktrees": [1]})", std::nullopt},
        {"[]", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = wt::parse(c.text);
        // Ties the two optionals together before the count is compared, so c.records is
        // dereferenced only when it holds a number.
        ASSERT_EQ(r.has_value(), c.records.has_value()) << c.text;
        if (r) EXPECT_EQ(r->worktrees.size(), *c.records) << c.text;
    }
    // Unknown keys inside a record are ignored.
    auto extra = wt::parse(R"({"worktrees": [{"chatId":"c","path":"p","folder":"f","branch":"b","base":"x","baseBranch":"m","repo":"r","name":"n","more":[]}]})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->worktrees.at(0).name, "n");
    // A missing file loads as an empty registry, not as an error.
    EXPECT_TRUE(wt::load_from("/nonexistent/worktrees.json").worktrees.empty());
}

TEST(Registry, RootNeedsHome) {
    // HOME belongs to the whole process, so it is copied before the first change and put back at
    // the end; the pointer from getenv may not survive unsetenv.
    const std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::unsetenv("HOME");
    EXPECT_EQ(wt::worktrees_root().error(), "no home folder");
    ::setenv("HOME", "/h", 1);
    EXPECT_EQ(*wt::worktrees_root(), "/h/.quorvy/worktrees");
    ::setenv("HOME", old.c_str(), 1);
}

// Letters are folded to lower-case ASCII, and runs of other characters become one hyphen, with
// none left at either end. A title that leaves nothing falls back to the first eight characters of
// the chat id: chat-1234567 gives chat-123.
TEST(Names, BranchFromTitle) {
    struct Case {
        std::string title, branch;
    } cases[] = {
        {"Add Login Page!", "agent/add-login-page"},
        {"Größe ändern", "agent/grosse-andern"},
        {"Crème brûlée", "agent/creme-brulee"},
        {"", "agent/chat-123"},
        {"!!! ???", "agent/chat-123"},
        {"ÆSIR Œuvre", "agent/aesir-oeuvre"},
        {"Привет мир x", "agent/x"},
        {std::string(60, 'q'), "agent/" + std::string(40, 'q')},
        {std::string(39, 'q') + " tail", "agent/" + std::string(39, 'q')},
        {std::string(39, 'q') + "ß", "agent/" + std::string(39, 'q') + "ss"},
    };
    // The limit is 40 characters, but the two letters of a folded ß stay together, so 39 q and ß
    // give 41. With " tail" the cut falls right after the hyphen, which is then trimmed, leaving
    // 39.
    for (const auto& c : cases) EXPECT_EQ(wt::branch_name(c.title, "chat-1234567"), c.branch) << c.title;
}

TEST(Names, WorktreeNameAndChatId) {
    // A writable array, because mkdtemp fills in the X characters in place.
    char tmpl[] = "/tmp/quorvy-wt-names-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    // Unlike branch names, these keep their case and their outer hyphens: -a- joined to the id
    // gives -a--abcdefgh. A folder name without a usable character becomes repo, and the id is cut
    // to eight characters.
    for (auto [folder, name] : {std::pair{"my.app", "my-app-abcdefgh"}, {"日本", "repo-abcdefgh"},
                                {"MyApp", "MyApp-abcdefgh"}, {"--", "repo-abcdefgh"}, {"-a-", "-a--abcdefgh"}}) {
        // The folder has to exist, since a missing one is named repo whatever its path says.
        std::filesystem::create_directories(dir / folder);
        EXPECT_EQ(wt::worktree_name(dir / folder, "abcdefghij"), name) << folder;
    }
    std::filesystem::create_directories(dir / std::string(50, 'r'));
    // The folder part is cut from 50 to 40 characters, while an id shorter than eight is used
    // whole.
    EXPECT_EQ(wt::worktree_name(dir / std::string(50, 'r'), "abcd"), std::string(40, 'r') + "-abcd");
    EXPECT_EQ(wt::worktree_name(dir / "missing", "abcd"), "repo-abcd");
    std::filesystem::remove_all(dir);

    // Ids are 4 to 64 characters long, and the underscore and the dot are refused while the hyphen
    // is allowed.
    for (auto [id, ok] : {std::pair{"abc", false}, {"abcd", true}, {"a_bc", false}, {"ab.c", false},
                          {"chat-1234", true}, {"Ab-9", true}}) {
        EXPECT_EQ(wt::valid_chat_id(id), ok) << id;
    }
    EXPECT_TRUE(wt::valid_chat_id(std::string(64, 'x')));
    EXPECT_FALSE(wt::valid_chat_id(std::string(65, 'x')));
}

}  // namespace
