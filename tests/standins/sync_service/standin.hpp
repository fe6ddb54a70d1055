/*
 * Runs one service process for a fixture's lifetime and turns its control routes into typed calls.
 * The constructor starts the process and, with TLS, registers its CA file before a caller can send
 * anything. The helpers for tokens, settings, faults, journal and state go through control(),
 * which uses the shared sync_http_client() and reports trouble as test failures instead of
 * exceptions. auth() contacts nothing: it only packs the address and the caller's credentials into
 * engine settings.
 */
#pragma once
// The stand-in sync service as a test fixture: started on 127.0.0.1 at a free
// port (optionally over TLS with a throwaway CA), driven through its control
// routes, stopped with the fixture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "standins/sync_service/process.hpp"
#include "sync/engine/cloud_target.hpp"
#include "sync/engine/engine.hpp"

namespace quorvy::testing {

class SyncStandIn {
public:
    using Json = common::json::Json;

    // source_root() is static, so it can run before the members exist. The body needs process_
    // finished, because the CA file lies in the folder that process made.
    explicit SyncStandIn(bool tls = false) : tls_(tls), process_(source_root(), tls) {
        if (tls_) sync::set_sync_ca_file(process_.ca_file().string());
    }
    ~SyncStandIn() {
        // Members are destroyed after this body, so the setting changes while the server and its
        // folder still exist.
        if (tls_) sync::set_sync_ca_file("");
    }

    int port() const { return process_.port(); }
    std::string base() const { return process_.base(); }
    const fs::path& dir() const { return process_.dir(); }
    std::string log() const { return process_.log(); }

    // One control call; the answer's JSON (null when it failed, with a test failure).
    Json control(const std::string& method, const std::string& route, const Json& body = Json::object()) const {
        sync::SyncRequest req{method, base() + "/_control/" + route, {{"Content-Type", "application/json"}},
                              method == "GET" ? std::optional<std::string>() : std::optional<std::string>(body.dump())};
        auto answer = sync::sync_http_client().send(req);
        EXPECT_TRUE(answer.has_value()) << route << ": " << (answer ? "" : answer.error());
        if (!answer) return Json();
        EXPECT_EQ(answer->status, 200) << route << ": " << answer->body;
        // A non-200 answer is still parsed, since EXPECT_EQ does not return. Malformed JSON gives
        // a discarded value, not an exception.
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
        // The suffix is appended as it stands, so it must bring its own leading slash.
        cfg.base_url = base() + base_suffix;
        cfg.client_id = client_id;
        cfg.user_id = std::move(user);
        return cfg;
    }

private:
    static fs::path source_root() {
        const char* src = std::getenv("QUORVY_SOURCE_DIR");
        return src ? src : ".";
    }

    bool tls_;
    SyncServiceProcess process_;
};

}  // namespace quorvy::testing
