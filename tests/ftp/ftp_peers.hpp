/*
 * Runs the ftp commands end to end for the test suites that derive from the fixture. SetUp builds
 * the application and starts its loop; a test then calls make_base, fills the folder with
 * write_disk, hands it to the server's login with own, and opens a session with connected. From
 * there call, ok_call and error_of go through invoke, which turns a command's result or error into
 * an Answer, while events from the backend land in a list shared under a mutex. The servers start
 * on first use and outlive single tests, so the per-test folder keeps tests apart.
 */
#pragma once
// FTP servers from tests/peers (vsftpd plain and with explicit TLS, pure-ftpd)
// on free loopback ports with temporary folders, each in its own process
// group so a test can kill the server with every session process it forked;
// plus a headless application that connects to them and to the SFTP side of
// sshd through the module's command functions.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include <mutex>

#include "framework/framework.hpp"
#include "framework/headless/headless_backend.hpp"
#include "ftp/ftp.hpp"
#include "ssh_known_hosts/prompt.hpp"
#include "ssh_term/sshd_peer.hpp"
#include "support/headless_app.hpp"

namespace quorvy::ftp::test {

namespace fs = std::filesystem;
using Json = common::json::Json;
using ssh_term::test::free_port;
using ssh_term::test::port_open;
using ssh_term::test::read_file;
using ssh_term::test::Sshd;
using namespace std::chrono_literals;

// Owns one server: the temporary folder, the port and the process group led by pid_. A pid_ of -1
// means there is nothing to kill.
class ScriptPeer {
public:
    ScriptPeer(const std::string& script, std::vector<std::string> extra = {}) {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/quorvy-ftpd-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        port_ = free_port();
        // The script gets its folder, its port and then the extras, for example: bash
        // .../vsftpd.sh /tmp/quorvy-ftpd-ab12cd 40123 plain.
        std::vector<std::string> argv{"bash", (fs::path(QUORVY_SOURCE_DIR) / "tests/peers" / script).string(),
                                      dir_.string(), std::to_string(port_)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // Prepared before the fork: the child of a threaded process must not allocate.
        std::vector<char*> args;
        // These pointers go into argv's own strings, so argv must not change from here on. execvp
        // finds the end of the list by the null pointer.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const std::string log = (dir_ / "peer.log").string();
        pid_ = ::fork();
        // Parent and child both call setpgid, because either may run first after the fork;
        // whichever does, the group exists before the parent can signal it.
        if (pid_ == 0) {
            ::setpgid(0, 0);
            // Just stderr goes to the log, which the exception below quotes when the start fails.
            // If the log can't be opened, the child keeps the stderr it inherited.
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) ::dup2(fd, 2);
            ::execvp("bash", args.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
        // An open port is the sign that the server is ready. A script that exits early is noticed
        // by waitpid at the next poll, so a broken setup fails at once instead of after 30
        // seconds.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!port_open(port_)) {
            if (std::chrono::steady_clock::now() > until || ::waitpid(pid_, nullptr, WNOHANG) == pid_)
                throw std::runtime_error(script + " did not start: " + read_file(dir_ / "peer.log"));
            std::this_thread::sleep_for(20ms);
        }
    }
    // The processes go first, so that none is still writing into the folder while it is removed.
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~ScriptPeer() {
        kill_all();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A copy would signal the same group and remove the same folder a second time.
    ScriptPeer(const ScriptPeer&) = delete;
    ScriptPeer& operator=(const ScriptPeer&) = delete;

    // The server and every session process it started: those leave the process
    // group, so they are found by this peer's own folder on their command line.
    void kill_all() {
        // Lets a test kill the server itself and the destructor call this again. Without the
        // check, a pid_ of -1 would make kill(-pid_) aim at process 1.
        if (pid_ <= 0) return;
        // Every process is stopped before any is killed: a session's parent
        // that outlived its child by a moment would still tell the client
        // "500 OOPS: child died" instead of the connection just ending.
        for (int signal : {SIGSTOP, SIGKILL}) {
            ::kill(-pid_, signal);
            // The scan is repeated for SIGKILL rather than reusing the first list, so a process
            // that appeared between the two passes is still found.
            for (const auto& e : fs::directory_iterator("/proc")) {
                const std::string name = e.path().filename().string();
                // Process folders in /proc are named by number; this skips entries such as "self"
                // or "meminfo", on which stoi would throw.
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                // The folder name from mkdtemp is unique, so the match leaves other peers running,
                // even those started from the same script.
                if (read_file(e.path() / "cmdline").find(dir_.string()) != std::string::npos)
                    ::kill(std::stoi(name), signal);
            }
        }
        ::waitpid(pid_, nullptr, 0);
        // Once waited for, the number may be given to an unrelated process, so it must not be
        // signalled again.
        pid_ = -1;
    }
    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A new value needs a case in kind_name, connect_args and make_base. Without one they fall through
// to "?", to empty arguments and to an unset disk_.
enum class Kind { VsftpdPlain, VsftpdTls, PureFtpd, Sftp };

// Also serves as the suffix of parameterised test names, where gtest accepts letters, digits and
// underscores; hence "vsftpd_tls" with no dash.
inline std::string kind_name(Kind k) {
    switch (k) {
        case Kind::VsftpdPlain: return "vsftpd";
        case Kind::VsftpdTls: return "vsftpd_tls";
        case Kind::PureFtpd: return "pure_ftpd";
        case Kind::Sftp: return "sftp";
    }
    return "?";
}

// Gives root and what lies below it to the user. lchown changes a symbolic link itself and not its
// target, so a link can't pass ownership on to a file outside the tree. A failed change is
// ignored, but an unknown user throws.
inline void own_tree(const fs::path& root, const std::string& user) {
    const passwd* pw = ::getpwnam(user.c_str());
    if (!pw) throw std::runtime_error("no user " + user);
    auto own = [&](const fs::path& p) { (void)::lchown(p.c_str(), pw->pw_uid, pw->pw_gid); };
    own(root);
    for (auto& e : fs::recursive_directory_iterator(root)) own(e.path());
}

// value holds the command's result when ok is true, otherwise its error text as a JSON string.
struct Answer {
    bool ok = false;
    Json value;
};

class Remote : public ::testing::Test {
protected:
    // A function-local static: the server starts when a test first asks for it, is shared by later
    // tests in this process and is stopped at exit. A test that kills it leaves it dead for those
    // that follow.
    static ScriptPeer& vsftpd() {
        static ScriptPeer p("vsftpd.sh", {"plain"});
        return p;
    }
    static ScriptPeer& vsftpd_tls() {
        static ScriptPeer p("vsftpd.sh", {"tls"});
        return p;
    }
    static ScriptPeer& pure_ftpd() {
        static ScriptPeer p("pure_ftpd.sh");
        return p;
    }
    static Sshd& peer() {
        static Sshd sshd;
        return sshd;
    }

    void SetUp() override {
        // The callback can run on another thread than the test's, so events_ is touched under the
        // mutex here and in events_named.
        auto backend = std::make_unique<framework::headless::HeadlessBackend>(
            [this](const std::string& name, const Json& payload) {
                std::lock_guard lock(events_mutex_);
                events_.emplace_back(name, payload);
            });
        // Taken before the move below, after which the local backend is empty.
        backend_ = backend.get();
        framework::Context context;
        context.config.identifier = "com.quorvy.app";
        context.config.product_name = "Quorvy";
        framework::Builder builder;
        auto built = builder.build(std::move(context), std::move(backend));
        // A failure here ends SetUp and skips the test body, but TearDown still runs; that is why
        // it checks app_ before using it.
        ASSERT_TRUE(built) << built.error();
        app_ = std::move(*built);
        // run() holds its thread until TearDown calls exit, so it can't be called here directly.
        // wait_ready keeps the test from issuing commands before the loop is up.
        loop_ = std::thread([this] { app_->run(); });
        backend_->wait_ready();
    }
    // The module is shut down while the application still runs. SSL_CERT_FILE is unset so that one
    // test's CA doesn't carry over into the next, and disk_ is empty if the test never called
    // make_base. The loop thread has to be joined, since destroying a joinable std::thread ends
    // the process.
    void TearDown() override {
        ftp::shutdown();
        unsetenv("SSL_CERT_FILE");
        std::error_code ec;
        if (!disk_.empty()) fs::remove_all(disk_, ec);
        if (app_) {
            app_->exit(0);
            loop_.join();
        }
    }

    framework::AppHandle* app() { return app_.get(); }
    // Returns copies in order of arrival, so a caller can poll it and use back() for the latest
    // without holding the lock.
    std::vector<Json> events_named(const std::string& name) {
        std::lock_guard lock(events_mutex_);
        std::vector<Json> out;
        for (auto& [n, p] : events_)
            if (n == name) out.push_back(p);
        return out;
    }
    template <class P>
    bool wait_for(P&& done, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        // One last look after the deadline, for a condition that came true during the final sleep.
        return done();
    }

    // The commands, called as the dispatcher would with these arguments.
    Answer invoke(const std::string& cmd, const Json& a) {
        // A missing key becomes an empty string here, while opt turns a missing or null key into
        // no value: connect_args gives no privateKey, so ftp_connect receives nullopt for it.
        auto text = [&](const char* k) { return a.contains(k) ? a[k].get<std::string>() : std::string(); };
        auto opt = [&](const char* k) -> std::optional<std::string> {
            if (!a.contains(k) || a[k].is_null()) return std::nullopt;
            return a[k].get<std::string>();
        };
        const std::string id = text("connId");
        // Starts out as an error, so a name that matches no branch below is answered with "no such
        // command".
        std::expected<Json, std::string> r = std::unexpected(std::string("no such command"));
        if (cmd == "ftp_connect")
            r = ftp_connect(app(), id, text("protocol"), text("host"), a["port"].get<std::uint16_t>(), text("username"),
                            opt("password"), opt("privateKey"), opt("passphrase"));
        else if (cmd == "ftp_disconnect") r = ftp_disconnect(app(), id);
        else if (cmd == "ftp_disconnect_all") r = ftp_disconnect_all(app());
        else if (cmd == "ftp_check") r = ftp_check(app(), id);
        else if (cmd == "ftp_list_dir")
            r = ftp_list_dir(app(), id, text("path"),
                             a.contains("showHidden") ? std::optional<bool>(a["showHidden"].get<bool>()) : std::nullopt);
        else if (cmd == "ftp_mkdir") r = ftp_mkdir(app(), id, text("path"));
        else if (cmd == "ftp_rename") r = ftp_rename(app(), id, text("from"), text("to"));
        else if (cmd == "ftp_delete") r = ftp_delete(app(), id, text("path"), a["isDir"].get<bool>());
        else if (cmd == "ftp_chmod") r = ftp_chmod(app(), id, text("path"), a["mode"].get<std::uint32_t>());
        else if (cmd == "ftp_read_text") r = ftp_read_text(app(), id, text("path"));
        else if (cmd == "ftp_write_text")
            r = ftp_write_text(app(), id, text("path"), text("content"),
                               a.contains("expectedMtime") && !a["expectedMtime"].is_null()
                                   ? std::optional<std::int64_t>(a["expectedMtime"].get<std::int64_t>())
                                   : std::nullopt);
        else if (cmd == "ftp_upload")
            r = ftp_upload(app(), id, text("transferId"), text("localPath"), text("remotePath"));
        else if (cmd == "ftp_download")
            r = ftp_download(app(), id, text("transferId"), text("remotePath"), text("localPath"), opt("localDir"));
        else if (cmd == "ftp_transfer_cancel") r = ftp_transfer_cancel(app(), text("transferId"));
        else if (cmd == "ftp_upload_begin")
            r = ftp_upload_begin(app(), id, text("transferId"), text("remotePath"), a["size"].get<std::uint64_t>());
        else if (cmd == "ftp_upload_chunk") r = ftp_upload_chunk(app(), text("transferId"), text("dataBase64"));
        else if (cmd == "ftp_upload_finish") r = ftp_upload_finish(app(), text("transferId"));
        else if (cmd == "ftp_local_list") r = ftp_local_list(app(), opt("path"));
        else if (cmd == "ftp_local_mkdir") r = ftp_local_mkdir(app(), text("path"), text("root"));
        else if (cmd == "ftp_local_read_text") r = ftp_local_read_text(app(), text("path"));
        else if (cmd == "ftp_local_write_text")
            r = ftp_local_write_text(app(), text("path"), text("content"),
                                     a.contains("expectedMtime") && !a["expectedMtime"].is_null()
                                         ? std::optional<std::int64_t>(a["expectedMtime"].get<std::int64_t>())
                                         : std::nullopt);
        else if (cmd == "ftp_local_open") r = ftp_local_open(app(), text("path"));
        else if (cmd == "ftp_local_reveal") r = ftp_local_reveal(app(), text("path"));
        else if (cmd == "ftp_local_export")
            r = ftp_local_export(app(), a["sources"].get<std::vector<common::LocalPath>>(), text("dest"));
        else if (cmd == "ftp_connect_vault") r = ftp_connect_vault(app(), id);
        else if (cmd == "ftp_external_list") r = ftp_external_list(app());
        else if (cmd == "ftp_external_open") r = ftp_external_open(app(), id, text("remotePath"), text("editorId"));
        else if (cmd == "ftp_external_stop") r = ftp_external_stop(app(), text("id"), a.value("force", false));
        else if (cmd == "ftp_external_stop_conn") r = ftp_external_stop_conn(app(), id, a.value("force", false));
        else if (cmd == "ftp_external_resolve") r = ftp_external_resolve(app(), text("id"), text("action"));
        if (!r) return {false, Json(r.error())};
        return {true, std::move(*r)};
    }

    // Asking for the port starts the server if it isn't running yet, so these arguments are ready
    // to connect with.
    Json connect_args(Kind k, const std::string& id) {
        switch (k) {
            case Kind::VsftpdPlain:
                return {{"connId", id}, {"protocol", "ftp"}, {"host", "127.0.0.1"}, {"port", vsftpd().port()},
                        {"username", "quorvy-ftp"}, {"password", "ftp-secret"}};
            case Kind::VsftpdTls:
                // OpenSSL takes its default CA certificates from the file this variable names, so
                // it has to be set before ftp_connect checks the server's certificate.
                setenv("SSL_CERT_FILE", (vsftpd_tls().dir() / "ca.pem").c_str(), 1);
                return {{"connId", id}, {"protocol", "ftps"}, {"host", "127.0.0.1"}, {"port", vsftpd_tls().port()},
                        {"username", "quorvy-ftp"}, {"password", "ftp-secret"}};
            case Kind::PureFtpd:
                return {{"connId", id}, {"protocol", "ftp"}, {"host", "127.0.0.1"}, {"port", pure_ftpd().port()},
                        {"username", "quorvy"}, {"password", "pure-secret"}};
            case Kind::Sftp:
                return {{"connId", id}, {"protocol", "sftp"}, {"host", "127.0.0.1"}, {"port", peer().port()},
                        {"username", "quorvy-pw"}, {"password", "pw-secret"}};
        }
        return {};
    }

    // ftp_connect, answering a host-key question with yes.
    Answer connect(const Json& args) {
        // Counts earlier prompts so that an old one isn't answered again: with one already
        // recorded, it takes a second for the size, 2, to exceed before.
        const auto before = events_named("ssh:host_key_prompt").size();
        // ftp_connect may wait for the host-key answer, so it runs on another thread while this
        // one watches for the question. After one answer the loop ends and get() waits for the
        // outcome.
        auto run = std::async(std::launch::async, [&] { return invoke("ftp_connect", args); });
        while (run.wait_for(10ms) != std::future_status::ready) {
            auto prompts = events_named("ssh:host_key_prompt");
            if (prompts.size() > before) {
                EXPECT_TRUE(
                    ssh_known_hosts::prompt::ssh_host_key_respond(prompts.back()["requestId"].get<std::uint64_t>(), true));
                break;
            }
        }
        return run.get();
    }
    // The check is non-fatal: after a failed connect the test goes on, and the returned value is
    // the error text.
    Json connected(Kind k, const std::string& id = "c1") {
        auto r = connect(connect_args(k, id));
        EXPECT_TRUE(r.ok) << kind_name(k) << ": " << r.value.dump();
        return r.value;
    }

    // A fresh folder for this test: its path on disk and as the client names it.
    void make_base(Kind k) {
        // Gives names such as t4711-0 and t4711-1. The counter separates tests in one process, the
        // process id separates runs that share the SFTP user's home.
        static std::atomic<int> counter{0};
        const std::string leaf = "t" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        switch (k) {
            case Kind::VsftpdPlain:
                disk_ = vsftpd().dir() / "root" / leaf;
                remote_ = disk_.string();
                user_ = "quorvy-ftp";
                break;
            case Kind::VsftpdTls:
                disk_ = vsftpd_tls().dir() / "root" / leaf;
                remote_ = disk_.string();
                user_ = "quorvy-ftp";
                break;
            case Kind::PureFtpd:
                disk_ = pure_ftpd().dir() / "root" / leaf;
                // This login sees the server's root folder as "/", so <dir>/root/t4711-3 on disk
                // is /t4711-3 to the client. The other servers are given the full path on disk.
                remote_ = "/" + leaf;
                user_ = "nobody";
                break;
            case Kind::Sftp:
                (void)peer();  // makes the user and its home
                disk_ = fs::path("/home/quorvy-pw") / leaf;
                remote_ = disk_.string();
                user_ = "quorvy-pw";
                break;
        }
        fs::create_directories(disk_);
    }
    // Creates missing parent folders and replaces old content. A new file belongs to the user
    // running the tests until own() is called; rewriting an existing one keeps its owner.
    void write_disk(const std::string& rel, const std::string& bytes) {
        fs::create_directories((disk_ / rel).parent_path());
        std::ofstream(disk_ / rel, std::ios::binary) << bytes;
    }
    // Call it after make_base and the writes, as files added later are not covered.
    void own() { own_tree(disk_, user_); }
    std::string remote(const std::string& rel) const { return remote_ + "/" + rel; }

    // args is taken by value so the default connection "c1" can be filled in. Commands that take
    // no connection ignore it.
    Answer call(const std::string& cmd, Json args) {
        if (!args.contains("connId")) args["connId"] = "c1";
        return invoke(cmd, args);
    }
    Json ok_call(const std::string& cmd, Json args) {
        auto r = call(cmd, std::move(args));
        EXPECT_TRUE(r.ok) << cmd << ": " << r.value.dump();
        return r.value;
    }
    // An unexpected success fails the test and returns the result as text, so the caller's
    // comparison shows what came back.
    std::string error_of(const std::string& cmd, Json args) {
        auto r = call(cmd, std::move(args));
        EXPECT_FALSE(r.ok) << cmd << " answered " << r.value.dump();
        return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
    }

    // Declared first, so it is set up before the application is built and destroyed after it.
    quorvy::testing::TempHome home_;
    framework::headless::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<framework::App> app_;
    std::thread loop_;
    std::mutex events_mutex_;
    std::vector<std::pair<std::string, Json>> events_;
    // disk_ and remote_ name the same folder, as the test and as the client see it; user_ is the
    // account own() gives it to. make_base sets them together.
    fs::path disk_;
    std::string remote_;
    std::string user_;
};

}  // namespace quorvy::ftp::test
