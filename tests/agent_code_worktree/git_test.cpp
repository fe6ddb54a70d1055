// Status, commit and push against a bare origin, a basic-auth git http-backend
// and a listener that never answers; turn snapshots and their diffs.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent_code/worktree/git.hpp"
#include "fixture.hpp"
#include "http_peer.hpp"
#include "ssh_term/sshd_git_peer.hpp"
#include "terminal/env_guard.hpp"

namespace wt = quorvy::agent_code::worktree;
namespace wg = quorvy::agent_code::worktree_git;
namespace ws = quorvy::agent_code::snapshot;
using wt::test::git;
using wt::test::HttpPeer;
using wt::test::shq;
using wt::test::read_file;
using wt::test::sh;
using wt::test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Git : public wt::test::Repos {};

TEST_F(Git, StatusCommitAndPushToABareOrigin) {
    git(home, "init -q --bare origin.git");
    git(repo, "remote add origin " + shq(home / "origin.git"));
    auto w = made("chat-1234", "fix login");
    // Captures w by reference, so a later change to w.base reaches the next status.
    const auto st = [&] {
        auto s = wg::status(w);
        EXPECT_TRUE(s) << s.error();
        return s.value_or(wg::Status{});
    };
    auto s = st();
    EXPECT_EQ(wg::to_json(s).dump(),
              R"({"branch":"agent/fix-login","baseBranch":"main","dirty":false,"commits":0,"unmerged":0,"remote":")" +
                  (home / "origin.git").string() + "\"}");

    EXPECT_EQ(wg::commit(w, " \n\t ").error(), "commit_message_required");
    // A message of 10001 characters gets the same error as a blank one.
    EXPECT_EQ(wg::commit(w, std::string(10001, 'm')).error(), "commit_message_required");
    // The result has two layers: an error, or success with an optional id. A clean worktree is a
    // success without an id, which is why the id below is read as **id.
    EXPECT_EQ(*wg::commit(w, "nothing yet"), std::nullopt);
    write_file(fs::path(w.path) / "login.c", "ok\n");
    EXPECT_TRUE(st().dirty);
    auto id = wg::commit(w, "  Fix the login\n");
    ASSERT_TRUE(id && *id) << (id ? "none" : id.error());
    EXPECT_EQ(**id, git(w.path, "rev-parse HEAD"));
    // The message was passed with blanks in front and a newline behind; the commit holds it
    // trimmed.
    EXPECT_EQ(git(w.path, "log -1 --format=%s%n%an"), "Fix the login\nFixture");
    EXPECT_EQ(*wg::commit(w, "again"), std::nullopt);
    s = st();
    EXPECT_EQ(s.commits, 1u);
    EXPECT_EQ(s.unmerged, 1u);
    EXPECT_FALSE(s.dirty);

    auto pushed = wg::push(w);
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(git(home / "origin.git", "rev-parse agent/fix-login"), **id);
    s = st();
    // The commit still counts against the base, but origin now has it, so it is no longer unmerged
    // although main lacks it.
    EXPECT_EQ(s.commits, 1u);
    EXPECT_EQ(s.unmerged, 0u);

    // A broken base and an unborn HEAD still give a status.
    w.base = "not-a-commit";
    EXPECT_EQ(st().commits, 0u);
}

TEST_F(Git, PushRefusesBadBranchesAndAMissingGit) {
    // The limit is 80 characters, as the 81 here and the 80 below show. A leading hyphen is
    // refused because git would take the name for an option.
    for (const std::string b : std::vector<std::string>{"a b", "--mirror", "-x", "agent/über", std::string(81, 'b'), ""})
        EXPECT_EQ(wg::check_branch(b).error(), "bad_branch_name") << b;
    for (const std::string b : std::vector<std::string>{"agent/fix-login", "a.b_c:d", std::string(80, 'b')})
        EXPECT_TRUE(wg::check_branch(b)) << b;
    auto w = made("chat-1234", "x");
    // Changed after the worktree was made, so push has to check the name itself and cannot rely on
    // create having done so.
    w.branch = "--mirror";
    EXPECT_EQ(wg::push(w).error(), "bad_branch_name");
    // Copied into a string, since the pointer from getenv may not survive the setenv below.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (home / "no-bin").c_str(), 1);
    w.branch = "agent/x";
    // The folder no-bin does not exist, so no git is found on this PATH. With PATH unset the
    // answer has to be the same.
    EXPECT_EQ(wg::push(w).error(), "git_missing");
    ::unsetenv("PATH");
    EXPECT_EQ(wg::push(w).error(), "git_missing");
    ::setenv("PATH", path.c_str(), 1);
}

// An opened folder, closed at the end of the scope.
struct OpenedFolder {
    int fd;
    // The descriptor stays with the folder itself, so it still leads there after the folder is
    // renamed.
    explicit OpenedFolder(const fs::path& p) : fd(::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    ~OpenedFolder() { ::close(fd); }
};

TEST_F(Git, PushFailureTextsAreCutAt1200Characters) {
    const OpenedFolder at(home);
    // printf repeats its format for each number from seq, and %.0s prints nothing of it, which
    // makes 5000 é on stderr. Each é takes two bytes in UTF-8, so a cut at 1200 bytes would leave
    // 600 of them instead of the 1200 expected below.
    auto r = wg::run_with_timeout("/bin/sh", at.fd, {"-c", "printf 'é%.0s' $(seq 5000) >&2; exit 3"}, 60s);
    ASSERT_FALSE(r);
    std::string expected = "push_failed: ";
    for (int i = 0; i < 1200; ++i) expected += "é";
    EXPECT_EQ(r.error(), expected);
    // A failure without any output gets a fixed text, so the error is never empty after its
    // prefix.
    EXPECT_EQ(wg::run_with_timeout("/bin/sh", at.fd, {"-c", "exit 1"}, 60s).error(), "push_failed: git push failed");
    // On success both streams come back, stdout first, without the blanks around them.
    EXPECT_EQ(*wg::run_with_timeout("/bin/sh", at.fd, {"-c", "echo ' out'; echo 'err ' >&2"}, 60s), "out\nerr");
    // The byte 377 (octal) is not valid UTF-8 and leaves no trace in the result.
    EXPECT_EQ(*wg::run_with_timeout("/bin/sh", at.fd, {"-c", "printf '\\377' >&2; echo fine"}, 60s), "fine");
}

// The child works in the folders that were opened, whatever their names lead
// to when it starts, and no GIT_* entry of ours sends it elsewhere.
TEST_F(Git, ThePushRunsInTheOpenedFoldersNotTheirNames) {
    write_file(home / "a/mark", "work folder\n");
    write_file(home / "g/mark", "git folder\n");
    write_file(home / "c/mark", "common folder\n");
    const OpenedFolder a(home / "a"), g(home / "g"), c(home / "c");
    // After the loop each name leads to a new folder whose mark says "swapped in". A child that
    // looked a folder up by name would print that text.
    for (const char* name : {"a", "g", "c"}) {
        fs::rename(home / name, home / (std::string(name) + ".moved"));
        write_file(home / name / "mark", "swapped in\n");
    }
    quorvy::testing::EnvGuard env;
    env.set("GIT_INDEX_FILE", (home / "index").string());
    env.set("GIT_OBJECT_DIRECTORY", (home / "objects").string());
    // The form ${NAME-text} gives the text only if the variable is unset, so the last line shows
    // that both entries set above were taken out of the child's environment. GIT_DIR and
    // GIT_COMMON_DIR are the ones handed over on purpose, as descriptors.
    auto r = wg::run_with_timeout("/bin/sh", a.fd,
                                  {"-c", "cat mark \"$GIT_DIR/mark\" \"$GIT_COMMON_DIR/mark\"; "
                                         "echo \"${GIT_INDEX_FILE-no index}, ${GIT_OBJECT_DIRECTORY-no objects}\""},
                                  60s, {{"GIT_DIR", g.fd}, {"GIT_COMMON_DIR", c.fd}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "work folder\ngit folder\ncommon folder\nno index, no objects");
}

// sshd with git-shell (tests/peers/sshd_git.sh): the push signs in with the
// user's key in ~/.ssh, as the confined push may read it.
TEST_F(Git, PushOverSshWithTheUsersKey) {
    quorvy::ssh_term::test::SshdGit peer;
    git(peer.repos(), "init -q --bare r.git");
    peer.give_repos();
    write_file(home / ".ssh/id_ed25519", peer.client_key());
    // ssh ignores a private key that others can read.
    fs::permissions(home / ".ssh/id_ed25519", fs::perms::owner_read | fs::perms::owner_write);
    // The peer's host key is unknown here, so it is accepted without a question and noted in this
    // home.
    write_file(home / ".ssh/config", "Host 127.0.0.1\n  StrictHostKeyChecking no\n  UserKnownHostsFile " +
                                         (home / ".ssh/known_hosts").string() + "\n");
    // ssh takes ~ from the password database, not HOME: this HOME's files named.
    quorvy::testing::EnvGuard env;
    // BatchMode makes ssh fail where it would ask, so a wrong setup ends in an error and not in a
    // wait for input.
    env.set("GIT_SSH_COMMAND", "ssh -o BatchMode=yes -F " + shq(home / ".ssh/config") + " -i " +
                                   shq(home / ".ssh/id_ed25519"));
    git(repo, "remote add origin " + peer.url("ssh://", "r"));
    auto w = made("chat-1234", "over ssh");
    write_file(fs::path(w.path) / "s.txt", "ssh\n");
    auto id = wg::commit(w, "Over SSH");
    ASSERT_TRUE(id && *id) << (id ? "none" : id.error());
    auto pushed = wg::push(w);
    EXPECT_TRUE(pushed) << pushed.error();
    // Looks into the peer's own repository, so the branch must really have arrived there.
    EXPECT_EQ(git(peer.repos() / "r.git", "rev-parse agent/over-ssh"), **id);
}

TEST_F(Git, PushNeverWaitsForCredentialsOrASilentServer) {
    HttpPeer peer(home / "served");
    git(home / "served", "init -q --bare r.git");
    git(repo, "remote add origin " + peer.url("r"));
    auto w = made("chat-1234", "x");
    // The peer wants a login and none is configured. The push has to end with git's error, which
    // names the host, and must not wait at a prompt.
    auto r = wg::push(w);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("push_failed: ")) << r.error();
    EXPECT_NE(r.error().find("127.0.0.1"), std::string::npos) << r.error();

    // A listener that takes the connection and never answers.
    const int quiet = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the kernel choose a free one; getsockname below reads it back for the
    // URL.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // Nothing ever calls accept. The kernel still completes connections up to the backlog, so git
    // connects, sends its request and waits.
    ASSERT_EQ(::listen(quiet, 8), 0);
    socklen_t len = sizeof at;
    ::getsockname(quiet, reinterpret_cast<sockaddr*>(&at), &len);
    git(repo, "remote set-url origin http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/r.git");
    // The short limit keeps the test quick, and running out of time has its own error, apart from
    // push_failed.
    EXPECT_EQ(wg::push(w, 3s).error(), "push_timeout");
    ::close(quiet);
}

// Gives each test a TMPDIR of its own, so that any temporary file a snapshot leaves behind can be
// noticed at the end.
class Snapshot : public wt::test::Repos {
protected:
    void SetUp() override {
        // The base comes first, because it sets home, on which tmp is built.
        Repos::SetUp();
        tmp = home / "tmp";
        fs::create_directories(tmp);
        old_tmp = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
        ::setenv("TMPDIR", tmp.c_str(), 1);
    }
    void TearDown() override {
        EXPECT_TRUE(fs::is_empty(tmp)) << "a temporary index was left behind";
        // A TMPDIR that was not set before is removed again, not left as an empty string.
        if (old_tmp) ::setenv("TMPDIR", old_tmp->c_str(), 1); else ::unsetenv("TMPDIR");
        // Last, because it deletes the home and tmp with it.
        Repos::TearDown();
    }
    // For folders in a repository, where a missing id is a failure too. The empty string then
    // makes later comparisons fail rather than crash.
    std::string snap(const fs::path& folder) {
        auto id = ws::snapshot(folder);
        EXPECT_TRUE(id && *id) << (id ? "none" : id.error());
        return id && *id ? **id : std::string();
    }
    fs::path tmp;
    std::optional<std::string> old_tmp;
};

TEST_F(Snapshot, ListsWhatATurnChangedAndLeavesTheIndexAlone) {
    write_file(repo / ".gitignore", "*.log\n");
    write_file(repo / "edit.txt", "old\n");
    write_file(repo / "gone.txt", "bye\n");
    write_file(repo / "grows.bin", "small\n");
    git(repo, "add -A");
    git(repo, "commit -q -m files");
    // Kept byte for byte: a snapshot takes in untracked files and must not stage them in the
    // user's index.
    const std::string index_before = read_file(repo / ".git/index");

    const std::string before = snap(repo / "src");
    EXPECT_EQ(before, git(repo, "rev-parse HEAD^{tree}"));  // a subfolder snapshots the whole tree
    EXPECT_EQ(snap(repo), before);

    write_file(repo / "edit.txt", "new\n");
    fs::remove(repo / "gone.txt");
    write_file(repo / "added.txt", "hi\n");
    write_file(repo / "debug.log", "ignored\n");
    // The length is given because the text contains a NUL; without it the string would end after
    // "a". The NUL is what makes the file binary in the diff.
    write_file(repo / "nul.dat", std::string("a\0b", 3));
    // 524,288 bytes are 512 KiB, the largest size still shown as text. One byte more, in over.txt,
    // gives a file listed as binary without its text.
    write_file(repo / "exact.txt", std::string(524'288, 'x'));
    write_file(repo / "over.txt", std::string(524'289, 'x'));
    // A new file of 30 MiB is left out of the snapshot altogether. grows.bin, at 20 MiB and one
    // byte, is already tracked and stays listed as modified, only without its new text.
    write_file(repo / "huge.bin", std::string(30 << 20, 'h'));
    write_file(repo / "grows.bin", std::string((20 << 20) + 1, 'g'));
    const std::string after = snap(repo);
    EXPECT_EQ(read_file(repo / ".git/index"), index_before);
    // The blank in the first column means that nothing is staged: the changes exist in the work
    // folder only.
    EXPECT_EQ(git(repo, "status --porcelain --untracked-files=no"), " M edit.txt\n D gone.txt\n M grows.bin");

    auto files = ws::diff(repo, before, after);
    ASSERT_TRUE(files) << files.error();
    // Keyed by path, so the checks do not depend on the order of the list.
    std::map<std::string, ws::TurnFile> by_path;
    for (auto& f : *files) by_path[f.path] = f;
    // Nine files changed, less the ignored debug.log and the oversized huge.bin.
    EXPECT_EQ(by_path.size(), 7u);
    EXPECT_FALSE(by_path.contains("debug.log"));
    EXPECT_FALSE(by_path.contains("huge.bin"));
    EXPECT_EQ(ws::to_json(by_path["added.txt"]).dump(),
              R"({"path":"added.txt","kind":"added","before":null,"after":"hi\n","binary":false})");
    EXPECT_EQ(ws::to_json(by_path["gone.txt"]).dump(),
              R"({"path":"gone.txt","kind":"deleted","before":"bye\n","after":null,"binary":false})");
    EXPECT_EQ(ws::to_json(by_path["edit.txt"]).dump(),
              R"({"path":"edit.txt","kind":"modified","before":"old\n","after":"new\n","binary":false})");
    EXPECT_TRUE(by_path["nul.dat"].binary);
    EXPECT_FALSE(by_path["nul.dat"].after);
    EXPECT_EQ(by_path["exact.txt"].after->size(), 524'288u);
    EXPECT_FALSE(by_path["exact.txt"].binary);
    EXPECT_FALSE(by_path["over.txt"].after);
    EXPECT_TRUE(by_path["over.txt"].binary);
    EXPECT_EQ(by_path["grows.bin"].kind, "modified");
    // Each side is judged by itself: the small old text is still given although the new one is too
    // large.
    EXPECT_EQ(by_path["grows.bin"].before, "small\n");
    EXPECT_FALSE(by_path["grows.bin"].after);
    EXPECT_TRUE(by_path["grows.bin"].binary);
    EXPECT_EQ(*ws::count(repo, before, after), 7u);
    EXPECT_TRUE(ws::diff(repo, before, before)->empty());
    EXPECT_EQ(*ws::count(repo, after, after), 0u);
}

TEST_F(Snapshot, CapsTheListAt300ButCountsAll) {
    const std::string before = snap(repo);
    // One file more than the list may hold, so list and count have to differ.
    for (int i = 0; i < 301; ++i) write_file(repo / "many" / ("f" + std::to_string(i) + ".txt"), "x\n");
    const std::string after = snap(repo);
    EXPECT_EQ(ws::diff(repo, before, after)->size(), 300u);
    EXPECT_EQ(*ws::count(repo, before, after), 301u);
}

TEST_F(Snapshot, RefusesUnknownIdsAndFoldersOutsideRepositories) {
    const std::string id = snap(repo);
    const std::string commit = git(repo, "rev-parse HEAD");
    // In turn: too short, a real object that is a commit and not a tree, not hexadecimal, and well
    // formed but naming no object. Each is tried on either side.
    for (const std::string bad : std::vector<std::string>{std::string("abc"), commit, std::string(40, 'z'), std::string(40, '0')}) {
        EXPECT_EQ(ws::diff(repo, bad, id).error(), "unknown snapshot") << bad;
        EXPECT_EQ(ws::count(repo, id, bad).error(), "unknown snapshot") << bad;
    }
    fs::create_directories(home / "plain");
    // Without a repository a snapshot succeeds with no id, while diff and count, which need stored
    // trees, report an error.
    EXPECT_EQ(*ws::snapshot(home / "plain"), std::nullopt);
    EXPECT_EQ(ws::diff(home / "plain", id, id).error(), "not_a_git_repo");
    EXPECT_EQ(ws::count(home / "plain", id, id).error(), "not_a_git_repo");
}

TEST_F(Snapshot, ASplitIndexStartsFromAnEmptyIndex) {
    git(repo, "update-index --split-index");
    // Makes sure the index really was split; otherwise the test would pass without showing
    // anything.
    ASSERT_FALSE(sh("ls " + shq(repo / ".git") + " | grep sharedindex").output.empty());
    const std::string index_before = read_file(repo / ".git/index");
    // A split index keeps entries in a second file, so a copy of .git/index alone is incomplete.
    // The snapshot must still arrive at the full tree of HEAD.
    EXPECT_EQ(snap(repo), git(repo, "rev-parse HEAD^{tree}"));
    EXPECT_EQ(read_file(repo / ".git/index"), index_before);
}

}  // namespace
