// The commands that work on folders under the home, with HOME reached as the
// folder itself, as a link to it, and beneath a linked parent (/home ->
// /var/home): each does its work and leaves nothing of what it removes.
#include "agent_code/agent_code.hpp"
#include "agent_code/processes/exec.hpp"
#include "fixture.hpp"
#include "fs_guard/fs_guard.hpp"
#include "support/headless_app.hpp"

namespace ac = quorvy::agent_code;
using quorvy::common::json::Json;
using quorvy::testing::HeadlessApp;
using quorvy::testing::HomeLayout;
using quorvy::agent_code::worktree::test::git;
using quorvy::agent_code::worktree::test::write_file;
namespace fs = std::filesystem;

namespace {

TEST(LinkedHome, EveryCommandUnderTheHomeWorksThroughALinkedHomeOrParent) {
    const struct {
        const char* what;
        HomeLayout layout;
    } layouts[] = {
        {"plain home", HomeLayout::Plain},
        {"linked home", HomeLayout::LinkedHome},
        {"linked parent", HomeLayout::LinkedParent},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.what);
        HeadlessApp app({}, quorvy::lib::make_builder, l.layout);
        // HOME as the user has it: through the link.
        const fs::path home = std::getenv("HOME");
        ASSERT_EQ(fs::is_symlink(home) || fs::is_symlink(home.parent_path()), l.layout != HomeLayout::Plain);
        const auto ok = [&](const std::string& cmd, Json args) {
            auto answer = app.invoke(cmd, std::move(args));
            EXPECT_TRUE(answer.ok) << cmd << ": " << answer.value.dump();
            return answer.value;
        };

        // A chat worktree of a repository in the home, made and removed.
        ::setenv("GIT_CONFIG_GLOBAL", (home / ".gitconfig").c_str(), 1);
        write_file(home / ".gitconfig", "[user]\n\tname = Fixture\n\temail = fixture@example.test\n"
                                        "[safe]\n\tdirectory = *\n[init]\n\tdefaultBranch = main\n");
        const fs::path repo = home / "proj";
        fs::create_directories(repo);
        git(repo, "init -q");
        write_file(repo / "a.txt", "a\n");
        git(repo, "add -A");
        git(repo, "commit -q -m first");
        auto chosen = quorvy::fs_guard::choose_root(repo, {});
        ASSERT_TRUE(chosen) << chosen.error();
        ac::CodeRoots roots;
        const std::string root_id = *roots.add(chosen->path, chosen->id);
        ASSERT_TRUE(ac::save(app.app(), roots));
        const Json made = ok("agent_worktree_create", {{"rootId", root_id}, {"chatId", "chat-1234"}, {"title", "t"}});
        const fs::path worktree = made.is_object() ? made.value("path", "") : "";
        EXPECT_TRUE(fs::exists(home / ".quorvy/worktrees/proj-chat-123/a.txt"));
        EXPECT_EQ(ok("agent_worktree_remove", {{"chatId", "chat-1234"}, {"force", true}}).value("removed", false), true);
        EXPECT_FALSE(fs::exists(home / ".quorvy/worktrees/proj-chat-123"));
        EXPECT_FALSE(worktree.empty() || fs::exists(worktree));

        // An extension's bundle and its data in the account folder.
        const fs::path data = home / ".local/share" / app.app().context().config.identifier;
        const auto account = [&] {
            for (const auto& e : fs::directory_iterator(data / "users")) return e.path();
            return fs::path();
        };
        ok("agent_attachments_drop", {{"chatId", "chat-none"}});  // makes the account folder, has nothing to drop
        ASSERT_FALSE(account().empty());
        write_file(data / "extensions/ext-1/1.0.0/main.js", "x");
        write_file(account() / "extensions/ext-1/boards/b.json", "{}");
        EXPECT_EQ(ok("delete_extension_bundle", {{"slug", "ext-1"}}), nullptr);
        EXPECT_FALSE(fs::exists(data / "extensions/ext-1"));
        EXPECT_FALSE(fs::exists(account() / "extensions/ext-1"));

        // A chat's attachments, and a chat that has none.
        write_file(account() / "agent-attachments/chat-1/0123456789abcdef.json", "{}");
        EXPECT_EQ(ok("agent_attachments_drop", {{"chatId", "chat-1"}}), nullptr);
        EXPECT_FALSE(fs::exists(account() / "agent-attachments/chat-1"));
        EXPECT_EQ(ok("agent_attachments_drop", {{"chatId", "chat-2"}}), nullptr);

        // A skill the user added.
        write_file(data / "agent-skills/my-skill/SKILL.md", "---\nname: my-skill\ndescription: d\n---\nbody\n");
        EXPECT_EQ(ok("skills_remove", {{"name", "my-skill"}}), nullptr);
        EXPECT_FALSE(fs::exists(data / "agent-skills/my-skill"));
        ac::exec::stop_all();
    }
}

}  // namespace
