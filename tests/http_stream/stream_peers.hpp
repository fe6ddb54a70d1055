/*
 * Runs a Python event-stream server, plain and TLS, for as long as an SseServer lives, and builds
 * URLs for it. wait_events then polls what a HeadlessApp has recorded until the caller's predicate
 * accepts it or time runs out; ended serves as such a predicate's test for a closing event.
 */
#pragma once
// The event-stream test server and a wait for recorded events.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/time_scale.hpp"
#include "support/command_output.hpp"
#include "http_request/peers.hpp"
#include "support/headless_app.hpp"

namespace quorvy::testing {

struct SseServer {
    fs::path dir;
    int http = 0, https = 0;
    Process server;

    SseServer() {
        const char* src = std::getenv("QUORVY_SOURCE_DIR");
        fs::path peers = fs::path(src ? src : ".") / "tests" / "peers";
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/quorvy-sse-XXXXXX";
        dir = ::mkdtemp(tmpl);
        if (std::system(("bash " + (peers / "make_test_ca.sh").string() + " " + dir.string()).c_str()) != 0)
            throw std::runtime_error("make_test_ca.sh failed");
        http = free_port();
        https = free_port();
        server.start({"/usr/bin/python3", (peers / "sse_server.py").string(), std::to_string(http),
                      std::to_string(https), dir.string()},
                     dir / "sse.log");
        wait_for_port(http, "sse_server.py");
        wait_for_port(https, "sse_server.py (TLS)");
    }
    ~SseServer() {
        // The server logs into dir, so it stops before the folder goes.
        server.stop();
        // With an error code a failed removal cannot throw out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http) + path; }
    std::string tls_url(const std::string& path) const { return "https://localhost:" + std::to_string(https) + path; }
};

using Events = std::vector<std::pair<std::string, common::json::Json>>;

// Events whose names start with prefix, waiting until done says they are complete.
inline Events wait_events(HeadlessApp& app, const std::string& prefix, const std::function<bool(const Events&)>& done,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + scaled(limit);
    for (;;) {
        // Rebuilt from the whole record each round, so done judges the full list.
        Events mine;
        for (auto& e : app.events())
            if (e.first.starts_with(prefix)) mine.push_back(e);
        // A timeout does not throw: the caller gets the incomplete list and must check it.
        if (done(mine) || std::chrono::steady_clock::now() > until) return mine;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// An error counts as an end, so a failed stream need not wait out the limit.
inline bool ended(const Events& e, const std::string& done, const std::string& error) {
    for (auto& [name, _] : e)
        if (name == done || name == error) return true;
    return false;
}

}  // namespace quorvy::testing
