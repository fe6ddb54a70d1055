// The platform lock against a real dbus-daemon: a stand-in screen saver and
// logind on a private bus send the signals that lock the vault.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "app_support.hpp"
#include "child_process.hpp"

namespace quorvy::vault::test {
namespace {

using namespace std::chrono_literals;

class PlatformLockTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus = new Child({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
        const std::string address = bus->line();
        ASSERT_FALSE(address.empty());
        no_buses();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        desktop = new Child({QUORVY_PYTHON3, QUORVY_SESSION_LOCK, address});
        ASSERT_EQ(desktop->line(), "ready");
        shell = new testing::HeadlessApp();
    }
    static void TearDownTestSuite() {
        platform_lock::stop();
        delete shell;
        if (desktop) desktop->say("quit");
        delete desktop;
        delete bus;
    }

    static framework::AppHandle& handle() { return shell->app(); }
    static bool unlocked() { return lock_state(*vault_of(handle())).value()->unlocked(); }
    static void unlock() { lock_state(*vault_of(handle())).value()->dek = dek_of(1); }
    static std::vector<std::string> reasons() {
        std::vector<std::string> out;
        for (const auto& [name, payload] : shell->events())
            if (name == "vault:locked") out.push_back(payload["reason"].get<std::string>());
        return out;
    }
    // The vault locks before its event is emitted: wait for both.
    static bool wait_locked(std::size_t events) {
        for (int i = 0; i < 300 && (unlocked() || reasons().size() < events); ++i)
            std::this_thread::sleep_for(10ms);
        return !unlocked();
    }

    static inline Child* bus = nullptr;
    static inline Child* desktop = nullptr;
    static inline testing::HeadlessApp* shell = nullptr;
};

TEST_F(PlatformLockTest, SessionSignalsLockTheVault) {
    EXPECT_TRUE(platform_lock::status().screen_lock);
    EXPECT_TRUE(platform_lock::status().suspend);
    // A live screen-lock hook makes "never" the idle default, and the answer says so.
    auto got = shell->invoke("vault_settings_get");
    ASSERT_TRUE(got.ok) << got.value;
    EXPECT_EQ(got.value["lockTimeoutMinutes"], 0);
    EXPECT_EQ(got.value["screenLockSignal"], true);
    EXPECT_EQ(got.value["suspendSignal"], true);

    unlock();
    ASSERT_EQ(desktop->say("screen on"), "ok");
    ASSERT_TRUE(wait_locked(1));
    EXPECT_EQ(reasons(), std::vector<std::string>{"screen_lock"});

    // Only the owner of the screen saver's name is believed; an unlock is no lock.
    unlock();
    ASSERT_EQ(desktop->say("spoof"), "ok");
    ASSERT_EQ(desktop->say("screen off"), "ok");
    ASSERT_EQ(desktop->say("sleep off"), "ok");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(unlocked());

    // A switched-off trigger is honoured; the other still locks.
    Json args = Json::object();
    args["patch"] = J(R"({"lockOnScreenLock":false})");
    ASSERT_TRUE(shell->invoke("vault_settings_set", args).ok);
    ASSERT_EQ(desktop->say("screen on"), "ok");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(unlocked());
    ASSERT_EQ(desktop->say("sleep on"), "ok");
    ASSERT_TRUE(wait_locked(2));
    EXPECT_EQ(reasons(), (std::vector<std::string>{"screen_lock", "suspend"}));

    // A second registration keeps the first and reports the live hooks.
    EXPECT_EQ(platform_lock::install(handle(), handle()), std::pair(true, true));
}

}  // namespace
}  // namespace quorvy::vault::test
