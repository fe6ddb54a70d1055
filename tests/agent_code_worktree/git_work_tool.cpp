// Runs the chat worktree git work in a process of its own, for the set-ups a
// test cannot make in its own (threaded) process: one where Landlock answers
// EPERM, as under a container's seccomp filter, and one of an unprivileged
// user, where file permissions bite.
//
// Usage: git_work_tool [--eperm] [--nobody] probe FOLDER
//        git_work_tool [--eperm] [--nobody] chat CODE_ROOT CHAT_ID
//        git_work_tool [--eperm] [--nobody] run PROGRAM ARGS...
// probe prints "ok" or the error of opening FOLDER's repository and reading
// its HEAD; chat makes the chat's worktree under ~/.quorvy/worktrees, commits
// a file there and pushes, one line per step ("<step> ok" or "<step> <error>");
// run executes the program as it is. "landlock: available" or
// "landlock: unavailable" comes first.
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "agent_code/worktree/git.hpp"

namespace wt = quorvy::agent_code::worktree;
namespace wg = quorvy::agent_code::worktree_git;

namespace {

// Every Landlock call answers EPERM; everything else runs as it would.
bool refuse_landlock() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_create_ruleset, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_add_rule, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_landlock_restrict_self, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool become_nobody() {
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

int probe(const std::string& folder) {
    auto found = wt::code_repo(folder, wt::CodeRepo::Access::Read);
    if (!found) return std::cout << found.error() << "\n", 0;
    auto ran = found->run([](git_repository* repo) -> wt::Result<void> {
        git_reference* head = nullptr;
        if (int rc = git_repository_head(&head, repo); rc < 0) return std::unexpected(wt::git_text(rc));
        git_reference_free(head);
        return {};
    });
    std::cout << (ran ? std::string("ok") : ran.error()) << "\n";
    return 0;
}

int chat(const std::string& code_root, const std::string& chat_id) {
    auto root = wt::worktrees_root();
    if (!root) return std::cout << "create " << root.error() << "\n", 0;
    auto made = wt::create(code_root, *root, chat_id, "tool");
    std::cout << "create " << (made ? "ok" : made.error()) << "\n";
    if (!made) return 0;
    std::ofstream(std::filesystem::path(made->path) / "tool.txt") << "from the tool\n";
    auto id = wg::commit(*made, "From the tool");
    std::cout << "commit " << (!id ? id.error() : *id ? "ok" : "nothing") << "\n";
    auto status = wg::status(*made);
    std::cout << "status " << (status ? "ok" : status.error()) << "\n";
    auto pushed = wg::push(*made);
    std::cout << "push " << (pushed ? "ok" : pushed.error()) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool eperm = false, nobody = false;
    while (!args.empty() && args.front().starts_with("--")) {
        (args.front() == "--eperm" ? eperm : nobody) = true;
        args.erase(args.begin());
    }
    if (eperm && !refuse_landlock()) return std::perror("seccomp"), 2;
    if (nobody && !become_nobody()) return std::perror("setuid"), 2;
    std::cout << "landlock: " << (quorvy::fs_guard::confinement_available() ? "available" : "unavailable") << "\n"
              << std::flush;
    if (args.size() == 2 && args[0] == "probe") return probe(args[1]);
    if (args.size() == 3 && args[0] == "chat") return chat(args[1], args[2]);
    if (args.size() >= 2 && args[0] == "run") {
        std::vector<char*> exec_args;
        for (std::size_t i = 1; i < args.size(); ++i) exec_args.push_back(args[i].data());
        exec_args.push_back(nullptr);
        ::execvp(exec_args[0], exec_args.data());
        return std::perror("exec"), 127;
    }
    std::cerr << "usage: git_work_tool [--eperm] [--nobody] probe FOLDER | chat CODE_ROOT CHAT_ID | run PROGRAM...\n";
    return 2;
}
