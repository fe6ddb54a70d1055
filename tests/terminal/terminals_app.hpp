/*
 * Drives terminals through invoke and judges them by the events the application has gathered. The
 * id from create is what the other helpers take. Each query walks the event list afresh, and the
 * waits repeat a query until it holds or time runs out. Nothing here removes events, so a test
 * waiting for a text that has appeared before must tell the copies apart.
 */
#pragma once
// The headless application with helpers to open terminals and read their
// events.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "support/headless_app.hpp"

namespace quorvy::testing {

using Json = quorvy::common::json::Json;

class TerminalsApp : public HeadlessApp {
public:
    using HeadlessApp::HeadlessApp;

    // The id of a new terminal; fails the test when the create is refused.
    std::string create(Json args) {
        auto answer = invoke("terminal_create", std::move(args));
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        // The check above does not end the test, so a refused create hands back an empty id
        // instead of reading a missing field.
        return answer.ok ? answer.value["id"].get<std::string>() : std::string();
    }
    void write(const std::string& id, const std::string& data) {
        auto answer = invoke("terminal_write", Json{{"id", id}, {"data", data}});
        EXPECT_TRUE(answer.ok) << answer.value.dump();
    }
    std::string output(const std::string& id) {
        std::string text;
        for (const auto& [name, payload] : events())
            if (name == "terminal-output" && payload["id"] == id) text += payload["data"].get<std::string>();
        return text;
    }
    std::vector<Json> exits(const std::string& id) {
        std::vector<Json> list;
        for (const auto& [name, payload] : events())
            if (name == "terminal-exit" && payload["id"] == id) list.push_back(payload);
        return list;
    }
    // True when the output and exit events of this id are in that order: no
    // output after the exit.
    bool exit_after_output(const std::string& id) {
        bool exited = false;
        for (const auto& [name, payload] : events()) {
            if (payload.is_object() && payload.value("id", "") != id) continue;
            if (name == "terminal-exit") exited = true;
            if (name == "terminal-output" && exited) return false;
        }
        // False also when no exit has arrived.
        return exited;
    }
    static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // One last look after the deadline catches a condition that came true during the final
        // sleep, and gives a zero timeout one check.
        return done();
    }
    bool wait_exit(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        return wait_until([&] { return !exits(id).empty(); }, timeout);
    }
    bool wait_output(const std::string& id, const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        // The search runs over the joined text, so a match may span two events.
        return wait_until([&] { return output(id).find(text) != std::string::npos; }, timeout);
    }
};

}  // namespace quorvy::testing
