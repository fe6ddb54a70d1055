// Every multi-step write of the program, killed with SIGKILL at each of its
// steps in a child process, then started again: nothing is lost and the next
// start finishes or undoes the write. The writes and their code live in
// multi_step_child; the steps are the ones each write passes (common::step).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ssh_term/sshd_peer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Ran {
    int status = -1;
    std::string out;
};

class Child {
public:
    explicit Child(std::vector<std::string> args) {
        args.insert(args.begin(), QUORVY_MULTI_STEP_CHILD);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        from_ = ::fdopen(out[0], "r");
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (from_) std::fclose(from_);
    }
    // The next line, empty once the child ended.
    std::string line() {
        char buf[512];
        if (!from_ || !std::fgets(buf, sizeof buf, from_)) return {};
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    Ran finish() {
        Ran r;
        char buf[4096];
        for (std::size_t n; from_ && (n = std::fread(buf, 1, sizeof buf, from_)) > 0;) r.out.append(buf, n);
        if (pid_ > 0) ::waitpid(pid_, &r.status, 0);
        pid_ = -1;
        return r;
    }
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    FILE* from_ = nullptr;
};

Ran run(std::vector<std::string> args) { return Child(std::move(args)).finish(); }
bool exited_ok(const Ran& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

fs::path temp_dir(const char* under) {
    std::string tmpl = std::string(under) + "/quorvy-kill-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return {};
    return tmpl;
}

bool same_file_system(const fs::path& a, const fs::path& b) {
    struct stat sa{}, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// A fresh pair of folders for one run, gone afterwards.
struct Folders {
    fs::path dir = temp_dir("/tmp"), other = temp_dir("/dev/shm");
    ~Folders() {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::remove_all(other, ec);
    }
};

// The temporary files of our writes under dir, by their names.
std::string leftovers(const fs::path& dir) {
    static const std::regex ours(R"((\.tmp-\d+-\d+|^\..+\.\d+\.\d+\.tmp|\.keyparams\.tmp|\.rewrite-tmp(-journal|-wal|-shm)?|\.json\.tmp|\.quorvy-tmp|\.installing-\d+|^\.[0-9a-f]{32}\.part)$)");
    std::string out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec))
    {
        if (std::regex_search(it->path().filename().string(), ours)) out += " " + it->path().lexically_relative(dir).string();
    }
    return out;
}

// The writes that pass steps in the code: the part of each step name before its dot.
std::set<std::string> writes_in_source() {
    std::set<std::string> out;
    const std::regex step(R"(kStep\w+\s*=\s*"([a-z-]+)\.)");
    for (const auto& e : fs::recursive_directory_iterator(fs::path(QUORVY_SOURCE_DIR_PATH) / "src")) {
        if (!e.is_regular_file() || (e.path().extension() != ".hpp" && e.path().extension() != ".cpp")) continue;
        std::ifstream in(e.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::sregex_iterator it(text.begin(), text.end(), step), end; it != end; ++it) out.insert((*it)[1]);
    }
    return out;
}

// The sshd of the remote rows, for every child of this run.
class WithSshd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sshd_ = new quorvy::ssh_term::test::Sshd();
        ::setenv("QUORVY_KILL_SSHD_PORT", std::to_string(sshd_->port()).c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete sshd_;
        sshd_ = nullptr;
    }
    static quorvy::ssh_term::test::Sshd* sshd_;
};
quorvy::ssh_term::test::Sshd* WithSshd::sshd_ = nullptr;

// Runs the row killed at each of its steps in turn; answers the writes whose steps it passed.
std::set<std::string> kill_at_each_step(const std::string& name, bool across) {
    std::set<std::string> writes_seen;
    SCOPED_TRACE(name);
    {
        Folders f;
        if (f.dir.empty()) {
            ADD_FAILURE() << "no folder for " << name;
            return writes_seen;
        }
        if (across && (f.other.empty() || same_file_system(f.dir, f.other))) {
            ADD_FAILURE() << "no second file system at /dev/shm for " << name;
            return writes_seen;
        }
    }
    std::vector<std::string> steps;
    {
        Folders f;
        EXPECT_TRUE(exited_ok(run({name, f.dir, f.other, "setup"})));
        const Ran whole = run({name, f.dir, f.other, "list"});
        EXPECT_TRUE(exited_ok(whole)) << "the write itself failed";
        if (!exited_ok(whole)) return writes_seen;
        steps = lines_of(whole.out);
        EXPECT_EQ(run({name, f.dir, f.other, "check"}).out, "") << "after the whole write";
    }
    EXPECT_FALSE(steps.empty()) << "the write passes no step";
    for (const auto& s : steps) writes_seen.insert(s.substr(0, s.find('.')));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("killed at step " + std::to_string(i) + ", " + steps[i]);
        Folders f;
        if (!exited_ok(run({name, f.dir, f.other, "setup"}))) {
            ADD_FAILURE() << "the setup failed";
            continue;
        }
        {
            Child killed({name, f.dir, f.other, "kill:" + std::to_string(i)});
            const std::string stopped = killed.line();
            killed.kill();
            if (stopped != steps[i]) {
                ADD_FAILURE() << "the child did not stop where asked: " << stopped;
                continue;
            }
        }
        const Ran restarted = run({name, f.dir, f.other, "restart"});
        EXPECT_TRUE(exited_ok(restarted)) << "the next start failed";
        EXPECT_EQ(run({name, f.dir, f.other, "check"}).out, "");
        EXPECT_EQ(leftovers(f.dir), "") << "temporary files of ours the next start left";
    }
    return writes_seen;
}

// The rows of the table, "<name> here|across|calls".
std::vector<std::pair<std::string, std::string>> table_rows() {
    const Ran listed = run({"entries"});
    EXPECT_TRUE(exited_ok(listed));
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& line : lines_of(listed.out)) {
        const auto space = line.find(' ');
        const std::string name = line.substr(0, space);
        // One row alone, while working on it (the table's last check then fails).
        if (const char* only = std::getenv("QUORVY_KILL_ONLY"); only && name != only) continue;
        out.emplace_back(name, space == std::string::npos ? "" : line.substr(space + 1));
    }
    return out;
}

TEST_F(WithSshd, AKillAtEveryStepLosesNothingAndTheNextStartFinishesOrUndoesIt) {
    std::set<std::string> writes_seen;
    for (const auto& [name, kind] : table_rows()) {
        if (kind == "calls") continue;
        writes_seen.merge(kill_at_each_step(name, kind == "across"));
    }
    // A write that has steps of its own joins the table, or this fails.
    for (const auto& write : writes_in_source()) EXPECT_TRUE(writes_seen.contains(write)) << write << " has no entry";
}

// The writes of the user's and the program's files killed at each call that
// writes below their folders, on a file system with O_TMPFILE and without.
TEST(WriteCalls, AKillAtEachCallThatWritesLosesNothingAndTheNextUseFinishesOrUndoesIt) {
    int rows = 0;
    for (const auto& [name, kind] : table_rows()) {
        if (kind != "calls") continue;
        ++rows;
        (void)kill_at_each_step(name, false);
    }
    EXPECT_GT(rows, 0);
}

// What a multi-step write makes is on disk before the swap that lets the old
// version go: every file and folder its row names, flushed when it reaches its step.
TEST(MultiStepWrites, WhatASwapPutsInPlaceIsFlushedFirst) {
    const Ran listed = run({"flush-entries"});
    ASSERT_TRUE(exited_ok(listed));
    const auto names = lines_of(listed.out);
    EXPECT_FALSE(names.empty());
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        Folders f;
        ASSERT_TRUE(exited_ok(run({name, f.dir, f.other, "setup"})));
        const Ran flushed = run({name, f.dir, f.other, "flushes"});
        EXPECT_TRUE(exited_ok(flushed));
        EXPECT_EQ(flushed.out, "");
    }
}

// ---- writes found in the code ----------------------------------------------------

// A call that writes, replaces or removes a file by name: a stream opened for
// writing, a truncating or appending open, a rename, a removal, a copy.
const std::regex kWriteCall(
    R"(std::ofstream|\bofstream[ (]|std::fstream|ios::trunc|ios::app|O_TRUNC|fopen\s*\([^)]*"[wa+]|)"
    R"((fs|std::filesystem)::rename\b|::rename\s*\(|renameat2?\s*\(|(fs|std::filesystem)::remove(_all)?\s*\(|)"
    R"(::unlink(at)?\s*\(|::rmdir\s*\(|copy_file\s*\()");

// Files whose writes are neither the atomic writer nor a multi-step write with
// rows in the table above, with the number of such calls in each and why they
// may stay as they are. A new call in any file fails until it goes through the
// atomic writer, becomes steps with a row, or is listed here with its reason.
struct Allowed {
    const char* file;
    int calls;
    const char* reason;
};
constexpr Allowed kAllowed[] = {
    {"src/agent_attachments/commands.cpp", 1, "removes a link the user asked to remove"},
    {"src/agent_attachments/preview.cpp", 1, "removes a preview file of its own before it is written again"},
    {"src/agent_attachments/store.cpp", 8, "an attachment copy to a temporary name, renamed into place once whole; removals of the user's removed attachments and of the temporary copy"},
    {"src/agent_code/cli/app_mcp.cpp", 4, "removes prompt files of agent runs, written for one run only"},
    {"src/agent_code/cli/spawn.cpp", 1, "removes a run's prompt file when the run cannot start"},
    {"src/agent_code/files/beneath.cpp", 1, "removes a file the agent made, at the undo of its creation, beneath the checked folder"},
    {"src/agent_code/worktree/delete.cpp", 5, "the tree removal's unlinks beneath its folder descriptor, marked in the registry first and killed before each call in the table; the undo of a creation removing its exclude file's temporary name and the chat branch's stale lock"},
    {"src/agent_code/worktree/snapshot.cpp", 3, "a throw-away copy of git's index for one snapshot, removed after it"},
    {"src/agent_skills/listing.cpp", 1, "removes an empty skill folder that a first save cut short left"},
    {"src/agent_skills/removal.cpp", 1, "removes a link the user asked to remove"},
    {"src/agent_skills/skills.cpp", 1, "a skill folder renamed in one step at the user's rename"},
    {"src/app_files/certificates.cpp", 2, "a certificate copied to a new name of its own; stale copies removed"},
    {"src/app_files/db_scripts.cpp", 1, "removes a script's record the user deleted"},
    {"src/app_files/download_stream.cpp", 3, "a download to a temporary name renamed to the user's chosen name once whole"},
    {"src/app_files/extension_bundles.cpp", 4, "an extension's installed bundle and data removed at its removal"},
    {"src/app_files/file_io.cpp", 1, "writes a file at the user's chosen destination, whose content is the user's to keep or redo"},
    {"src/app_files/folders.cpp", 1, "removes a file the user asked to remove"},
    {"src/app_files/team_drive_host.cpp", 1, "removes the drive's decrypted preview cache"},
    {"src/app_files/temp_responses.cpp", 1, "removes a spooled response body after it was read"},
    {"src/app_files/updates.cpp", 2, "removes a partial update download"},
    {"src/autostart/desktop_entry.cpp", 1, "removes the login entry at switch off"},
    {"src/db_common/tls_copies.cpp", 2, "removes the private TLS copies made for one connect and their folder; nothing stored"},
    {"src/device_migration/first_handoff.cpp", 2, "removes the hand-off's own marker and a partial copy it made"},
    {"src/external_editors/store.cpp", 1, "the unreadable file kept aside under a new name"},
    {"src/framework/plugins/fs_commands.cpp", 5, "the front end's file commands on paths the user chose, beneath checked folders"},
    {"src/ftp/external.cpp", 6, "the external editor's local copies of remote files in their own temporary folders"},
    {"src/ftp/replace_record.cpp", 1, "removes a remote replacement's record in the application's folder once the replacement is over or repaired; the replacement's steps have rows"},
    {"src/ftp/transfer.cpp", 1, "removes a staged upload copy"},
    {"src/ftp/transfer_commands.cpp", 1, "removes a staged upload copy"},
    {"src/git_sync/init_clone.cpp", 1, "removes a clone that failed"},
    {"src/git_sync/merge.cpp", 3, "a merge's result written into the user's working copy, as git does"},
    {"src/http_request/response_folder.cpp", 1, "removes a spooled response body not kept"},
    {"src/lib/single_instance.cpp", 2, "removes the stale single-instance socket"},
    {"src/mail_catcher/state.cpp", 1, "removes the folder of an older layout"},
    {"src/mcp/server/settings.cpp", 1, "an unreadable settings file kept aside under a new name before the new one is written"},
    {"src/mcp_browser/browser_shot/attach.cpp", 1, "removes a screenshot folder of its own"},
    {"src/mcp_terminal/terminal_audit.cpp", 2, "the audit log's rotation: the previous log dropped, the current one renamed to it"},
    {"src/ssh_known_hosts/store.cpp", 1, "an unreadable known-hosts file kept aside under a new name"},
    {"src/sync/db/backup.cpp", 2, "a backup copy of the database in a dated folder of its own"},
    {"src/sync/db/encryption.cpp", 7, "the encryption rewrite: steps of its own (its rewrite hook), rows encryption-enable and encryption-disable"},
    {"src/sync/db/key_material.cpp", 1, "removes the encryption sidecar when encryption is turned off"},
    {"src/sync/db/purge.cpp", 3, "the sign-out purge of the account's folder"},
    {"src/sync/db/startup.cpp", 3, "start-up removals of leftovers and of an older layout; an empty marker file whose presence is all it says"},
    {"src/team_drive/core/local_ops.cpp", 7, "the drive's file operations in the drive folder: no-replace renames, temporary downloads renamed into place"},
    {"src/team_drive/core/copy_tree.cpp", 3, "copies for the drive's moves to another disk, each file named only once it is whole (a failed one removed); the move's own steps are named where it runs"},
    {"src/team_drive/core/copy_tree.hpp", 1, "the copy's declaration"},
    {"src/team_drive/exec/exec.cpp", 7, "the drive's planned actions on synced files, each a single call; a move to another disk copies whole, then removes the source"},
    {"src/team_drive/exec/exec_local.cpp", 2, "the drive's renames of synced files"},
    {"src/team_drive/exec/exec_remote.cpp", 2, "the drive's conflict copy: a rename and its undo"},
    {"src/team_drive/host/settings.cpp", 1, "an unreadable settings file kept aside before the new one is written (row drive-settings-save)"},
    {"src/team_drive/plan/vfs.cpp", 1, "an in-memory tree's remove, no file"},
    {"src/team_drive/preview/commands.cpp", 2, "removes a preview that could not be made"},
    {"src/team_drive/preview/preview.cpp", 1, "removes a cached preview"},
    {"src/team_drive/preview/thumbnail.cpp", 5, "the thumbnail cache, made again when a file is missing or damaged"},
    {"src/team_drive/run/leave.cpp", 1, "removes the drive's work folder when the team is left"},
    {"src/team_files/commands.cpp", 1, "removes a throw-away copy after it was read"},
    {"src/team_files/commands_stage.cpp", 4, "removes staged upload copies"},
    {"src/team_files/transfer/download.cpp", 2, "a download to a temporary name renamed into place once whole"},
    {"src/vault/rekey_grace.cpp", 1, "removes the pre-re-key snapshot once its grace time is over"},
};

TEST(MultiStepWrites, EveryWriteInTheCodeIsWholeOrAStepOrListedWithAReason) {
    const fs::path src = fs::path(QUORVY_SOURCE_DIR_PATH) / "src";
    // The mechanisms themselves.
    const std::set<std::string> mechanisms = {"src/common/atomic_write.cpp"};
    std::map<std::string, std::vector<std::string>> found;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        if (!e.is_regular_file() || (e.path().extension() != ".hpp" && e.path().extension() != ".cpp")) continue;
        const std::string rel = e.path().lexically_relative(src.parent_path()).generic_string();
        if (rel.starts_with("src/fs_guard/") || mechanisms.contains(rel)) continue;
        std::ifstream in(e.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that names steps is a multi-step write: the first test holds a row for each.
        if (text.find("common::step(") != std::string::npos) continue;
        std::istringstream lines(text);
        int number = 0;
        for (std::string line; std::getline(lines, line);) {
            ++number;
            // The regular expression only on lines that may hold such a call: it is slow.
            static const char* const kWords[] = {"fstream", "ios::", "O_TRUNC", "fopen", "rename", "remove", "unlink", "rmdir", "copy_file"};
            if (std::none_of(std::begin(kWords), std::end(kWords), [&](const char* w) { return line.find(w) != std::string::npos; }))
                continue;
            if (std::regex_search(line, kWriteCall)) found[rel].push_back(std::to_string(number) + ": " + line);
        }
    }
    std::map<std::string, const Allowed*> allowed;
    for (const auto& a : kAllowed) {
        EXPECT_TRUE(allowed.emplace(a.file, &a).second) << a.file << " is listed twice";
        EXPECT_GT(std::string(a.reason).size(), 10u) << a.file;
    }
    for (const auto& [file, calls] : found) {
        const auto it = allowed.find(file);
        std::string shown;
        for (const auto& c : calls) shown += "\n  " + c;
        if (it == allowed.end()) {
            ADD_FAILURE() << file << " writes outside the atomic writer and names no steps:" << shown;
            continue;
        }
        EXPECT_EQ(static_cast<int>(calls.size()), it->second->calls)
            << file << ": the writes changed; each goes through the atomic writer, a step-named sequence with a row, "
                       "or this list with its reason:" << shown;
    }
    for (const auto& a : kAllowed) EXPECT_TRUE(found.contains(a.file)) << a.file << " is listed but writes nothing now";
}

}  // namespace
