#pragma once
// The stand-in sync service as a process: started on 127.0.0.1 at a free port
// (optionally over TLS with a throwaway CA in its folder), stopped and its
// folder removed with the object. No test framework needed, so benchmarks
// use it too.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "http_request/peers.hpp"

namespace quorvy::testing {

class SyncServiceProcess {
public:
    SyncServiceProcess(const fs::path& source_root, bool tls, std::vector<std::string> extra_args = {})
        : tls_(tls) {
        char tmpl[] = "/tmp/quorvy-sync-standin-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        if (tls_) {
            const std::string cmd =
                "bash " + (source_root / "tests/peers/make_test_ca.sh").string() + " " + dir_.string();
            if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_test_ca.sh failed");
        }
        auto argv_for = [&](int port) {
            std::vector<std::string> argv = {"/usr/bin/python3",
                                             (source_root / "tests/standins/sync_service/sync_service.py").string(),
                                             std::to_string(port)};
            if (tls_) argv.insert(argv.end(), {"--tls", (dir_ / "server.pem").string(), (dir_ / "server.key").string()});
            argv.insert(argv.end(), extra_args.begin(), extra_args.end());
            return argv;
        };
        port_ = start_listening(server_, argv_for, dir_ / "sync_service.log", "sync_service.py");
    }
    ~SyncServiceProcess() {
        server_.stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    SyncServiceProcess(const SyncServiceProcess&) = delete;
    SyncServiceProcess& operator=(const SyncServiceProcess&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return server_.pid(); }
    const fs::path& dir() const { return dir_; }
    // The CA that signed the TLS certificate (tls only).
    fs::path ca_file() const { return dir_ / "ca.pem"; }
    std::string base() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return read_text(dir_ / "sync_service.log"); }

private:
    bool tls_;
    fs::path dir_;
    int port_ = 0;
    Process server_;
};

}  // namespace quorvy::testing
