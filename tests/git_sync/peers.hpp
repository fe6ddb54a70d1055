#pragma once
// The git peers: git http-backend behind a small HTTP server with basic auth
// (tests/peers/git_http.py) and sshd with git-shell (tests/peers/sshd_git.sh),
// each on a free 127.0.0.1 port with its data in a temporary folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "git_app.hpp"
#include "ssh_term/sshd_git_peer.hpp"

namespace quorvy::git_sync::test {

class GitHttp {
public:
    // rate: bytes a second every answer's body is sent at (0: at once).
    GitHttp(std::string user, std::string password, std::uint64_t rate = 0)
        : user_(std::move(user)), password_(std::move(password)) {
        char tmpl[] = "/tmp/quorvy-git-http-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
        const std::string script = (fs::path(QUORVY_SOURCE_DIR) / "tests/peers/git_http.py").string();
        const std::string log = (root_ / "server.log").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (log_fd >= 0) ::dup2(log_fd, 2);
            if (rate > 0) ::setenv("GIT_HTTP_RATE", std::to_string(rate).c_str(), 1);
            ::execlp("python3", "python3", script.c_str(), root_.c_str(), user_.c_str(), password_.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (line.empty()) throw std::runtime_error("git http server did not start: " + read_file(log));
        port_ = std::stoi(line);
    }
    ~GitHttp() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    GitHttp(const GitHttp&) = delete;
    GitHttp& operator=(const GitHttp&) = delete;

    const fs::path& root() const { return root_; }
    std::string url(const std::string& repo) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + repo + ".git";
    }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

private:
    std::string user_, password_;
    fs::path root_;
    pid_t pid_ = -1;
    int port_ = 0;
};

using ssh_term::test::SshdGit;

}  // namespace quorvy::git_sync::test
