// Runs the chat worktree git work in a process of its own, for the set-ups a
// test cannot make in its own (threaded) process: one where Landlock answers
// EPERM, as under a container's seccomp filter, and one of an unprivileged
// user, where file permissions bite.
//
// And, in a mount namespace of its own, set-ups a test cannot make on the
// machine: a second bind mount of a folder (--bind FROM:TO), HOME as the
// password database's home of the user (--pw-home binds HOME there), which
// ssh takes for ~; --own-mounts alone gives the run a mount namespace of its
// own, so that what its programs mount ends with it. --keep-out DIR names an
// application folder; --pushes N pushes N times. What the user would be told
// in the window reads "notice: <text>".
//
// Usage: git_work_tool [OPTIONS] probe FOLDER
//        git_work_tool [OPTIONS] chat CODE_ROOT CHAT_ID
//        git_work_tool [OPTIONS] run PROGRAM ARGS...
// OPTIONS: --eperm --nobody --keep-out DIR --bind FROM:TO --pw-home --own-mounts --pushes N
// --no-namespaces (clone and unshare refuse namespaces, as where they are off)
// --no-user-namespaces-left (a user namespace of the tool's own whose limit of
// user namespaces is 0, holding no capability: a new user namespace answers
// ENOSPC, as where user.max_user_namespaces is 0)
// probe prints "ok" or the error of opening FOLDER's repository and reading
// its HEAD; chat makes the chat's worktree under ~/.quorvy/worktrees, commits
// a file there and pushes, one line per step ("<step> ok" or "<step> <error>");
// run executes the program as it is. "landlock: available" or
// "landlock: unavailable" comes first.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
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

// clone and unshare with a namespace flag answer EPERM, as where user
// namespaces are turned off.
bool refuse_namespaces() {
    constexpr unsigned kFlags = CLONE_NEWNS | CLONE_NEWUSER | CLONE_NEWPID;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kFlags, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool become_nobody() {
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

bool write_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A mount namespace of this process's own, in a user namespace of its own
// where it may not mount (the process has no thread yet).
bool private_mounts() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write_file("/proc/self/setgroups", "deny") ||
            !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return false;
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

std::string user_namespace() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/ns/user", ec).string();
}

// The limit is the user namespace's own: it is set only once this process is
// in a new one, never the machine's.
bool no_user_namespaces_left() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const std::string before = user_namespace();
    if (before.empty() || ::unshare(CLONE_NEWUSER) != 0 || user_namespace() == before) return false;
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1") ||
        !write_file("/proc/sys/user/max_user_namespaces", "0"))
        return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2]{};
    return ::syscall(SYS_capset, &header, none) == 0;
}

bool bind_folder(const std::string& from, const std::string& to) {
    return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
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

int chat(const std::string& code_root, const std::string& chat_id, int pushes) {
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
    for (int i = 0; i < pushes; ++i) {
        auto pushed = wg::push(*made);
        std::cout << "push " << (pushed ? "ok" : pushed.error()) << "\n" << std::flush;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool eperm = false, nobody = false, pw_home = false, no_namespaces = false, own_mounts = false, none_left = false;
    int pushes = 1;
    std::vector<std::string> binds;
    std::vector<std::filesystem::path> kept;
    while (!args.empty() && args.front().starts_with("--")) {
        const std::string option = args.front();
        args.erase(args.begin());
        if (option == "--eperm") eperm = true;
        else if (option == "--nobody") nobody = true;
        else if (option == "--pw-home") pw_home = true;
        else if (option == "--no-namespaces") no_namespaces = true;
        else if (option == "--own-mounts") own_mounts = true;
        else if (option == "--no-user-namespaces-left") none_left = true;
        else if (option == "--pushes" && !args.empty()) {
            pushes = std::stoi(args.front());
            args.erase(args.begin());
        } else if ((option == "--bind" || option == "--keep-out") && !args.empty()) {
            if (option == "--bind") binds.push_back(args.front());
            else kept.emplace_back(args.front());
            args.erase(args.begin());
        } else return std::cerr << "unknown option " << option << "\n", 2;
    }
    if (pw_home || own_mounts || !binds.empty()) {
        if (!private_mounts()) return std::perror("mount namespace"), 2;
        for (const std::string& b : binds)
            if (const auto colon = b.find(':'); colon == std::string::npos || !bind_folder(b.substr(0, colon), b.substr(colon + 1)))
                return std::perror(("bind " + b).c_str()), 2;
        if (pw_home) {
            const passwd* pw = ::getpwuid(::geteuid());
            const char* home = std::getenv("HOME");
            if (!pw || !home || !bind_folder(home, pw->pw_dir)) return std::perror("bind HOME"), 2;
            ::setenv("HOME", pw->pw_dir, 1);
        }
    }
    if (none_left && !no_user_namespaces_left()) return std::perror("user namespace"), 2;
    if (!kept.empty()) quorvy::fs_guard::set_app_folders(kept);
    if (eperm && !refuse_landlock()) return std::perror("seccomp"), 2;
    if (no_namespaces && !refuse_namespaces()) return std::perror("seccomp"), 2;
    if (nobody && !become_nobody()) return std::perror("setuid"), 2;
    std::cout << "landlock: " << (quorvy::fs_guard::confinement_available() ? "available" : "unavailable") << "\n"
              << std::flush;
    if (args.size() == 2 && args[0] == "probe") return probe(args[1]);
    quorvy::fs_guard::set_unconfined_notice(
        [](const std::string& text) { std::cout << "notice: " << text << "\n" << std::flush; });
    if (args.size() == 3 && args[0] == "chat") return chat(args[1], args[2], pushes);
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
