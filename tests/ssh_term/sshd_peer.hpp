#pragma once
// OpenSSH's sshd on 127.0.0.1 (tests/peers/sshd.sh), started per fixture on a
// free port with its data in a temporary folder, stopped on destruction.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.hpp"

namespace quorvy::ssh_term::test {

namespace fs = std::filesystem;

using quorvy::testing::free_port;

inline bool port_open(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Sshd {
public:
    // Host keys are copied from keys_from when given, so instances can share
    // them; sftp_subsystem, when given, is the command sshd runs for SFTP;
    // force_command, when given, the one it runs for every session.
    explicit Sshd(std::vector<std::string> key_types = {}, const fs::path& keys_from = {},
                  const std::string& sftp_subsystem = {}, const std::string& force_command = {}) {
        char tmpl[] = "/tmp/quorvy-sshd-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        if (!keys_from.empty())
            for (auto& e : fs::directory_iterator(keys_from))
                if (e.path().filename().string().starts_with("host_") || e.path().filename().string().starts_with("client_"))
                    fs::copy_file(e.path(), dir_ / e.path().filename());
        port_ = free_port();
        const fs::path script = fs::path(QUORVY_SOURCE_DIR) / "tests/peers/sshd.sh";
        std::vector<std::string> argv{"env"};
        if (!sftp_subsystem.empty()) argv.push_back("SFTP_SUBSYSTEM=" + sftp_subsystem);
        if (!force_command.empty()) argv.push_back("FORCE_COMMAND=" + force_command);
        argv.insert(argv.end(), {"bash", script.string(), dir_.string(), std::to_string(port_)});
        argv.insert(argv.end(), key_types.begin(), key_types.end());
        // Prepared before the fork: the child of a threaded process must not allocate.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const std::string log = (dir_ / "sshd.log").string();
        // Started from the main thread, sshd ends with the test program
        // however that ends; a thread's peer cannot, as the signal follows
        // the thread that forked.
        const bool main_thread = ::getpid() == ::gettid();
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (main_thread && (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)) ::_exit(127);
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) ::dup2(fd, 2);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!port_open(port_)) {
            if (std::chrono::steady_clock::now() > until || ::waitpid(pid_, nullptr, WNOHANG) == pid_)
                throw std::runtime_error("sshd did not start: " + read_file(dir_ / "sshd.log"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Sshd() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
    const fs::path& dir() const { return dir_; }
    std::string client_key() const { return read_file(dir_ / "client_ed25519"); }
    std::string client_rsa_pem() const { return read_file(dir_ / "client_rsa.pem"); }
    // The base64 blob of a host public key file.
    std::string host_key_blob64(const std::string& type) const {
        std::istringstream line(read_file(dir_ / ("host_" + type + ".pub")));
        std::string name, blob;
        line >> name >> blob;
        return blob;
    }

private:
    fs::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace quorvy::ssh_term::test
