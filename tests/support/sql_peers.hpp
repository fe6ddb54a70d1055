#pragma once
// Throwaway PostgreSQL and MariaDB servers from tests/peers, one per TLS kind
// (a certificate signed by the test CA, a self-signed one, no TLS), each on a
// free port of 127.0.0.1 and 127.0.0.2 with its data in one temporary folder.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "http_request/peers.hpp"

namespace quorvy::testing {

enum class SqlEngine { postgres, mariadb };

// Stops the process `pid` (SIGSTOP) and waits until every one of its threads
// has stopped: kill() returns before they do, and a thread still running can
// answer a request sent just after it.
inline void stop_process(pid_t pid) {
    if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) throw std::runtime_error("cannot stop process " + std::to_string(pid));
    const auto all_stopped = [&] {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::string stat;
            std::getline(std::ifstream(task.path() / "stat"), stat);
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size()) continue;  // the thread has ended
            if (stat[close + 2] != 'T' && stat[close + 2] != 't') return false;
        }
        return !ec;
    };
    for (int i = 0; i < 2000 && !all_stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!all_stopped()) throw std::runtime_error("process " + std::to_string(pid) + " did not stop");
}

class SqlPeers {
public:
    explicit SqlPeers(SqlEngine engine) {
        const char* src = std::getenv("QUORVY_SOURCE_DIR");
        const fs::path peers = fs::path(src ? src : ".") / "tests" / "peers";
        char tmpl[] = "/tmp/quorvy-sql-peers-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ::chmod(dir_.c_str(), 0755);  // the servers run as their own users
        if (std::system(("bash " + (peers / "make_test_ca.sh").string() + " " + (dir_ / "certs").string()).c_str()))
            throw std::runtime_error("make_test_ca.sh failed");
        const std::string script = (peers / (engine == SqlEngine::postgres ? "postgres.sh" : "mariadb.sh")).string();
        try {
            auto start = [&](const char* kind) {
                ports_[kind] = free_port();
                servers_[kind] = std::make_unique<Process>();
                servers_[kind]->start({"bash", script, (dir_ / kind).string(), std::to_string(ports_[kind]), kind,
                                       (dir_ / "certs").string()},
                                      dir_ / (std::string(kind) + ".out"));
            };
            // All three set up their data folders at once. A server whose port
            // another program took meanwhile ends, and starts again on another.
            for (const char* kind : {"ca", "self", "none"}) start(kind);
            for (const char* kind : {"ca", "self", "none"})
                for (int attempt = 1; !wait_ready(engine, *servers_[kind], ports_[kind]); ++attempt) {
                    if (attempt == 5)
                        throw std::runtime_error(std::string(engine == SqlEngine::postgres ? "PostgreSQL" : "MariaDB") +
                                                 " did not start on port " + std::to_string(ports_[kind]));
                    servers_[kind]->stop();
                    std::error_code ec;
                    fs::remove_all(dir_ / kind, ec);
                    start(kind);
                }
        } catch (...) {
            servers_.clear();
            std::error_code ec;
            fs::remove_all(dir_, ec);
            throw;
        }
    }
    ~SqlPeers() {
        servers_.clear();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    int port(const std::string& kind) const { return ports_.at(kind); }
    std::string ca() const { return (dir_ / "certs" / "ca.pem").string(); }
    const fs::path& dir() const { return dir_; }

private:
    // True once this server listens on its port (and, for PostgreSQL, takes logins).
    static bool wait_ready(SqlEngine engine, Process& server, int port) {
        bool ours = false;
        for (int i = 0; i < 1200 && !server.exited() && !(ours = listens_on(server.pid(), port)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!ours) return false;
        if (engine != SqlEngine::postgres) return true;
        // The port opens a moment before the server accepts logins.
        const std::string probe = "pg_isready -q -h 127.0.0.1 -p " + std::to_string(port);
        for (int i = 0; i < 100 && std::system(probe.c_str()) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
    }

    fs::path dir_;
    std::map<std::string, int> ports_;
    std::map<std::string, std::unique_ptr<Process>> servers_;
};

}  // namespace quorvy::testing
