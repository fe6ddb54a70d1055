/*
 * Starts a Python HTTP server as a child process and gives tests the URLs of the repositories it
 * serves. The constructor makes the folder, forks, and blocks until the child has written one line
 * with its port to a pipe. url() builds addresses from that port, and the destructor ends the
 * child and reaps it, so the object must outlive each push to its URLs.
 */
#pragma once
// git http-backend behind basic auth (tests/peers/git_http.py), for the
// worktree tests that push over HTTP.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quorvy::agent_code::worktree::test {

namespace fs = std::filesystem;

// git http-backend behind basic auth (tests/peers/git_http.py); over TLS with
// the PEM certificate and key when given.
class HttpPeer {
public:
    explicit HttpPeer(const fs::path& dir, const fs::path& cert = {}, const fs::path& key = {})
        : dir_(dir), scheme_(cert.empty() ? "http" : "https") {
        fs::create_directories(dir);
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        std::string script = std::string(QUORVY_SOURCE_DIR) + "/tests/peers/git_http.py";
        // Made before the fork: the child only execs.
        std::vector<std::string> env_text;
        for (char** e = environ; e && *e; ++e) env_text.emplace_back(*e);
        if (!cert.empty()) {
            env_text.push_back("GIT_HTTP_TLS_CERT=" + cert.string());
            env_text.push_back("GIT_HTTP_TLS_KEY=" + key.string());
        }
        // The pointers are taken only once env_text has stopped growing: a later push_back could
        // move the strings and leave envp dangling.
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string python = "python3", folder = dir.string(), user = "user", secret = "secret";
        char* argv[] = {python.data(), script.data(), folder.data(), user.data(), secret.data(), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execve("/usr/bin/python3", argv, envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // Reads up to the newline. The parent has closed its own write end first, so a child that
        // exits without printing gives end of file and an empty line, not an endless wait.
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (line.empty()) throw std::runtime_error("git http peer did not start");
        port_ = std::stoi(line);
    }
    ~HttpPeer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::string url(const std::string& name) const {
        return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/" + name + ".git";
    }

private:
    fs::path dir_;
    std::string scheme_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace quorvy::agent_code::worktree::test
