/*
 * Starts a Python sync service as a child process and gives tests the address and credentials to
 * reach it. A test points the engine at base() or auth(), may inject faults, and afterwards reads
 * the service's journal to see which pushes arrived. The control calls and the engine's own
 * traffic go to the same port. The process and its log directory live as long as the StandIn
 * object.
 */
#pragma once
// A fresh account database, SQL helpers over it, and the stand-in sync
// service started on a free port for the length of a test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/json_canonical.hpp"
#include "http_request/peers.hpp"
#include "sync/engine/cloud_target.hpp"
#include "sync/db/db.hpp"
#include "sync_db/support.hpp"

namespace quorvy::sync::push_testing {

using Json = common::json::Json;
namespace fs = std::filesystem;

using testing::J;

using DbFixture = testing::AccountDbTest;

// The stand-in sync service (tests/standins/sync_service) on 127.0.0.1.
class StandIn {
public:
    StandIn() {
        // Without this variable the script is looked up from the current directory, which must
        // then be the source root.
        const char* src = std::getenv("QUORVY_SOURCE_DIR");
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/quorvy-standin-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        const auto script = fs::path(src ? src : ".") / "tests/standins/sync_service/sync_service.py";
        port_ = quorvy::testing::start_listening(
            process_,
            [&](int port) {
                // The token and user id here must agree with those auth() returns.
                return std::vector<std::string>{"/usr/bin/python3", script.string(), std::to_string(port), "--token",
                                                "tok=u1"};
            },
            dir_ / "service.log", "sync_service.py");
    }
    ~StandIn() {
        // The service goes first because its log is inside the directory removed next. The
        // error_code overload reports a failed removal without throwing from the destructor.
        process_.stop();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    engine::AuthCfg auth() const {
        return {common::SecretBytes(std::string_view("tok")), base(), "client-1", std::string("u1")};
    }

    // A control route; the answer's JSON (null when it does not parse).
    Json control(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
        SyncRequest req{method, base() + "/_control/" + path, {{"Content-Type", "application/json"}}, std::nullopt};
        if (body) req.body = *common::json::write_compact(*body);
        auto answer = sync_http_client().send(req);
        // A failed send is recorded as a test failure, and the caller then receives a null Json.
        EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
        if (!answer) return Json();
        auto v = common::json::read(answer->body, {.refuse_duplicates = false});
        return v ? *v : Json();
    }
    // The answer is dropped, but a request that could not be sent still fails the test inside
    // control().
    void faults(const Json& list) { control("POST", "faults", Json{{"faults", list}}); }
    // The journal's push requests: the number of ops of each.
    std::vector<std::size_t> push_sizes() {
        // Pushes whose body is not an object are left out, so this list can be shorter than the
        // one from push_bodies().
        std::vector<std::size_t> sizes;
        const Json journal = control("GET", "journal");
        for (const auto& e : journal["journal"])
            if (e.value("route", "") == "push" && e["body"].is_object()) sizes.push_back(e["body"]["ops"].size());
        return sizes;
    }
    std::vector<Json> push_bodies() {
        std::vector<Json> bodies;
        // Held in a local because the loop walks references into it.
        const Json journal = control("GET", "journal");
        for (const auto& e : journal["journal"])
            if (e.value("route", "") == "push") bodies.push_back(e["body"]);
        return bodies;
    }

private:
    fs::path dir_;
    int port_ = 0;
    quorvy::testing::Process process_;
};

}  // namespace quorvy::sync::push_testing
