/*
 * Gives each test a fresh headless program and short ways into its state, its database and its
 * recorded events. SetUp cuts off the buses and then starts the shell; TearDown drops it, so
 * nothing in memory carries over between tests. State is reached through a callback that runs
 * under the lock, while SQL goes straight to the account database.
 */
#pragma once
// The real shell on the headless backend, with the vault state and the
// account database at hand.
#include <cstdlib>

#include "support.hpp"
#include "support/headless_app.hpp"

namespace quorvy::vault::test {

// Keeps a test away from the desktop's real buses.
inline void no_buses() {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvy-test-bus", 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorvy-test-bus", 1);
}

class VaultApp : public ::testing::Test {
protected:
    framework::AppHandle& handle() { return shell->app(); }
    SharedVault& shared() { return *vault_of(handle()); }
    sync::SyncDb& db() { return *handle().try_state<sync::SyncDb>(); }

    template <class F>
    auto with_state(F&& f) {
        // The guard lives until the callback has returned. The result is returned by value,
        // because a reference into the state would outlive the lock.
        auto guard = lock_state(shared()).value();
        return f(*guard);
    }
    void unlock(std::uint8_t fill = 1) {
        // Puts a key into the state directly, without a password or any stored key block.
        with_state([&](VaultState& s) { s.dek = dek_of(fill); });
    }
    void sql(const std::string& text) {
        auto r = db().with_conn([&](Connection& c) { return c.exec(text); });
        // A failed assertion leaves just this helper; the calling test runs on.
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    std::int64_t count(const std::string& text) {
        return db().with_conn([&](Connection& c) { return c.query_int(text); }).value();
    }
    std::string one(const std::string& text) {
        return db()
            .with_conn([&](Connection& c) -> std::expected<std::string, std::string> {
                // First row of the column; at throws when the query gave no rows.
                return sync::testing::column(c, text).at(0);
            })
            .value();
    }
    std::vector<Json> locked_events() {
        std::vector<Json> out;
        for (const auto& [name, payload] : shell->events())
            if (name == "vault:locked") out.push_back(payload);
        return out;
    }

    void SetUp() override {
        // Must come first, since the shell could otherwise read the real bus addresses while it
        // starts.
        no_buses();
        shell = std::make_unique<testing::HeadlessApp>();
    }
    void TearDown() override { shell.reset(); }

    std::unique_ptr<testing::HeadlessApp> shell;
};

}  // namespace quorvy::vault::test
