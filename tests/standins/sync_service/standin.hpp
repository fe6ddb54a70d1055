#pragma once
// The stand-in sync service as a test fixture: started on 127.0.0.1 at a free
// port (optionally over TLS with a throwaway CA), driven through its control
// routes, stopped with the fixture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "http_request/peers.hpp"
#include "sync/cloud_target.hpp"
#include "sync/engine.hpp"

namespace quorvy::testing {

class SyncStandIn {
public:
    using Json = common::json::Json;

    explicit SyncStandIn(bool tls = false) : tls_(tls) {
        const char* src = std::getenv("QUORVY_SOURCE_DIR");
        const fs::path root = src ? src : ".";
        char tmpl[] = "/tmp/quorvy-sync-standin-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        port_ = free_port();
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         (root / "tests/standins/sync_service/sync_service.py").string(),
                                         std::to_string(port_)};
        if (tls_) {
            const std::string cmd = "bash " + (root / "tests/peers/make_test_ca.sh").string() + " " + dir_.string();
            if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_test_ca.sh failed");
            argv.insert(argv.end(), {"--tls", (dir_ / "server.pem").string(), (dir_ / "server.key").string()});
            sync::set_sync_ca_file((dir_ / "ca.pem").string());
        }
        server_.start(argv, dir_ / "sync_service.log");
        wait_for_port(port_, "sync_service.py");
    }
    ~SyncStandIn() {
        server_.stop();
        if (tls_) sync::set_sync_ca_file("");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    int port() const { return port_; }
    std::string base() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
    const fs::path& dir() const { return dir_; }
    std::string log() const { return read_text(dir_ / "sync_service.log"); }

    // One control call; the answer's JSON (null when it failed, with a test failure).
    Json control(const std::string& method, const std::string& route, const Json& body = Json::object()) const {
        sync::SyncRequest req{method, base() + "/_control/" + route, {{"Content-Type", "application/json"}},
                              method == "GET" ? std::optional<std::string>() : std::optional<std::string>(body.dump())};
        auto answer = sync::sync_http_client().send(req);
        EXPECT_TRUE(answer.has_value()) << route << ": " << (answer ? "" : answer.error());
        if (!answer) return Json();
        EXPECT_EQ(answer->status, 200) << route << ": " << answer->body;
        return Json::parse(answer->body, nullptr, false);
    }

    void token(const std::string& token, const std::string& user) const {
        control("POST", "token", {{"token", token}, {"user_id", user}});
    }
    void config(const Json& values) const { control("POST", "config", values); }
    void faults(const Json& list) const { control("POST", "faults", {{"faults", list}}); }
    Json journal() const { return control("GET", "journal")["journal"]; }
    void clear_journal() const { control("DELETE", "journal"); }
    Json state(const std::string& scope) const { return control("GET", "state?scope=" + sync::path_segment(scope)); }

    // Sign-in settings for this service.
    sync::engine::AuthCfg auth(const std::string& token, const std::string& client_id,
                               std::optional<std::string> user = std::nullopt, std::string base_suffix = "") const {
        sync::engine::AuthCfg cfg;
        cfg.token = common::SecretBytes(token);
        cfg.base_url = base() + base_suffix;
        cfg.client_id = client_id;
        cfg.user_id = std::move(user);
        return cfg;
    }

private:
    bool tls_;
    fs::path dir_;
    int port_ = 0;
    Process server_;
};

}  // namespace quorvy::testing
