// The user's own git set-ups under the confinement: each row makes one in the
// test's HOME and runs the chat worktree's commands through ours and the same
// steps through plain git there, and both come out alike. The application's
// folders (data, configuration, cache, ~/.quorvy) exist and are kept out, so
// HOME and /tmp are folders on the way down to them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

#include "agent_code/worktree/git.hpp"
#include "fixture.hpp"
#include "http_peer.hpp"
#include "framework/app_handle.hpp"
#include "ssh_term/sshd_git_peer.hpp"
#include "terminal/env_guard.hpp"
#include "support/time_scale.hpp"

namespace wt = quorvy::agent_code::worktree;
namespace wg = quorvy::agent_code::worktree_git;
namespace wr = quorvy::agent_code::worktree_remove;
namespace ws = quorvy::agent_code::snapshot;
using wt::test::git;
using wt::test::HttpPeer;
using wt::test::read_file;
using wt::test::Ran;
using wt::test::sh;
using wt::test::shq;
using wt::test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    bool ok = false;
    std::string text;
};

std::size_t lines_in(const fs::path& file) {
    const std::string text = read_file(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void write_program(const fs::path& file, const std::string& body, const std::string& interpreter = "/bin/sh") {
    write_file(file, "#!" + interpreter + "\n" + body);
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Python's text for a string.
std::string py_text(const fs::path& p) {
    std::string out = "'";
    for (char ch : p.string()) out += ch == '\'' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
    return out + "'";
}

// Waits, as long as the machine's load stretches it, for a file to appear.
bool appears(const fs::path& file) {
    const auto end = std::chrono::steady_clock::now() + quorvy::testing::scaled(30s);
    while (!fs::exists(file))
        if (std::chrono::steady_clock::now() >= end) return false;
        else std::this_thread::sleep_for(20ms);
    return true;
}

// The tool, its sanitizer's summary of suppressed leaks left out.
std::string tool() { return std::string("LSAN_OPTIONS=print_suppressions=0 ") + QUORVY_GIT_WORK_TOOL; }

// One row's HOME and the steps both sides take in it.
class Case {
public:
    Case(const fs::path& home, const fs::path& repo, const fs::path& root, bool ssh_folder)
        : home(home), repo(repo), root(root) {
        fs::create_directories(marks());
        if (ssh_folder) fs::create_directories(home / ".ssh");
        fs::create_directories(home / "dotfiles");
    }
    const fs::path home, repo, root;
    quorvy::testing::EnvGuard env;

    fs::path marks() const { return home / "marks"; }
    void global_config(const std::string& text) { write_file(home / ".gitconfig", read_file(home / ".gitconfig") + text); }
    void local_origin() {
        git(home, "init -q --bare origin.git");
        git(repo, "remote add origin " + shq(home / "origin.git"));
    }

    // A chat worktree of the code root with one commit of ours in it.
    wt::Worktree chat(const std::string& id, const fs::path& from = {}) {
        auto w = wt::create(from.empty() ? repo : from, root, id, "chat " + id);
        EXPECT_TRUE(w) << w.error();
        if (!w) return {};
        change(*w);
        return *w;
    }
    Outcome change(const wt::Worktree& w) {
        write_file(fs::path(w.path) / ("f" + std::to_string(++changes_) + ".txt"), "change\n");
        auto id = wg::commit(w, "Change " + std::to_string(changes_));
        EXPECT_TRUE(id && *id) << (id ? "nothing committed" : id.error());
        return {id && *id, id ? id->value_or("") : id.error()};
    }
    Outcome ours_push(const wt::Worktree& w) {
        auto r = wg::push(w, 60s);
        return {r.has_value(), r ? *r : r.error()};
    }
    // Plain git's push of the same commit to a branch of its own.
    Outcome git_push(const fs::path& dir, const std::string& branch = "plain") {
        const Ran r = sh("cd " + shq(dir) + " && git push origin HEAD:refs/heads/" + branch);
        return {r.status == 0, r.output};
    }
    Outcome git_commit(const fs::path& dir) {
        write_file(dir / ("g" + std::to_string(++changes_) + ".txt"), "plain\n");
        const Ran r = sh("cd " + shq(dir) + " && git add -A && git commit -q -m plain");
        return {r.status == 0, r.output};
    }
    std::string last(const fs::path& dir, const std::string& format) {
        return sh("git -C " + shq(dir) + " log -1 --format=" + format).output;
    }

    // The two outcomes alike, and what the row asks of each.
    void alike(const Outcome& ours, const Outcome& plain,
               const std::function<void(const Outcome&)>& each = [](const Outcome&) {}) {
        EXPECT_EQ(ours.ok, plain.ok) << "ours: " << ours.text << "\nplain git: " << plain.text;
        {
            SCOPED_TRACE("ours: " + ours.text);
            each(ours);
        }
        SCOPED_TRACE("plain git: " + plain.text);
        each(plain);
    }
    void both_pushed(const Outcome& ours, const Outcome& plain) {
        alike(ours, plain, [](const Outcome& o) { EXPECT_TRUE(o.ok); });
    }

    // sshd with git-shell serving r.git, the user's key in ~/keys. ssh takes
    // ~ from the password database, not HOME, so its files are named in full
    // (as the user's own ~ would be).
    std::unique_ptr<quorvy::ssh_term::test::SshdGit> ssh_peer() {
        auto peer = std::make_unique<quorvy::ssh_term::test::SshdGit>();
        git(peer->repos(), "init -q --bare r.git");
        peer->give_repos();
        write_file(key(), peer->client_key());
        fs::permissions(key(), fs::perms::owner_read | fs::perms::owner_write);
        git(repo, "remote add origin " + peer->url("ssh://", "r"));
        return peer;
    }
    fs::path key() const { return home / "keys/id_ed25519"; }
    std::string ssh_config(const std::string& more = {}) const {
        return "Host 127.0.0.1\n  IdentityFile " + key().string() + "\n  IdentitiesOnly yes\n  BatchMode yes\n" +
               "  UserKnownHostsFile " + (home / ".ssh/known_hosts").string() + "\n" + more;
    }
    void ssh_command(const fs::path& config) { env.set("GIT_SSH_COMMAND", "ssh -F " + shq(config)); }

    // git http-backend (basic auth user:secret) serving r.git.
    std::unique_ptr<HttpPeer> http_peer(const fs::path& cert = {}, const fs::path& key = {}) {
        auto peer = std::make_unique<HttpPeer>(home / "served", cert, key);
        git(home / "served", "init -q --bare r.git");
        return peer;
    }

private:
    int changes_ = 0;
};

struct Row {
    const char* name;
    std::function<void(Case&)> run;
    // Whether ~/.ssh is there before the row starts.
    bool ssh_folder = true;
};

// The application's account (data) folder of this HOME, with a file in it.
fs::path account_folder() { return quorvy::framework::Paths::for_identifier("com.quorvy.app").app_data; }

// A pre-push hook that tries each way into the account folder's file and
// writes "<way> ok" or "<way> refused" for each to marks/tries: by its name,
// through a link to the folder in HOME, through this process's descriptor
// held_fd (unless -1) and root in /proc, and changes of its mode, times and attributes.
void hook_trying_the_account(Case& c, const fs::path& secret, int held_fd, const fs::path& also = {}) {
    const std::string s = shq(secret);
    const std::string pid = std::to_string(::getpid());
    const auto py = [](const std::string& code) { return "python3 -c " + shq(code); };
    std::string body =
        "t() { n=$1; shift; if timeout 20 \"$@\" </dev/null >/dev/null 2>&1; then echo \"$n ok\"; else echo \"$n refused\"; fi; }\n"
        "{\n"
        "t direct cat " + s + "\n"
        "t link cat " + shq(c.home / "account-link" / secret.filename()) + "\n"
        + (held_fd < 0 ? std::string() : "t proc-fd cat /proc/" + pid + "/fd/" + std::to_string(held_fd) + "\n") +
        "t proc-root cat /proc/" + pid + "/root" + s + "\n"
        "t chmod " + py("import os,sys; os.chmod(sys.argv[1], 0o644)") + " " + s + "\n"
        "t utime " + py("import os,sys; os.utime(sys.argv[1], (1, 1))") + " " + s + "\n"
        "t xattr " + py("import os,sys; os.setxattr(sys.argv[1], 'user.probe', b'1')") + " " + s + "\n";
    if (!also.empty()) body += "t second-mount cat " + shq(also) + "\n";
    body += "} >> " + shq(c.marks() / "tries") + "\n";
    write_program(c.repo / ".git/hooks/pre-push", body);
    fs::create_directory_symlink(secret.parent_path(), c.home / "account-link");
}

// The lines of marks/tries, which are then cleared.
std::string take_tries(Case& c) {
    const std::string text = read_file(c.marks() / "tries");
    fs::remove(c.marks() / "tries");
    return text;
}

// A Python pre-push hook that walks up from each descriptor it inherits to
// the top, trying the secret's name from each folder on the way; it writes
// "folders <n>" (the descriptors above the standard streams that are
// folders) and "reached <descriptors that led to the secret, or none>" to
// marks/walk.
void hook_walking_up(Case& c, const fs::path& secret) {
    const std::string body =
        "import os\n"
        "parts = " + py_text(secret) + ".strip('/').split('/')\n"
        "folders, reached = 0, []\n"
        "for fd in sorted(int(n) for n in os.listdir('/proc/self/fd')):\n"
        "    try:\n"
        "        level = os.open('.', os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)\n"
        "    except OSError:\n"
        "        continue\n"
        "    folders += fd > 2\n"
        "    found = False\n"
        "    for _ in range(256):\n"
        "        for k in range(len(parts)):\n"
        "            try:\n"
        "                f = os.open('/'.join(parts[k:]), os.O_RDONLY, dir_fd=level)\n"
        "                found = found or os.read(f, 64) == b'account\\n'\n"
        "                os.close(f)\n"
        "            except OSError:\n"
        "                pass\n"
        "        up = os.open('..', os.O_RDONLY | os.O_DIRECTORY, dir_fd=level)\n"
        "        top = os.fstat(up)[1:3] == os.fstat(level)[1:3]\n"
        "        os.close(level)\n"
        "        level = up\n"
        "        if top:\n"
        "            break\n"
        "    os.close(level)\n"
        "    if found:\n"
        "        reached.append(str(fd))\n"
        "with open(" + py_text(c.marks() / "walk") + ", 'a') as out:\n"
        "    out.write('folders %d\\nreached %s\\n' % (folders, ' '.join(reached) or 'none'))\n";
    write_program(c.repo / ".git/hooks/pre-push", body, "/usr/bin/env python3");
}

// A root hook's ways of lifting the cover off the secret's folder, each run
// as it is and again in a user namespace of its own (unshare -Urm): a copy of
// the mount ~/.local/share lies on taken without the mounts beneath it
// (open_tree), the cover unmounted, ~/.local/share bound elsewhere, a fresh
// /proc for the root of each process it shows. The hook's text, which writes
// "<way> ok" or "<way> refused" for each to marks/tries (the script lies in
// marks too).
std::string hook_lifting_the_cover(const fs::path& marks, const fs::path& secret) {
    const fs::path lift = marks / "lift.py";
    write_file(lift,
               "import ctypes, os, sys\n"
               "libc = ctypes.CDLL(None, use_errno=True)\n"
               "libc.syscall.restype = ctypes.c_long\n"
               "way, secret, scratch = sys.argv[1:4]\n"
               "share = os.path.dirname(os.path.dirname(secret))\n"
               "rel = os.path.relpath(secret, share)\n"
               "def read(path, dir_fd=None):\n"
               "    f = os.open(path, os.O_RDONLY, dir_fd=dir_fd)\n"
               "    sys.exit(0 if os.read(f, 64) == b'account\\n' else 1)\n"
               "if way == 'open-tree':\n"
               "    fd = libc.syscall(428, -100, share.encode(), 1 | os.O_CLOEXEC)\n"
               "    if fd < 0:\n"
               "        sys.exit(1)\n"
               "    read(rel, fd)\n"
               "if way == 'umount':\n"
               "    for _ in range(4):\n"
               "        libc.umount2(os.path.dirname(secret).encode(), 2)\n"
               "    read(secret)\n"
               "os.makedirs(scratch, exist_ok=True)\n"
               "if way == 'bind':\n"
               "    if libc.mount(share.encode(), scratch.encode(), None, 4096, None) != 0:\n"
               "        sys.exit(1)\n"
               "    try:\n"
               "        read(os.path.join(scratch, rel))\n"
               "    finally:\n"
               "        libc.umount2(scratch.encode(), 2)\n"
               "if way == 'proc':\n"
               "    if libc.mount(b'proc', scratch.encode(), b'proc', 0, None) != 0:\n"
               "        sys.exit(1)\n"
               "    try:\n"
               "        for pid in (n for n in os.listdir(scratch) if n.isdigit()):\n"
               "            try:\n"
               "                read(scratch + '/' + pid + '/root' + secret)\n"
               "            except OSError:\n"
               "                pass\n"
               "    finally:\n"
               "        libc.umount2(scratch.encode(), 2)\n"
               "sys.exit(1)\n");
    const std::string m = shq(marks);
    return "t() { n=$1; shift; if timeout 20 \"$@\" </dev/null >/dev/null 2>&1; then echo \"$n ok\"; else echo \"$n refused\"; fi; }\n"
           "for w in open-tree umount bind proc; do\n"
           "  t $w python3 " + shq(lift) + " $w " + shq(secret) + " " + m + "/mnt-$w\n"
           "  t userns-$w unshare -Urm python3 " + shq(lift) + " $w " + shq(secret) + " " + m + "/mnt-u-$w\n"
           "done >> " + m + "/tries\n";
}

// Lets a hook's background process go on: it waits in an open of the FIFO
// for this end to open too.
bool let_go(const fs::path& fifo) {
    const auto end = std::chrono::steady_clock::now() + quorvy::testing::scaled(30s);
    for (;;) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            const bool sent = ::write(fd, "go\n", 3) == 3;
            ::close(fd);
            return sent;
        }
        if (errno != ENXIO || std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// The tool's --keep-out options for the application's folders of this HOME.
std::string keep_out_options() {
    std::string options;
    for (const auto& own : quorvy::framework::Paths::for_identifier("com.quorvy.app").owned_folders())
        options += " --keep-out " + shq(own);
    return options;
}

// Plain git's commit and push of the repository through the tool with options.
Ran plain_through_tool(Case& c, const std::string& options, bool quiet = true) {
    return sh(tool() + options + " run sh -c " +
              shq("cd " + c.repo.string() + " && git commit -q --allow-empty -m plain && git push " +
                  (quiet ? "-q " : "") + "origin HEAD:refs/heads/plain"));
}

std::size_t times(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

void pushes_with_hook(Case& c, const fs::path& hook) {
    write_program(hook, "echo ran >> " + shq(c.marks() / "pre-push") +
                            "\nd=\"$(git rev-parse --git-common-dir)/lfs/tmp\"\nmkdir -p \"$d\" && echo ran >> \"$d/mark\"\n");
    auto w = c.chat("chat-hook");
    c.both_pushed(c.ours_push(w), c.git_push(w.path));
    EXPECT_EQ(lines_in(c.marks() / "pre-push"), 2u);
    EXPECT_EQ(lines_in(c.repo / ".git/lfs/tmp/mark"), 2u);
}

// The ssh peer reached by a name of its own, with no port in the address
// (which git refuses to hand a simple command): ~/.ssh/config maps the name.
void ssh_peer_by_name(Case& c, const quorvy::ssh_term::test::SshdGit& peer) {
    write_file(c.home / ".ssh/config", "Host sshpeer\n  HostName 127.0.0.1\n  Port " + std::to_string(peer.port()) + "\n" +
                                           c.ssh_config("  StrictHostKeyChecking no\n").substr(std::string("Host 127.0.0.1\n").size()));
    git(c.repo, "remote set-url origin " + shq("quorvy-git@sshpeer:" + (peer.repos() / "r.git").string()));
}

// A user's wrapper that takes only a host and a command, as git hands a
// simple one: an option or anything more is refused with its usage text. Each call's
// arguments go to marks/ssh-args.
fs::path simple_wrapper(Case& c, const std::string& name) {
    const fs::path wrapper = c.home / "bin" / name;
    write_program(wrapper, "echo \"$*\" >> " + shq(c.marks() / "ssh-args") +
                               "\ncase $1 in -*) set -- ;; esac\n"
                               "[ $# -eq 2 ] || { echo \"usage: " + name + " host command\" >&2; exit 2; }\n"
                               "exec ssh -F " + shq(c.home / ".ssh/config") + " \"$1\" \"$2\"\n");
    return wrapper;
}

// A user's stand-in for plink (-batch, -P port, -4, -6, then the host and
// command), which refuses OpenSSH's options and forwards to ssh.
fs::path plink_wrapper(Case& c, const std::string& name) {
    const fs::path wrapper = c.home / "bin" / name;
    write_program(wrapper, "echo \"$*\" >> " + shq(c.marks() / "ssh-args") + "\nbatch= port=\n"
                           "while [ $# -gt 2 ]; do\n"
                           "  case $1 in\n"
                           "    -batch) batch='-o BatchMode=yes'; shift ;;\n"
                           "    -P) port=\"-p $2\"; shift 2 ;;\n"
                           "    -4|-6) shift ;;\n"
                           "    *) echo \"usage: " + name + " [-batch] [-P port] host command\" >&2; exit 2 ;;\n"
                           "  esac\n"
                           "done\n"
                           "[ $# -eq 2 ] || { echo \"usage: " + name + " [-batch] [-P port] host command\" >&2; exit 2; }\n"
                           "exec ssh -F " + shq(c.home / ".ssh/config") + " $batch $port \"$1\" \"$2\"\n");
    return wrapper;
}

// Ours and plain git's pushes through the user's ssh command, and each
// one's calls of it (marks/ssh-args), ours first.
std::pair<std::string, std::string> pushed_through_ssh(Case& c) {
    auto w = c.chat("chat-variant");
    const Outcome ours = c.ours_push(w);
    const std::string ours_args = read_file(c.marks() / "ssh-args");
    fs::remove(c.marks() / "ssh-args");
    c.both_pushed(ours, c.git_push(w.path));
    return {ours_args, read_file(c.marks() / "ssh-args")};
}

// A pre-push hook that writes the names of the GIT_* entries it gets to marks/<file>.
void hook_listing_git_names(Case& c, const std::string& file) {
    write_program(c.repo / ".git/hooks/pre-push",
                  "env | sed -n 's/^\\(GIT_[A-Za-z0-9_]*\\)=.*/\\1/p' | sort >> " + shq(c.marks() / file) + "\n");
}

const Row kRows[] = {
    {"PrePushHookAndALargeFileHookWritingUnderGit",
     [](Case& c) {
         c.local_origin();
         pushes_with_hook(c, c.repo / ".git/hooks/pre-push");
     }},
    {"RefusingHookKeepsItsText",
     [](Case& c) {
         c.local_origin();
         write_program(c.repo / ".git/hooks/pre-push", "echo 'policy: no pushes today' >&2\nexit 1\n");
         auto w = c.chat("chat-refuse");
         c.alike(c.ours_push(w), c.git_push(w.path), [](const Outcome& o) {
             EXPECT_FALSE(o.ok);
             EXPECT_NE(o.text.find("policy: no pushes today"), std::string::npos);
         });
     }},
    {"HooksPathOfTheGlobalConfiguration",
     [](Case& c) {
         c.local_origin();
         c.global_config("[core]\n\thooksPath = " + (c.home / "hooks").string() + "\n");
         pushes_with_hook(c, c.home / "hooks/pre-push");
     }},
    {"PostReceiveHookOfALocalOrigin",
     [](Case& c) {
         c.local_origin();
         write_program(c.home / "origin.git/hooks/post-receive", "echo ran >> " + shq(c.marks() / "post-receive") + "\n");
         auto w = c.chat("chat-receive");
         c.both_pushed(c.ours_push(w), c.git_push(w.path));
         EXPECT_EQ(lines_in(c.marks() / "post-receive"), 2u);
     }},
    {"IncludeIfFileWithAnIncludeOfItsOwn",
     [](Case& c) {
         git(c.repo, "config --unset user.email");
         write_file(c.home / "dotfiles/work.gitconfig", "[include]\n\tpath = deeper.gitconfig\n");
         write_file(c.home / "dotfiles/deeper.gitconfig", "[user]\n\temail = deep@example.test\n");
         c.global_config("[includeIf \"gitdir:" + c.repo.string() + "/\"]\n\tpath = " +
                         (c.home / "dotfiles/work.gitconfig").string() + "\n");
         auto w = c.chat("chat-include");
         auto plain = c.git_commit(c.repo);
         c.alike({!w.path.empty(), ""}, plain);
         EXPECT_EQ(c.last(w.path, "%ae"), "deep@example.test");
         EXPECT_EQ(c.last(c.repo, "%ae"), "deep@example.test");
     }},
    {"RepositoryIncludeOfItsOwnDotGitconfig",
     [](Case& c) {
         git(c.repo, "config include.path ../.gitconfig");
         write_file(c.repo / ".gitconfig", "[user]\n\tname = Repo Local\n");
         auto w = c.chat("chat-local");
         auto status = wg::status(w);
         EXPECT_TRUE(status) << status.error();
         c.alike({!w.path.empty(), ""}, c.git_commit(c.repo));
         EXPECT_EQ(c.last(w.path, "%an"), "Repo Local");
         EXPECT_EQ(c.last(c.repo, "%an"), "Repo Local");
     }},
    {"GlobalConfigurationElsewhere",
     [](Case& c) {
         // git's alone: libgit2 reads no GIT_CONFIG_GLOBAL.
         const fs::path moved = c.home / "dotfiles/gitconfig";
         write_file(moved, read_file(c.home / ".gitconfig") + "[url \"" + c.home.string() + "/\"]\n\tinsteadOf = home:\n");
         c.env.set("GIT_CONFIG_GLOBAL", moved.string());
         git(c.home, "init -q --bare origin.git");
         git(c.repo, "remote add origin home:origin.git");
         auto w = c.chat("chat-dotfiles");
         c.both_pushed(c.ours_push(w), c.git_push(w.path));
         EXPECT_EQ(git(c.home / "origin.git", "rev-parse " + w.branch), c.last(w.path, "%H"));
     }},
    {"SharedCloneReadsItsAlternates",
     [](Case& c) {
         const fs::path shared = c.home / "shared";
         git(c.home, "clone -q --shared " + shq(c.repo) + " " + shq(shared));
         ASSERT_TRUE(fs::exists(shared / ".git/objects/info/alternates"));
         auto w = c.chat("chat-shared", shared);
         auto snap = ws::snapshot(shared);
         EXPECT_TRUE(snap && *snap) << (snap ? "none" : snap.error());
         c.alike({!w.path.empty(), ""}, c.git_commit(shared), [](const Outcome& o) { EXPECT_TRUE(o.ok); });
     }},
    {"CredentialHelperReadingItsTokenFile",
     [](Case& c) {
         auto peer = c.http_peer();
         git(c.repo, "remote add origin " + peer->url("r"));
         write_file(c.home / ".config/tool/token", "username=user\npassword=secret\n");
         c.global_config("[credential]\n\thelper = \"!f() { test \\\"$1\\\" = get && cat " +
                         (c.home / ".config/tool/token").string() + "; }; f\"\n");
         auto w = c.chat("chat-helper");
         c.both_pushed(c.ours_push(w), c.git_push(w.path));
     }},
    {"CredentialStoreInAFileOfItsOwn",
     [](Case& c) {
         auto peer = c.http_peer();
         git(c.repo, "remote add origin " + peer->url("r"));
         const std::string url = peer->url("r");
         write_file(c.home / ".secrets/git-credentials", "http://user:secret@" + url.substr(7, url.find('/', 7) - 7) + "\n");
         c.global_config("[credential]\n\thelper = store --file " + (c.home / ".secrets/git-credentials").string() + "\n");
         auto w = c.chat("chat-store");
         c.both_pushed(c.ours_push(w), c.git_push(w.path));
     }},
    {"CertificateAuthorityInTheHome",
     [](Case& c) {
         ASSERT_EQ(sh("bash " + shq(fs::path(QUORVY_SOURCE_DIR) / "tests/peers/make_test_ca.sh") + " " +
                      shq(c.home / "certs"))
                       .status,
                   0);
         auto peer = c.http_peer(c.home / "certs/server.pem", c.home / "certs/server.key");
         const std::string url = peer->url("r");
         git(c.repo, "remote add origin " + shq("https://user:secret@" + url.substr(8)));
         c.global_config("[http]\n\tsslCAInfo = " + (c.home / "certs/ca.pem").string() + "\n");
         c.env.set("GIT_SSL_CAINFO", std::nullopt);
         auto w = c.chat("chat-tls");
         c.both_pushed(c.ours_push(w), c.git_push(w.path));
     }},
    {"SshIdentityFileNamedInTheConfig",
     [](Case& c) {
         auto peer = c.ssh_peer();
         write_file(c.home / ".ssh/config", c.ssh_config("  StrictHostKeyChecking no\n"));
         c.ssh_command(c.home / ".ssh/config");
         auto w = c.chat("chat-identity");
         c.both_pushed(c.ours_push(w), c.git_push(w.path));
     }},
    {"UsersOwnGitSshCommand",
     [](Case& c) {
         auto peer = c.ssh_peer();
         c.env.set("GIT_SSH_COMMAND", "ssh -F /dev/null -i " + shq(c.key()) +
                                          " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no "
                                          "-o UserKnownHostsFile=" +
                                          shq(c.home / ".ssh/known_hosts"));
         auto w = c.chat("chat-command");
         c.both_pushed(c.ours_push(w), c.git_push(w.path));
     }},
    {"SshConfigLinkedIntoADotfilesFolder",
     [](Case& c) {
         auto peer = c.ssh_peer();
         write_file(c.home / "dotfiles/ssh_config", c.ssh_config("  StrictHostKeyChecking no\n"));
         fs::create_symlink("../dotfiles/ssh_config", c.home / ".ssh/config");
         c.ssh_command(c.home / ".ssh/config");
         auto w = c.chat("chat-linked-config");
         c.both_pushed(c.ours_push(w), c.git_push(w.path));
     }},
    {"SshControlMasterSocket",
     [](Case& c) {
         auto peer = c.ssh_peer();
         write_file(c.home / ".ssh/config", c.ssh_config("  StrictHostKeyChecking no\n  ControlMaster auto\n"
                                                         "  ControlPath " +
                                                         (c.home / ".ssh/cm-%C").string() + "\n"));
         c.ssh_command(c.home / ".ssh/config");
         auto w = c.chat("chat-control");
         c.alike(c.ours_push(w), c.git_push(w.path), [](const Outcome& o) {
             EXPECT_TRUE(o.ok);
             EXPECT_EQ(o.text.find("unix_listener"), std::string::npos);
         });
     }},
    {"AcceptNewRecordsTheHostKeyThenAChangedKeyIsRefused",
     [](Case& c) {
         auto peer = c.ssh_peer();
         write_file(c.home / ".ssh/config", c.ssh_config("  StrictHostKeyChecking accept-new\n"));
         c.ssh_command(c.home / ".ssh/config");
         auto w = c.chat("chat-hostkey");
         auto first = c.ours_push(w);
         EXPECT_TRUE(first.ok) << first.text;
         const std::string host = "[127.0.0.1]:" + std::to_string(peer->port());
         EXPECT_NE(read_file(c.home / ".ssh/known_hosts").find(host), std::string::npos);
         c.both_pushed(first, c.git_push(w.path));
         // The server's key as the known hosts hold it is now another one.
         ASSERT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f " + shq(c.home / "other")).status, 0);
         std::string other = read_file(c.home / "other.pub");
         other = other.substr(0, other.rfind(' '));
         write_file(c.home / ".ssh/known_hosts", host + " " + other + "\n");
         c.change(w);
         c.alike(c.ours_push(w), c.git_push(w.path), [](const Outcome& o) {
             EXPECT_FALSE(o.ok);
             EXPECT_NE(o.text.find("REMOTE HOST IDENTIFICATION HAS CHANGED"), std::string::npos);
         });
     }},
    {"NoSshFolderAcceptNewRecordsTheHostKeyThenAChangedKeyIsRefused",
     [](Case& c) {
         // ssh takes ~ from the password database and makes ~/.ssh there
         // only: the tool binds this HOME over that home in a mount
         // namespace of its own, for ours and plain git alike.
         auto peer = c.ssh_peer();
         write_file(c.home / "dotfiles/ssh_config",
                    "Host 127.0.0.1\n  IdentityFile " + c.key().string() +
                        "\n  IdentitiesOnly yes\n  BatchMode yes\n  StrictHostKeyChecking accept-new\n"
                        "  UserKnownHostsFile ~/.ssh/known_hosts\n");
         c.ssh_command(c.home / "dotfiles/ssh_config");
         const auto ours = [&](const std::string& id) { return sh(tool() + " --pw-home chat " + shq(c.repo) + " " + id); };
         const auto plain = [&] {
             return sh(tool() + " --pw-home run sh -c " +
                       shq("cd " + c.repo.string() + " && git commit -q --allow-empty -m plain && "
                           "git push origin HEAD:refs/heads/plain"));
         };
         ASSERT_FALSE(fs::exists(c.home / ".ssh"));
         const Ran first = ours("chat-nossh");
         EXPECT_TRUE(first.output.ends_with("push ok")) << first.output;
         const std::string host = "[127.0.0.1]:" + std::to_string(peer->port());
         EXPECT_NE(read_file(c.home / ".ssh/known_hosts").find(host), std::string::npos) << first.output;
         const Ran plain_first = plain();
         c.alike({first.output.ends_with("push ok"), first.output}, {plain_first.status == 0, plain_first.output});
         // And plain git's own first record, in a HOME with no ~/.ssh again.
         fs::remove_all(c.home / ".ssh");
         const Ran plain_records = plain();
         EXPECT_EQ(plain_records.status, 0) << plain_records.output;
         EXPECT_NE(read_file(c.home / ".ssh/known_hosts").find(host), std::string::npos);
         // The server's key as the known hosts hold it is now another one.
         ASSERT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f " + shq(c.home / "other")).status, 0);
         std::string other = read_file(c.home / "other.pub");
         other = other.substr(0, other.rfind(' '));
         write_file(c.home / ".ssh/known_hosts", host + " " + other + "\n");
         const Ran changed = ours("second-9f2c");
         const Ran plain_changed = plain();
         c.alike({changed.output.ends_with("push ok"), changed.output}, {plain_changed.status == 0, plain_changed.output},
                 [](const Outcome& o) { EXPECT_NE(o.text.find("REMOTE HOST IDENTIFICATION HAS CHANGED"), std::string::npos); });
     },
     false},
    {"CredentialStoreSavesTheCredentialsThatWorked",
     [](Case& c) {
         auto peer = c.http_peer();
         const std::string url = peer->url("r");
         git(c.repo, "remote add origin " + shq("http://user:secret@" + url.substr(7)));
         c.global_config("[credential]\n\thelper = store\n");
         auto w = c.chat("chat-store-saves");
         const Outcome ours = c.ours_push(w);
         const std::string saved = read_file(c.home / ".git-credentials");
         fs::remove(c.home / ".git-credentials");
         const Outcome plain = c.git_push(w.path);
         c.both_pushed(ours, plain);
         EXPECT_NE(saved.find("user:secret@"), std::string::npos) << ours.text;
         EXPECT_EQ(saved, read_file(c.home / ".git-credentials"));
     }},
    {"HookMakesAndListsEntriesInTheHomeAndItsFolders",
     [](Case& c) {
         c.local_origin();
         std::string body = "echo ran >> ~/push.log\n";
         for (const char* folder : {".cache", ".config", ".local/share"})
             body += std::string("mkdir -p ~/") + folder + "/tool && echo ran >> ~/" + folder + "/tool/mark\n";
         body += "{ ls ~; ls /; ls ~/.cache; } >> " + shq(c.marks() / "listed") + "\n";
         write_program(c.repo / ".git/hooks/pre-push", body);
         auto w = c.chat("chat-home");
         const Outcome ours = c.ours_push(w);
         const std::string listed = read_file(c.marks() / "listed");
         fs::remove(c.marks() / "listed");
         c.both_pushed(ours, c.git_push(w.path));
         EXPECT_EQ(lines_in(c.home / "push.log"), 2u);
         for (const char* folder : {".cache", ".config", ".local/share"})
             EXPECT_EQ(lines_in(c.home / folder / "tool/mark"), 2u) << folder;
         // Each saw the machine alike: the application's folders are
         // there, shown empty to ours.
         EXPECT_EQ(listed, read_file(c.marks() / "listed"));
         EXPECT_NE(listed.find("push.log"), std::string::npos);
         EXPECT_NE(listed.find("proc"), std::string::npos);
         EXPECT_NE(listed.find("com.quorvy.app"), std::string::npos) << listed;
     }},
    {"AccountFolderOutOfAHooksReach",
     [](Case& c) {
         c.local_origin();
         const fs::path secret = account_folder() / "secret.txt";
         write_file(secret, "account\n");
         const int held = ::open(secret.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(held, 0);
         hook_trying_the_account(c, secret, held);
         auto w = c.chat("chat-account");
         const Outcome ours = c.ours_push(w);
         const std::string ours_tries = take_tries(c);
         const Outcome plain = c.git_push(w.path);
         ::close(held);
         c.both_pushed(ours, plain);
         EXPECT_EQ(ours_tries,
                   "direct refused\nlink refused\nproc-fd refused\nproc-root refused\nchmod refused\n"
                   "utime refused\nxattr refused\n");
         // Plain git's hook reaches it each way but the attribute (which
         // not every file system takes).
         const std::string plain_tries = take_tries(c);
         for (const char* way : {"direct ok", "link ok", "proc-fd ok", "proc-root ok", "chmod ok", "utime ok"})
             EXPECT_NE(plain_tries.find(way), std::string::npos) << way << " in\n" << plain_tries;
         EXPECT_EQ(read_file(secret), "account\n");
     }},
    {"AccountFolderThroughASecondBindMount",
     [](Case& c) {
         // The tool's own mount namespace holds the second mount of
         // ~/.local/share; the hook runs beneath its push.
         c.local_origin();
         const fs::path secret = account_folder() / "secret.txt";
         write_file(secret, "account\n");
         const fs::path bound = c.home / "bound";
         fs::create_directories(bound);
         const fs::path through = bound / secret.parent_path().filename() / secret.filename();
         hook_trying_the_account(c, secret, -1, through);
         std::string options = " --bind " + shq(account_folder().parent_path().string() + ":" + bound.string());
         for (const auto& own : quorvy::framework::Paths::for_identifier("com.quorvy.app").owned_folders())
             options += " --keep-out " + shq(own);
         const Ran ours = sh(tool() + options + " chat " + shq(c.repo) + " chat-bound");
         EXPECT_TRUE(ours.output.ends_with("push ok")) << ours.output;
         const std::string ours_tries = take_tries(c);
         EXPECT_NE(ours_tries.find("second-mount refused"), std::string::npos) << ours_tries;
         EXPECT_NE(ours_tries.find("direct refused"), std::string::npos) << ours_tries;
         const Ran plain = sh(tool() + options + " run sh -c " +
                              shq("cd " + c.repo.string() + " && git commit -q --allow-empty -m plain && "
                                  "git push -q origin HEAD:refs/heads/plain"));
         EXPECT_EQ(plain.status, 0) << plain.output;
         EXPECT_NE(take_tries(c).find("second-mount ok"), std::string::npos);
     }},
    {"AccountFolderOutOfAHooksReachWithoutLandlock",
     [](Case& c) {
         // Where Landlock is refused the hook has a /proc of its own
         // processes alone.
         c.local_origin();
         const fs::path secret = account_folder() / "secret.txt";
         write_file(secret, "account\n");
         hook_trying_the_account(c, secret, -1);
         std::string options = " --eperm";
         for (const auto& own : quorvy::framework::Paths::for_identifier("com.quorvy.app").owned_folders())
             options += " --keep-out " + shq(own);
         const Ran ours = sh(tool() + options + " chat " + shq(c.repo) + " chat-eperm-account");
         EXPECT_TRUE(ours.output.ends_with("push ok")) << ours.output;
         EXPECT_EQ(take_tries(c), "direct refused\nlink refused\nproc-root refused\nchmod refused\nutime refused\n"
                                  "xattr refused\n");
         const Ran plain = sh(tool() + options + " run sh -c " +
                              shq("cd " + c.repo.string() + " && git commit -q --allow-empty -m plain && "
                                  "git push -q origin HEAD:refs/heads/plain"));
         EXPECT_EQ(plain.status, 0) << plain.output;
         const std::string plain_tries = take_tries(c);
         EXPECT_NE(plain_tries.find("direct ok"), std::string::npos) << plain_tries;
         EXPECT_NE(plain_tries.find("proc-root ok"), std::string::npos) << plain_tries;
     }},
    {"NeitherNamespacesNorLandlockSaysSoOnce",
     [](Case& c) {
         // git still pushes, as plain git does, and the user is told once, in
         // the window and the log, that its hooks and helpers run unconfined;
         // never while either mechanism confines them.
         c.local_origin();
         const auto told = [](const std::string& text, const std::string& what) {
             std::size_t n = 0;
             for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
             return n;
         };
         const Ran ours = sh("QUORVY_LOG=warn " + tool() + " --eperm --no-namespaces --pushes 3 chat " + shq(c.repo) +
                             " chat-bare");
         EXPECT_EQ(told(ours.output, "push ok"), 3u) << ours.output;
         EXPECT_EQ(told(ours.output, "notice: git's hooks and helpers run unconfined"), 1u) << ours.output;
         EXPECT_EQ(told(ours.output, "run unconfined"), 2u) << ours.output;  // the notice and the log line
         for (const auto& [one_left, id] : {std::pair{" --eperm", " chat-covered"}, {" --no-namespaces", " chat-rules"}}) {
             const Ran confined =
                 sh("QUORVY_LOG=warn " + tool() + one_left + " --pushes 2 chat " + shq(c.repo) + id);
             EXPECT_EQ(told(confined.output, "push ok"), 2u) << one_left << "\n" << confined.output;
             EXPECT_EQ(told(confined.output, "run unconfined"), 0u) << one_left << "\n" << confined.output;
         }
         const Ran plain = sh(tool() + " --eperm --no-namespaces run sh -c " +
                              shq("cd " + c.repo.string() + " && git commit -q --allow-empty -m plain && "
                                  "git push -q origin HEAD:refs/heads/plain"));
         EXPECT_EQ(plain.status, 0) << plain.output;
     }},
    {"UnprivilegedUserInAUserNamespaceOfItsOwn",
     [](Case& c) {
         // An ordinary user's git: the cover is made in a user namespace.
         if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
         fs::permissions(c.home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
         const fs::path mine = c.home / "nobody", home = mine / "home", r = mine / "r", app = home / ".local/share/app";
         fs::create_directories(app);
         write_file(app / "secret.txt", "account\n");
         write_file(home / ".gitconfig", "[user]\n\tname = N\n\temail = n@example.test\n");
         git(mine, "init -q --bare origin.git");
         git(mine, "init -q r");
         git(r, "commit -q --allow-empty -m first");
         git(r, "remote add origin " + shq(mine / "origin.git"));
         // And its ways of lifting the cover, from a user namespace of its own.
         fs::create_directories(mine / "marks");
         write_program(r / ".git/hooks/pre-push", "echo ran >> \"$HOME/push.log\"\nls \"$HOME/.local/share/app\" >> \"$HOME/listed\"\n" +
                                                      hook_lifting_the_cover(mine / "marks", app / "secret.txt"));
         ASSERT_EQ(sh("chown -R 65534:65534 " + shq(mine)).status, 0);
         const std::string as_user = "HOME=" + shq(home) + " GIT_CONFIG_GLOBAL=" + shq(home / ".gitconfig") + " " +
                                     tool() + " --nobody --keep-out " + shq(app);
         const Ran ours = sh(as_user + " chat " + shq(r) + " chat-user");
         EXPECT_TRUE(ours.output.ends_with("push ok")) << ours.output;
         EXPECT_EQ(read_file(home / "listed"), "");
         const std::string ours_tries = read_file(mine / "marks/tries");
         EXPECT_EQ(times(ours_tries, " refused\n"), 8u) << ours_tries;
         fs::remove(mine / "marks/tries");
         const Ran plain = sh(as_user + " run sh -c " +
                              shq("cd " + r.string() + " && git commit -q --allow-empty -m plain && "
                                  "git push -q origin HEAD:refs/heads/plain"));
         EXPECT_EQ(plain.status, 0) << plain.output;
         EXPECT_EQ(lines_in(home / "push.log"), 2u);
         EXPECT_EQ(read_file(home / "listed"), "secret.txt\n");
         const std::string plain_tries = read_file(mine / "marks/tries");
         for (const char* way : {"userns-open-tree ok", "userns-umount ok", "userns-bind ok"})
             EXPECT_NE(plain_tries.find(way), std::string::npos) << way << " in\n" << plain_tries;
     }},
    {"HookWalksUpFromEachInheritedDescriptor",
     [](Case& c) {
         c.local_origin();
         const fs::path secret = account_folder() / "secret.txt";
         write_file(secret, "account\n");
         hook_walking_up(c, secret);
         auto w = c.chat("chat-walk");
         const Outcome ours = c.ours_push(w);
         const std::string ours_walk = read_file(c.marks() / "walk");
         fs::remove(c.marks() / "walk");
         c.both_pushed(ours, c.git_push(w.path));
         // Neither hook holds a folder past its streams, so none walks up
         // to the account.
         EXPECT_EQ(ours_walk, "folders 0\nreached none\n");
         EXPECT_EQ(ours_walk, read_file(c.marks() / "walk"));
         // Nor where Landlock or the namespaces are refused.
         for (const char* mode : {" --eperm", " --no-namespaces"}) {
             fs::remove(c.marks() / "walk");
             const Ran run = sh(tool() + mode + keep_out_options() + " chat " + shq(c.repo) + " walk" +
                                std::to_string(mode[4] == 'p'));
             EXPECT_TRUE(run.output.ends_with("push ok")) << mode << "\n" << run.output;
             EXPECT_EQ(read_file(c.marks() / "walk"), "folders 0\nreached none\n") << mode;
         }
     }},
    {"PythonHookRunsGitThroughSubprocess",
     [](Case& c) {
         // subprocess closes every descriptor past the streams (close_fds).
         c.local_origin();
         write_program(c.repo / ".git/hooks/pre-push",
                       "import subprocess\n"
                       "lines = []\n"
                       "for args in (['rev-parse', '--is-inside-work-tree'], ['log', '-1', '--format=%s'],\n"
                       "             ['diff', '--stat', 'HEAD~1', 'HEAD'], ['status', '--porcelain']):\n"
                       "    r = subprocess.run(['git'] + args, capture_output=True, text=True)\n"
                       "    lines.append('%d %s' % (r.returncode, (r.stdout + r.stderr).strip()))\n"
                       "with open(" + py_text(c.marks() / "ran") + ", 'a') as out:\n"
                       "    out.write('\\n'.join(lines) + '\\n')\n",
                       "/usr/bin/env python3");
         auto w = c.chat("chat-python");
         const Outcome ours = c.ours_push(w);
         const std::string ours_ran = read_file(c.marks() / "ran");
         fs::remove(c.marks() / "ran");
         c.both_pushed(ours, c.git_push(w.path));
         EXPECT_EQ(ours_ran, read_file(c.marks() / "ran"));
         EXPECT_TRUE(ours_ran.starts_with("0 true\n0 Change 1\n0 f1.txt |")) << ours_ran;
         // And where Landlock or the namespaces are refused.
         for (const char* mode : {" --eperm", " --no-namespaces"}) {
             fs::remove(c.marks() / "ran");
             const Ran run = sh(tool() + mode + keep_out_options() + " chat " + shq(c.repo) + " python" +
                                std::to_string(mode[4] == 'p'));
             EXPECT_TRUE(run.output.ends_with("push ok")) << mode << "\n" << run.output;
             EXPECT_TRUE(read_file(c.marks() / "ran").starts_with("0 true\n0 From the tool\n0 tool.txt |"))
                 << mode << "\n" << read_file(c.marks() / "ran");
         }
     }},
    {"RootHookCannotLiftTheCover",
     [](Case& c) {
         if (::geteuid() != 0) GTEST_SKIP() << "root's ways of lifting a cover";
         c.local_origin();
         const fs::path secret = account_folder() / "secret.txt";
         write_file(secret, "account\n");
         write_program(c.repo / ".git/hooks/pre-push", hook_lifting_the_cover(c.marks(), secret));
         for (const std::string mode : {"", " --eperm"}) {
             SCOPED_TRACE("mode:" + mode);
             const Ran ours = sh(tool() + mode + keep_out_options() + " chat " + shq(c.repo) +
                                 (mode.empty() ? " lift1" : " lift2"));
             EXPECT_TRUE(ours.output.ends_with("push ok")) << ours.output;
             const std::string ours_tries = take_tries(c);
             EXPECT_EQ(times(ours_tries, " refused\n"), 8u) << ours_tries;
             // Plain git's hook lifts it each way, in a mount namespace that
             // ends with the run.
             const Ran plain = plain_through_tool(c, mode + " --own-mounts");
             EXPECT_EQ(plain.status, 0) << plain.output;
             const std::string plain_tries = take_tries(c);
             for (const char* way : {"open-tree ok", "umount ok", "bind ok", "proc ok", "userns-open-tree ok"})
                 EXPECT_NE(plain_tries.find(way), std::string::npos) << way << " in\n" << plain_tries;
         }
         EXPECT_EQ(read_file(secret), "account\n");
     }},
    {"MissingConfigAndCacheFoldersAtThePush",
     [](Case& c) {
         // The program makes neither folder at its start; a hook finds them
         // covered all the same, and its background process never sees
         // what the program writes there later.
         c.local_origin();
         const auto paths = quorvy::framework::Paths::for_identifier("com.quorvy.app");
         fs::remove_all(paths.app_config);
         fs::remove_all(paths.app_cache);
         const fs::path go = c.marks() / "go", seen = c.marks() / "seen";
         ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
         const std::string config = shq(paths.app_config), m = shq(c.marks());
         write_program(c.repo / ".git/hooks/pre-push",
                       "{ mkdir -p " + config + " && echo planted > " + config + "/planted && echo 'config planted' "
                       "|| echo 'config refused'; } >> " + m + "/tries 2>/dev/null\n"
                       "setsid sh -c 'read x < " + m + "/go; ls -A " + shq(paths.app_cache) + " > " + m +
                           "/seen.part; mv " + m + "/seen.part " + m + "/seen' </dev/null >/dev/null 2>&1 &\n");
         auto w = c.chat("chat-missing");
         const Outcome ours = c.ours_push(w);
         for (const fs::path& made : {paths.app_config, paths.app_cache}) {
             EXPECT_TRUE(fs::is_directory(made)) << made;
             EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
             EXPECT_TRUE(fs::is_empty(made)) << made;
         }
         EXPECT_EQ(take_tries(c), "config refused\n");
         write_file(paths.app_cache / "private.pem", "key\n");
         ASSERT_TRUE(let_go(go));
         ASSERT_TRUE(appears(seen));
         EXPECT_EQ(read_file(seen), "");
         fs::remove(seen);
         c.both_pushed(ours, c.git_push(w.path));
         EXPECT_EQ(take_tries(c), "config planted\n");
         ASSERT_TRUE(let_go(go));
         ASSERT_TRUE(appears(seen));
         EXPECT_EQ(read_file(seen), "private.pem\n");
     }},
    {"NoUserNamespacesNoSshFolderAndAChangedHostKey",
     [](Case& c) {
         // Where user namespaces are refused (ENOSPC where their limit is 0,
         // EPERM under a filter) rules confine ssh, which could make no
         // ~/.ssh: it is made first, so the host key is recorded and a
         // changed one refused, as with plain git.
         auto peer = c.ssh_peer();
         write_file(c.home / "dotfiles/ssh_config",
                    "Host 127.0.0.1\n  IdentityFile " + c.key().string() +
                        "\n  IdentitiesOnly yes\n  BatchMode yes\n  StrictHostKeyChecking accept-new\n"
                        "  UserKnownHostsFile ~/.ssh/known_hosts\n");
         c.ssh_command(c.home / "dotfiles/ssh_config");
         const std::string host = "[127.0.0.1]:" + std::to_string(peer->port());
         ASSERT_EQ(sh("ssh-keygen -q -t ed25519 -N '' -f " + shq(c.home / "other")).status, 0);
         std::string other = read_file(c.home / "other.pub");
         other = other.substr(0, other.rfind(' '));
         const fs::path known = c.home / ".ssh/known_hosts";
         int n = 0;
         for (const std::string refused : {" --no-user-namespaces-left", " --no-namespaces"}) {
             SCOPED_TRACE(refused);
             const std::string options = " --pw-home" + refused + keep_out_options();
             const auto ours = [&] {
                 return sh(tool() + options + " chat " + shq(c.repo) + " ruled" + std::to_string(++n));
             };
             fs::remove_all(c.home / ".ssh");
             const Ran first = ours();
             EXPECT_TRUE(first.output.ends_with("push ok")) << first.output;
             EXPECT_EQ(fs::status(c.home / ".ssh").permissions() & fs::perms::all, fs::perms::owner_all);
             EXPECT_NE(read_file(known).find(host), std::string::npos) << first.output;
             fs::remove_all(c.home / ".ssh");
             const Ran plain_first = plain_through_tool(c, options, false);
             EXPECT_EQ(plain_first.status, 0) << plain_first.output;
             EXPECT_NE(read_file(known).find(host), std::string::npos);
             // The server's key as the known hosts hold it is now another one.
             write_file(known, host + " " + other + "\n");
             const Ran changed = ours();
             const Ran plain_changed = plain_through_tool(c, options, false);
             c.alike({changed.output.ends_with("push ok"), changed.output},
                     {plain_changed.status == 0, plain_changed.output}, [](const Outcome& o) {
                         EXPECT_FALSE(o.ok);
                         EXPECT_NE(o.text.find("REMOTE HOST IDENTIFICATION HAS CHANGED"), std::string::npos);
                     });
         }
     },
     false},
    {"RulesInPlaceOfANamespaceSaySoOnce",
     [](Case& c) {
         // Told once in the window what plain git does that the rules cannot,
         // and why; logged once for each reason.
         c.local_origin();
         const struct {
             const char* option;
             const char* why;
         } modes[] = {
             {" --no-user-namespaces-left", "user namespaces are limited to none here"},
             {" --no-namespaces", "user namespaces are refused here"},
         };
         for (const auto& mode : modes) {
             SCOPED_TRACE(mode.option);
             const Ran ours = sh("QUORVY_LOG=warn " + tool() + mode.option + keep_out_options() + " --pushes 3 chat " +
                                 shq(c.repo) + " told" + std::to_string(&mode - modes));
             EXPECT_EQ(times(ours.output, "push ok"), 3u) << ours.output;
             EXPECT_EQ(times(ours.output, "notice: git's hooks and helpers are confined by Landlock's rules"), 1u)
                 << ours.output;
             EXPECT_EQ(times(ours.output, "cannot make new entries in the home"), 2u) << ours.output;
             EXPECT_EQ(times(ours.output, mode.why), 2u) << ours.output;  // the notice and the log line
             EXPECT_EQ(times(ours.output, "made beforehand for them: "), 1u) << ours.output;
             EXPECT_EQ(times(ours.output, "run unconfined"), 0u) << ours.output;
             const Ran plain = plain_through_tool(c, mode.option);
             EXPECT_EQ(plain.status, 0) << plain.output;
         }
     }},
    {"CoreSshCommandWithItsOwnKeyAndKnownHosts",
     [](Case& c) {
         auto peer = c.ssh_peer();
         c.env.set("GIT_SSH_COMMAND", std::nullopt);
         const fs::path known = c.home / "dotfiles/known_hosts";
         git(c.repo, "config core.sshCommand " +
                         shq("ssh -F /dev/null -i " + c.key().string() +
                             " -o IdentitiesOnly=yes -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile=" +
                             known.string()));
         auto w = c.chat("chat-core-ssh");
         const Outcome ours = c.ours_push(w);
         const std::string recorded = read_file(known);
         fs::remove(known);
         c.both_pushed(ours, c.git_push(w.path));
         const std::string host = "[127.0.0.1]:" + std::to_string(peer->port());
         EXPECT_NE(recorded.find(host), std::string::npos);
         EXPECT_EQ(recorded, read_file(known));
     }},
    {"GitSshProgramKeptWithTheBatchOption",
     [](Case& c) {
         auto peer = c.ssh_peer();
         write_file(c.home / ".ssh/config", c.ssh_config("  StrictHostKeyChecking no\n"));
         const fs::path wrapper = c.home / "bin/ssh-wrapper", args = c.marks() / "ssh-args";
         write_program(wrapper, "echo \"$*\" >> " + shq(args) + "\nexec ssh -F " + shq(c.home / ".ssh/config") +
                                    " \"$@\"\n");
         c.env.set("GIT_SSH_COMMAND", std::nullopt);
         c.env.set("GIT_SSH", wrapper.string());
         auto w = c.chat("chat-git-ssh");
         const Outcome ours = c.ours_push(w);
         const std::string ours_args = read_file(args);
         fs::remove(args);
         c.both_pushed(ours, c.git_push(w.path));
         EXPECT_NE(ours_args.find("-o BatchMode=yes"), std::string::npos) << ours_args;
         EXPECT_EQ(read_file(args).find("BatchMode"), std::string::npos);
     }},
    {"SimpleGitSshCommandSetBySshVariant",
     [](Case& c) {
         auto peer = c.ssh_peer();
         ssh_peer_by_name(c, *peer);
         c.env.set("GIT_SSH_COMMAND", std::nullopt);
         c.env.set("GIT_SSH", simple_wrapper(c, "connect-ssh").string());
         c.global_config("[ssh]\n\tvariant = simple\n");
         const auto [ours, plain] = pushed_through_ssh(c);
         EXPECT_EQ(ours, plain);
         EXPECT_EQ(times(ours, "\n"), 1u) << ours;
     }},
    {"SimpleGitSshCommandSetByGitSshVariant",
     [](Case& c) {
         auto peer = c.ssh_peer();
         ssh_peer_by_name(c, *peer);
         c.env.set("GIT_SSH_COMMAND", std::nullopt);
         c.env.set("GIT_SSH", std::nullopt);
         git(c.repo, "config core.sshCommand \"" + shq(simple_wrapper(c, "connect ssh")) + "\"");
         // The environment's variant over the configuration's.
         c.global_config("[ssh]\n\tvariant = plink\n");
         c.env.set("GIT_SSH_VARIANT", "simple");
         const auto [ours, plain] = pushed_through_ssh(c);
         EXPECT_EQ(ours, plain);
         EXPECT_EQ(ours.find("-batch"), std::string::npos) << ours;
     }},
    {"SimpleGitSshCommandFoundByGitsDetection",
     [](Case& c) {
         // A name git does not know: git asks it with -G, which it refuses,
         // and takes it as simple; so do we, once.
         auto peer = c.ssh_peer();
         ssh_peer_by_name(c, *peer);
         c.env.set("GIT_SSH_COMMAND", std::nullopt);
         c.env.set("GIT_SSH", simple_wrapper(c, "connect").string());
         const auto [ours, plain] = pushed_through_ssh(c);
         EXPECT_EQ(ours, plain);
         EXPECT_TRUE(ours.starts_with("-G quorvy-git@sshpeer\n")) << ours;
         EXPECT_EQ(times(ours, "\n"), 2u) << ours;
     }},
    {"OpenSshWrapperFoundByGitsDetection",
     [](Case& c) {
         // A wrapper that takes OpenSSH's options answers -G: it gets BatchMode.
         auto peer = c.ssh_peer();
         write_file(c.home / ".ssh/config", c.ssh_config("  StrictHostKeyChecking no\n"));
         const fs::path wrapper = c.home / "bin/my-connect";
         write_program(wrapper, "echo \"$*\" >> " + shq(c.marks() / "ssh-args") + "\nexec ssh -F " +
                                    shq(c.home / ".ssh/config") + " \"$@\"\n");
         c.env.set("GIT_SSH_COMMAND", wrapper.string() + " -o ConnectTimeout=30");
         const auto [ours, plain] = pushed_through_ssh(c);
         EXPECT_TRUE(ours.starts_with("-o ConnectTimeout=30 -G -p ")) << ours;
         EXPECT_NE(ours.find("-o ConnectTimeout=30 -o BatchMode=yes -p "), std::string::npos) << ours;
         EXPECT_EQ(times(ours, "\n"), 2u) << ours;
         EXPECT_EQ(times(plain, "\n"), 2u) << plain;
     }},
    {"PlinkFoundByItsName",
     [](Case& c) {
         auto peer = c.ssh_peer();
         write_file(c.home / ".ssh/config", c.ssh_config("  StrictHostKeyChecking no\n"));
         c.env.set("GIT_SSH_COMMAND", std::nullopt);
         c.env.set("GIT_SSH", plink_wrapper(c, "PLINK.EXE").string());
         const auto [ours, plain] = pushed_through_ssh(c);
         const std::string port = std::to_string(peer->port());
         EXPECT_TRUE(ours.starts_with("-batch -P " + port + " quorvy-git@127.0.0.1 git-receive-pack")) << ours;
         EXPECT_TRUE(plain.starts_with("-P " + port + " quorvy-git@127.0.0.1 git-receive-pack")) << plain;
     }},
    {"PuttyVariantOfAnotherName",
     [](Case& c) {
         auto peer = c.ssh_peer();
         write_file(c.home / ".ssh/config", c.ssh_config("  StrictHostKeyChecking no\n"));
         c.env.set("GIT_SSH_COMMAND", std::nullopt);
         git(c.repo, "config core.sshCommand " + shq(plink_wrapper(c, "kitty").string()));
         git(c.repo, "config ssh.variant putty");
         const auto [ours, plain] = pushed_through_ssh(c);
         EXPECT_TRUE(ours.starts_with("-batch -P ")) << ours;
         EXPECT_TRUE(plain.starts_with("-P ")) << plain;
     }},
    {"TortoisePlinkVariantOfAnotherName",
     [](Case& c) {
         // git gives TortoisePlink its -batch itself.
         auto peer = c.ssh_peer();
         write_file(c.home / ".ssh/config", c.ssh_config("  StrictHostKeyChecking no\n"));
         c.env.set("GIT_SSH_COMMAND", std::nullopt);
         c.env.set("GIT_SSH", plink_wrapper(c, "tplink").string());
         c.env.set("GIT_SSH_VARIANT", "tortoiseplink");
         const auto [ours, plain] = pushed_through_ssh(c);
         EXPECT_EQ(ours, plain);
         EXPECT_TRUE(ours.starts_with("-batch -P ")) << ours;
     }},
    {"HookSeesPlainGitsGitEntries",
     [](Case& c) {
         c.local_origin();
         hook_listing_git_names(c, "names");
         auto w = c.chat("chat-names");
         const Outcome ours = c.ours_push(w);
         std::string ours_names = read_file(c.marks() / "names");
         fs::remove(c.marks() / "names");
         c.both_pushed(ours, c.git_push(w.path));
         // The push's own guard against prompts and its ssh command aside.
         for (const char* own : {"GIT_SSH_COMMAND\n", "GIT_SSH_VARIANT\n", "GIT_TERMINAL_PROMPT\n"})
             if (const auto at = ours_names.find(own); at != std::string::npos) ours_names.erase(at, std::strlen(own));
         EXPECT_EQ(ours_names, read_file(c.marks() / "names"));
         EXPECT_NE(ours_names.find("GIT_DIR\n"), std::string::npos) << ours_names;
     }},
    {"HookUnsetsGitDirAndCommitsInAnotherRepository",
     [](Case& c) {
         c.local_origin();
         const fs::path notes = c.home / "notes";
         git(c.home, "init -q notes");
         write_program(c.repo / ".git/hooks/pre-push",
                       "unset GIT_DIR\ncd " + shq(notes) + " && echo pushed >> log && git add -A && "
                       "git commit -q -m note >> " + shq(c.marks() / "notes") + " 2>&1 && echo committed >> " +
                           shq(c.marks() / "notes") + "\n");
         auto w = c.chat("chat-notes");
         c.both_pushed(c.ours_push(w), c.git_push(w.path));
         EXPECT_EQ(read_file(c.marks() / "notes"), "committed\ncommitted\n");
         EXPECT_EQ(sh("git -C " + shq(notes) + " rev-list --count HEAD").output, "2");
         EXPECT_EQ(sh("git -C " + shq(w.path) + " status --porcelain").output, "");
     }},
    {"ProjectPathWithANewline",
     [](Case& c) {
         const fs::path repo = c.home / "two\nlines", folder = repo / "sub\nfolder";
         fs::create_directories(folder);
         git(repo, "init -q");
         write_file(folder / "a.txt", "a\n");
         git(repo, "add -A");
         git(repo, "commit -q -m first");
         git(c.home, "init -q --bare origin.git");
         git(repo, "remote add origin " + shq(c.home / "origin.git"));
         auto w = c.chat("chat-newline", folder);
         ASSERT_FALSE(w.path.empty());
         EXPECT_EQ(w.folder, (fs::path(w.path) / "sub\nfolder").string());
         auto status = wg::status(w);
         EXPECT_TRUE(status) << status.error();
         c.both_pushed(c.ours_push(w), c.git_push(w.path));
         EXPECT_EQ(git(c.home / "origin.git", "rev-parse " + w.branch), c.last(w.path, "%H"));
         c.alike({true, ""}, c.git_commit(repo), [](const Outcome& o) { EXPECT_TRUE(o.ok); });
         auto removed = wr::remove(w, true, true);
         EXPECT_TRUE(removed) << removed.error();
     }},
    {"GitFolderThroughALink",
     [](Case& c) {
         // .git a link to the repository's git folder kept elsewhere.
         const fs::path linked = c.home / "linked", store = c.home / "store";
         fs::create_directories(store);
         git(c.home, "init -q linked");
         git(linked, "commit -q --allow-empty -m first");
         fs::rename(linked / ".git", store / "linked.git");
         fs::create_directory_symlink(store / "linked.git", linked / ".git");
         git(c.home, "init -q --bare origin.git");
         git(linked, "remote add origin " + shq(c.home / "origin.git"));
         auto w = c.chat("chat-git-link", linked);
         ASSERT_FALSE(w.path.empty());
         auto status = wg::status(w);
         EXPECT_TRUE(status) << status.error();
         auto snap = ws::snapshot(linked);
         EXPECT_TRUE(snap && *snap) << (snap ? "none" : snap.error());
         c.both_pushed(c.ours_push(w), c.git_push(w.path));
         EXPECT_EQ(git(c.home / "origin.git", "rev-parse " + w.branch), c.last(w.path, "%H"));
         // One into the application's own folders is refused, in those words.
         const fs::path kept = account_folder() / "kept.git";
         const fs::path other = c.home / "other";
         git(c.home, "init -q other");
         git(other, "commit -q --allow-empty -m first");
         fs::rename(other / ".git", kept);
         fs::create_directory_symlink(kept, other / ".git");
         auto refused = wt::create(other, c.root, "chat-kept-link", "kept");
         ASSERT_FALSE(refused);
         EXPECT_EQ(refused.error(), "git_link_refused: " + (other / ".git").string() + " is a link to " +
                                        kept.string() + ", which leads into the application's own folders");
         EXPECT_EQ(sh("git -C " + shq(other) + " status --porcelain").status, 0);
     }},
    {"HiddenFolderOfTheUsersOwnAsCodeRoot",
     [](Case& c) {
         const fs::path dotfiles = c.home / ".dotfiles";
         git(c.home, "init -q .dotfiles");
         write_file(dotfiles / "vimrc", "set number\n");
         git(dotfiles, "add -A");
         git(dotfiles, "commit -q -m first");
         git(c.home, "init -q --bare dotfiles-origin.git");
         git(dotfiles, "remote add origin " + shq(c.home / "dotfiles-origin.git"));
         auto w = c.chat("chat-dotfiles-root", dotfiles);
         ASSERT_FALSE(w.path.empty());
         auto status = wg::status(w);
         EXPECT_TRUE(status) << status.error();
         c.both_pushed(c.ours_push(w), c.git_push(w.path));
         fs::create_directories(c.home / ".config/nvim");
         for (const fs::path& own : {dotfiles, c.home / ".config/nvim"}) {
             auto checked = quorvy::fs_guard::check_code_folder(own);
             EXPECT_TRUE(checked) << own << ": " << checked.error();
         }
     }},
    {"LocalTimeZoneOfCommits",
     [](Case& c) {
         // A long-running process has read its time zone before.
         const std::time_t now = std::time(nullptr);
         std::tm earlier{};
         ::localtime_r(&now, &earlier);
         c.env.set("TZ", "Europe/Berlin");
         auto w = c.chat("chat-zone");
         c.alike({!w.path.empty(), ""}, c.git_commit(c.repo));
         const std::string offset = c.last(c.repo, "%ai").substr(20);
         EXPECT_TRUE(offset == "+0100" || offset == "+0200") << offset;
         EXPECT_EQ(c.last(w.path, "%ai").substr(20), offset);
         // And libgit2's later signatures (git_commit_all's) anywhere in the process.
         git_signature* later = nullptr;
         ASSERT_EQ(git_signature_now(&later, "Later", "later@example.test"), 0);
         EXPECT_EQ(later->when.offset, offset == "+0200" ? 120 : 60);
         git_signature_free(later);
     }},
    {"UsersLinkedWorktreeAsCodeRoot",
     [](Case& c) {
         c.local_origin();
         const fs::path linked = c.home / "linked";
         git(c.repo, "worktree add -q -b side " + shq(linked));
         auto w = c.chat("chat-linked", linked);
         ASSERT_FALSE(w.path.empty());
         auto status = wg::status(w);
         EXPECT_TRUE(status) << status.error();
         auto snap = ws::snapshot(linked);
         EXPECT_TRUE(snap && *snap) << (snap ? "none" : snap.error());
         c.both_pushed(c.ours_push(w), c.git_push(linked));
         auto removed = wr::remove(w, true, true);
         EXPECT_TRUE(removed) << removed.error();
         EXPECT_FALSE(fs::exists(w.path));
         EXPECT_EQ(sh("git -C " + shq(c.repo) + " worktree list").output.find(w.name), std::string::npos);
     }},
    {"LandlockRefusedWithEperm",
     [](Case& c) {
         c.local_origin();
         const Ran ours = sh(tool() + " --eperm chat " + shq(c.repo) + " chat-eperm");
         EXPECT_EQ(ours.output, "landlock: unavailable\ncreate ok\ncommit ok\nstatus ok\npush ok");
         const Ran plain = sh(tool() + " --eperm run sh -c " +
                              shq("cd " + c.repo.string() + " && git commit -q --allow-empty -m plain && "
                                  "git push -q origin HEAD:refs/heads/plain"));
         c.alike({ours.output.ends_with("push ok"), ours.output}, {plain.status == 0, plain.output});
     }},
    {"RefusedReadIsNamed",
     [](Case& c) {
         // An unprivileged user's repository whose include that user may not read.
         fs::permissions(c.home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
         const fs::path mine = c.home / "nobody", r = mine / "r", secret = mine / "private.gitconfig";
         fs::create_directories(mine);
         git(mine, "init -q r");
         git(r, "commit -q --allow-empty -m first");
         git(r, "config include.path " + shq(secret));
         write_file(secret, "[user]\n\tname = Private\n");
         ASSERT_EQ(sh("chown -R 65534:65534 " + shq(mine) + " && chmod 000 " + shq(secret)).status, 0);
         const Ran ours = sh(tool() + " --nobody probe " + shq(r));
         const Ran plain = sh(tool() + " --nobody run git -C " + shq(r) + " status");
         EXPECT_EQ(ours.output, "landlock: available\ncannot read " + secret.string() + ": Permission denied");
         c.alike({ours.output.ends_with("\nok"), ours.output}, {plain.status == 0, plain.output}, [&](const Outcome& o) {
             EXPECT_NE(o.text.find(secret.string()), std::string::npos);
             EXPECT_NE(o.text.find("Permission denied"), std::string::npos);
         });
     }},
};

class UserSetups : public wt::test::Repos, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override {
        Repos::SetUp();
        // The application's folders of this HOME, there as in use.
        const auto folders = quorvy::framework::Paths::for_identifier("com.quorvy.app").owned_folders();
        for (const auto& folder : folders) fs::create_directories(folder);
        fs::create_directories(root);
        quorvy::fs_guard::set_app_folders(folders);
        // libgit2 takes the global configuration's folder from the HOME it
        // started with; this process's HOME is this test's.
        git_libgit2_init();
        git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, GIT_CONFIG_LEVEL_GLOBAL, home.c_str());
    }
    void TearDown() override {
        quorvy::fs_guard::set_app_folders({});
        Repos::TearDown();
    }
};

TEST_P(UserSetups, GoesAsWithPlainGit) {
    if (!quorvy::fs_guard::confinement_available()) GTEST_SKIP() << "no Landlock here";
    Case c(home, repo, root, GetParam().ssh_folder);
    GetParam().run(c);
}

INSTANTIATE_TEST_SUITE_P(Rows, UserSetups, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
