// The git rows of the hostile-peer table that the network plays: smart-HTTP
// peers with an endless reference list, one that drips it a byte at a time,
// one that never answers, an endless or dripped pack; SSH peers that never
// speak or send lines before their version line, and a real sshd whose git
// command is a hostile stand-in (tests/peers/hostile_upload_pack.py) that
// plays the same lists and packs on the channel. Fetch, clone and push each
// end at the bound the peer meets, with its text, within its time and memory
// (support/hostile_row.hpp), with the bounds made small for the rows.
#include <zlib.h>

#include <optional>

#include "git_sync/git_sync.hpp"
#include "peers.hpp"
#include "support/hostile_peer.hpp"
#include "support/hostile_row.hpp"

namespace quorvy::git_sync::test {
namespace {

namespace qt = quorvy::testing;
using Handler = qt::HostilePeer::Handler;

std::string pkt(const std::string& line) {
    char head[5];
    std::snprintf(head, sizeof head, "%04zx", line.size() + 4);
    return head + line;
}

std::string chunk(const std::string& data) {
    char head[24];
    std::snprintf(head, sizeof head, "%zx\r\n", data.size());
    return head + data + "\r\n";
}

const std::string kOid = "0123456789abcdef0123456789abcdef01234567";

// The head of an answer whose body comes in chunks.
std::string head_for(const std::string& request) {
    const bool advert = request.find("/info/refs") != std::string::npos;
    const bool push = request.find("receive-pack") != std::string::npos;
    const std::string service = push ? "git-receive-pack" : "git-upload-pack";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/x-" + service + (advert ? "-advertisement" : "-result") +
           "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
}

std::string advert_start(const std::string& request) {
    const bool push = request.find("receive-pack") != std::string::npos;
    return pkt(std::string("# service=") + (push ? "git-receive-pack" : "git-upload-pack") + "\n") + "0000" +
           pkt(kOid + " refs/heads/main" + std::string(1, '\0') + "agent=hostile\n");
}

// Each piece sent as a chunk of its own until the client is gone.
bool send_chunks(qt::HostilePeer& p, int fd, const std::function<std::string(std::size_t)>& piece,
                 std::chrono::milliseconds every = 0ms) {
    for (std::size_t i = 0;; ++i) {
        if (!p.send_all(fd, chunk(piece(i)))) return false;
        if (every.count() > 0) std::this_thread::sleep_for(every);
        if (p.stopping()) return false;
    }
}

Handler endless_refs() {
    return [](qt::HostilePeer& p, int fd) {
        const std::string request = p.read_until(fd, "\r\n\r\n");
        if (request.empty() || !p.send_all(fd, head_for(request) + chunk(advert_start(request)))) return;
        std::string many;
        for (int i = 0; i < 512; ++i) many += pkt(kOid + " refs/heads/b" + std::to_string(i) + "\n");
        send_chunks(p, fd, [&](std::size_t) { return many; });
    };
}

Handler dripped_refs() {
    return [](qt::HostilePeer& p, int fd) {
        const std::string request = p.read_until(fd, "\r\n\r\n");
        if (request.empty() || !p.send_all(fd, head_for(request))) return;
        // The list's start once, then one more reference after another, without end.
        const std::string start = advert_start(request), more = pkt(kOid + " refs/heads/more\n");
        send_chunks(p, fd, [&](std::size_t i) {
            return std::string(1, i < start.size() ? start[i] : more[(i - start.size()) % more.size()]);
        }, 20ms);
    };
}

Handler silent_http() {
    return [](qt::HostilePeer& p, int fd) {
        (void)p.read_until(fd, "\r\n\r\n");
        while (!p.stopping()) std::this_thread::sleep_for(20ms);
    };
}

// A blob of 64 KiB stored without compression, different each time.
std::string stored_blob(std::size_t n) {
    std::string content(65536, 'x');
    std::memcpy(content.data(), &n, sizeof n);
    uLongf size = compressBound(content.size());
    std::string z(size, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(content.data()), content.size(), 0);
    z.resize(size);
    return std::string("\xb0\x80\x20", 3) + z;  // a blob of 65536 bytes
}

// The reference list, then a pack of endless blobs (a byte at a time if
// dripped) that announces `objects`.
Handler endless_pack(bool dripped, std::uint32_t objects = 1'000'000) {
    return [dripped, objects](qt::HostilePeer& p, int fd) {
        const std::string request = p.read_until(fd, "\r\n\r\n");
        if (request.empty()) return;
        if (request.find("/info/refs") != std::string::npos) {
            p.send_all(fd, head_for(request) + chunk(advert_start(request) + "0000") + chunk(""));
            return;
        }
        // The client's wants and haves, then the pack whatever they were.
        if (request.find("done\n") == std::string::npos) (void)p.read_until(fd, "done\n");
        std::string start = pkt("NAK\n") + std::string("PACK\0\0\0\x02", 8);
        for (int shift = 24; shift >= 0; shift -= 8) start += static_cast<char>(objects >> shift & 0xff);
        if (!p.send_all(fd, head_for(request) + chunk(start))) return;
        if (dripped) {
            const std::string blob = stored_blob(0);
            send_chunks(p, fd, [&](std::size_t i) { return std::string(1, blob[i % blob.size()]); }, 20ms);
        } else {
            send_chunks(p, fd, stored_blob);
        }
    };
}

Handler silent_ssh() {
    return [](qt::HostilePeer& p, int) {
        while (!p.stopping()) std::this_thread::sleep_for(20ms);
    };
}

Handler lines_before_version() {
    return [](qt::HostilePeer& p, int fd) {
        std::string lines;
        for (int i = 0; i < 64; ++i) lines += "please wait, the server is starting\r\n";
        while (p.send_all(fd, lines)) std::this_thread::sleep_for(1ms);
    };
}

class GitNetHostile : public GitApp {
protected:
    void SetUp() override {
        GitApp::SetUp();
        NetLimits small;
        small.whole = 6s;
        small.answer = 4s;
        small.quiet = 2s;
        small.max_bytes = 32u << 20;
        small.max_refs_memory = 4u << 20;
        set_net_limits(small);
    }
    void TearDown() override {
        set_net_limits(NetLimits{});
        GitApp::TearDown();
    }
    // One sshd for the program whose every session runs the stand-in, from a
    // copy the session's user can read: the source tree may lie beneath a
    // folder only root may enter.
    static ssh_term::test::Sshd& hostile_sshd() {
        static const fs::path script = [] {
            char tmpl[] = "/tmp/quorvy-hostile-pack-XXXXXX";
            const fs::path dir = ::mkdtemp(tmpl);
            fs::permissions(dir, fs::perms(0755));
            fs::copy_file(fs::path(QUORVY_SOURCE_DIR) / "tests/peers/hostile_upload_pack.py", dir / "pack.py");
            fs::permissions(dir / "pack.py", fs::perms(0644));
            return dir / "pack.py";
        }();
        static ssh_term::test::Sshd sshd({}, {}, {}, "/usr/bin/python3 " + script.string());
        return sshd;
    }
    std::string hostile_ssh_url(const std::string& repo) {
        return "ssh://quorvy-key@127.0.0.1:" + std::to_string(hostile_sshd().port()) + "/" + repo + ".git";
    }
    // The sshd's key item, its host key accepted once by a clone the stand-in ends at once.
    std::string trust_hostile_sshd() {
        const std::string item = put_item("sftp", Json{{"username", "quorvy-key"}, {"privateKey", hostile_sshd().client_key()}});
        auto clone = invoke_async("git_clone", {{"repoPath", mirror("trust").string()},
                                                {"url", hostile_ssh_url("trust")},
                                                {"vaultItemId", item}});
        EXPECT_TRUE(wait_events("ssh:host_key_prompt", 1));
        answer_host_key(true);
        clone.get();
        return item;
    }
    // A mirror with one commit whose origin is the address.
    fs::path with_origin(const std::string& name, const std::string& url) {
        const fs::path repo = mirror(name);
        ok("git_init_or_open", {{"repoPath", repo.string()}});
        write_file(repo / "a.txt", "a\n");
        ok("git_commit_all", {{"repoPath", repo.string()}, {"message", "a"}});
        ok("git_set_remote", {{"repoPath", repo.string()}, {"name", "origin"}, {"url", url}});
        return repo;
    }
};

TEST_F(GitNetHostile, FetchCloneAndPushEndAtTheBoundThePeerMeets) {
    const std::string refs = "the remote's references take more than 4194304 bytes of memory";
    const std::string slow = "the remote sent its references at less than 1024 bytes a second after its first 4 s";
    const struct {
        const char* what;
        const char* command;  // git_fetch and git_push on a mirror whose origin is the peer
        Handler peer;
        bool ssh;
        std::string error;  // after "<step> failed: "; {port} is the peer's
        std::chrono::seconds within;
        const char* sshd_repo = nullptr;  // the repository asked of the real sshd's stand-in, instead of peer
    } cases[] = {
        {"git fetch: endless reference list", "git_fetch", endless_refs(), false, refs, 10s},
        {"git clone: endless reference list", "git_clone", endless_refs(), false, refs, 10s},
        {"git fetch: references dripped", "git_fetch", dripped_refs(), false, slow, 8s},
        {"git clone: references dripped", "git_clone", dripped_refs(), false, slow, 8s},
        {"git push: references dripped", "git_push", dripped_refs(), false, slow, 8s},
        {"git fetch: no answer", "git_fetch", silent_http(), false, "the remote sent nothing for 2 s", 6s},
        {"git clone: endless pack", "git_clone", endless_pack(false), false,
         "the remote sent more than 33554432 bytes", 20s},
        {"git clone: a pack announcing 4 billion objects", "git_clone", endless_pack(false, 0xffffffff), false,
         "the remote sent more than 20000000 objects", 10s},
        {"git clone: pack dripped", "git_clone", endless_pack(true), false, "the remote sent less than 1024 bytes a second after its first 6 s", 10s},
        {"git clone over ssh: silent peer", "git_clone", silent_ssh(), true,
         "ssh handshake with 127.0.0.1:{port} failed: [Session(-9)] no handshake within *", 6s},
        {"git fetch over ssh: lines before the version line", "git_fetch", lines_before_version(), true,
         "ssh handshake with 127.0.0.1:{port} failed: [Session(-2)] the server sent more than 1024 lines or 65536 "
         "bytes before its version line",
         6s},
        // Past the handshake, on the channel of a real sshd.
        {"git fetch over ssh: endless reference list", "git_fetch", nullptr, true, refs, 10s, "endless-refs"},
        {"git clone over ssh: references dripped", "git_clone", nullptr, true, slow, 8s, "dripped-refs"},
        {"git push over ssh: references dripped", "git_push", nullptr, true, slow, 8s, "dripped-refs"},
        {"git fetch over ssh: no answer", "git_fetch", nullptr, true, "the remote sent nothing for 2 s", 6s, "silent"},
        {"git clone over ssh: endless pack", "git_clone", nullptr, true, "the remote sent more than 33554432 bytes",
         20s, "endless-pack"},
        {"git clone over ssh: a pack announcing 4 billion objects", "git_clone", nullptr, true,
         "the remote sent more than 20000000 objects", 10s, "counted-pack"},
        {"git clone over ssh: pack dripped", "git_clone", nullptr, true,
         "the remote sent less than 1024 bytes a second after its first 6 s", 10s, "dripped-pack"},
    };
    const std::string item = trust_hostile_sshd();
    int n = 0;
    for (const auto& c : cases) {
        std::optional<qt::HostilePeer> peer;
        if (!c.sshd_repo) peer.emplace(c.peer);
        const std::string port = std::to_string(peer ? peer->port() : hostile_sshd().port());
        const std::string url = c.sshd_repo ? hostile_ssh_url(c.sshd_repo)
                                : c.ssh     ? "ssh://git@127.0.0.1:" + port + "/r.git"
                                            : "http://127.0.0.1:" + port + "/r.git";
        const std::string name = "row" + std::to_string(n++);
        Json args = {{"repoPath", mirror(name).string()}, {"token", "t0ken"}, {"username", "coder"}};
        if (c.sshd_repo) args = {{"repoPath", mirror(name).string()}, {"vaultItemId", item}};
        if (std::string_view(c.command) == "git_clone")
            args["url"] = url;
        else
            with_origin(name, url);
        std::string error = c.error;
        if (auto at = error.find("{port}"); at != std::string::npos) error.replace(at, 6, port);
        // The handshake's limit is what is left of the silence allowed.
        const std::string step = std::string(c.command).substr(4);
        auto got = qt::run_row(c.what, 2 * c.within, [&] {
            auto r = shell->invoke(c.command, args);
            if (r.ok) return std::string("ok: ") + r.value.dump();
            return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
        });
        qt::expect_row(c.what, got, step + " failed: " + error, c.within);
    }
}

// A bare repository whose one commit holds a file `levels` folders deep, each
// folder named "d" (tests/peers/deep_git_tree.py).
fs::path deep_bare(const fs::path& at, std::size_t levels) {
    const fs::path content = at.string() + ".content";
    write_file(content, "x\n");
    git(at.parent_path(), "init -q --bare " + quoted(at));
    const Ran made = sh("python3 " + std::string(QUORVY_SOURCE_DIR) + "/tests/peers/deep_git_tree.py " + quoted(at) + " " +
                        std::to_string(levels) + " f.txt " + quoted(content));
    EXPECT_EQ(made.status, 0) << made.output;
    return at;
}

// A tree nested thousands of levels deep, through clone and its checkout: up
// to the checkout's depth it is written whole; deeper, the clone is refused
// before anything is written, within its time and memory.
TEST_F(GitNetHostile, ATreeNestedThousandsOfLevelsDeepIsClonedOrRefusedWithinBounds) {
    std::string folders;
    for (std::size_t i = 0; i < 100; ++i) folders += "d/";
    const std::string too_deep = "the folder " + folders + "… is nested more than 1024 folders deep, more than a "
                                 "checkout takes";
    const struct {
        const char* what;
        std::size_t levels;
        std::string error;  // empty: cloned and checked out
    } cases[] = {
        {"git clone: a tree 1,024 levels deep", 1024, ""},
        {"git clone: a tree 1,025 levels deep", 1025, "clone failed: " + too_deep},
        {"git clone: a tree 100,000 levels deep", 100000, "clone failed: " + too_deep},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path bare = deep_bare(fixtures() / ("deep" + std::to_string(n) + ".git"), c.levels);
        const fs::path repo = mirror("deep" + std::to_string(n++));
        auto got = qt::run_row(c.what, 120s, [&] {
            auto r = shell->invoke("git_clone", {{"repoPath", repo.string()}, {"url", bare.string()}});
            if (r.ok) return std::string();
            return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
        });
        qt::expect_row(c.what, got, c.error, 60s);
        if (c.error.empty()) {
            fs::path file = repo;
            for (std::size_t i = 0; i < c.levels; ++i) file /= "d";
            EXPECT_EQ(read_file(file / "f.txt"), "x\n") << c.what;
        }
    }
}

}  // namespace
}  // namespace quorvy::git_sync::test
