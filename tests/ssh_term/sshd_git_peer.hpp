/*
 * Starts a git-serving sshd as a child process and ties its life to an object. The constructor
 * returns once the port accepts connections and throws if that fails; the destructor stops the
 * child and deletes its folder. Tests put repositories under repos(), hand them over with
 * give_repos() and reach them through url().
 */
#pragma once
// OpenSSH's sshd with git-shell on 127.0.0.1 (tests/peers/sshd_git.sh), on a
// free port with its data in a temporary folder, stopped on destruction.
#include <cstdlib>

#include "ssh_term/sshd_peer.hpp"

namespace quorvy::ssh_term::test {

class SshdGit {
public:
    SshdGit() {
        char tmpl[] = "/tmp/quorvy-sshd-git-XXXXXX";
        // mkdtemp writes the final name into its argument, so the template must be a writable
        // array.
        dir_ = ::mkdtemp(tmpl);
        port_ = free_port();
        const std::string script = (fs::path(QUORVY_SOURCE_DIR) / "tests/peers/sshd_git.sh").string();
        const std::string log = (dir_ / "sshd.log").string();
        const std::string port = std::to_string(port_);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The child's stderr goes to the log, which the parent quotes if the start fails.
            if (log_fd >= 0) ::dup2(log_fd, 2);
            ::execlp("bash", "bash", script.c_str(), dir_.c_str(), port.c_str(), nullptr);
            ::_exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!port_open(port_)) {
            // Gives up after 30 s, or at once when the child has already exited.
            if (std::chrono::steady_clock::now() > until || ::waitpid(pid_, nullptr, WNOHANG) == pid_)
                throw std::runtime_error("sshd did not start: " + read_file(log));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        fs::create_directories(dir_ / "repos");
    }
    ~SshdGit() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::error_code ec;
        // The error_code form reports failure without throwing, as a destructor needs.
        fs::remove_all(dir_, ec);
    }
    // A copy would signal the same process and delete the same folder a second time.
    SshdGit(const SshdGit&) = delete;
    SshdGit& operator=(const SshdGit&) = delete;

    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
    fs::path repos() const { return dir_ / "repos"; }
    std::string client_key() const { return read_file(dir_ / "client_ed25519"); }
    // Hands the served repositories to the git-shell user.
    void give_repos() const { (void)std::system(("chown -R quorvy-git '" + repos().string() + "'").c_str()); }
    std::string url(const std::string& scheme, const std::string& repo) const {
        return scheme + "quorvy-git@127.0.0.1:" + std::to_string(port_) + (repos() / (repo + ".git")).string();
    }

private:
    fs::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace quorvy::ssh_term::test
