/*
 * Provides the fixture that the SSH terminal tests derive from. SetUp prepares and unlocks the
 * vault, peer() supplies the server, and save_connection stores an item whose id the commands
 * accept. Host trust is gained by connecting on a second thread while the test thread waits for
 * the prompt event and accepts it.
 */
#pragma once
// A headless shell with an unlocked vault, an sshd peer, and helpers to save
// connections, trust the peer's host key and watch events.
#include <gtest/gtest.h>

#include <future>

#include "master_support.hpp"
#include "ssh_known_hosts/ssh_known_hosts.hpp"
#include "ssh_term/ssh_term.hpp"
#include "sshd_peer.hpp"

namespace quorvy::ssh_term::test {

using Json = common::json::Json;
using namespace std::chrono_literals;

// Holds no key, so the password is the only way in. The fields are positional: host, port, user,
// password, key, passphrase.
inline SshCredentials password_user(std::uint16_t port) {
    return SshCredentials{"127.0.0.1", port, "quorvy-pw", std::string("pw-secret"), std::nullopt, std::nullopt};
}

class SshApp : public vault::test::MasterApp {
protected:
    void SetUp() override {
        MasterApp::SetUp();
        bootstrap();
        unlock_with(vault::test::kPass);
    }

    // One sshd for the whole program, stopped when it exits.
    static Sshd& peer() {
        // Started by the first call and shared by all tests in the program, so a test must not
        // leave it in a changed state.
        static Sshd sshd;
        return sshd;
    }
    framework::AppHandle& app() { return handle(); }

    // A saved SFTP connection for the key user.
    std::string save_connection(std::uint16_t port, const std::string& host = "127.0.0.1") {
        // The private key is the shared peer's, whatever port and host are passed.
        return ok("vault_put_item",
                  vault::test::args({{"item", Json{{"type", "sftp"},
                                                   {"name", "peer"},
                                                   {"data", Json{{"host", host},
                                                                 {"port", port},
                                                                 {"username", "quorvy-key"},
                                                                 {"privateKey", peer().client_key()}}}}}}))["id"];
    }

    std::vector<Json> events_named(const std::string& name) {
        std::vector<Json> out;
        for (auto& [n, p] : shell->events())
            if (n == name) out.push_back(p);
        return out;
    }
    // Polls every 5 ms on the calling thread. The deadline is checked first, so a limit of zero
    // returns false without calling done.
    template <class P>
    bool wait_for(P&& done, std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Counts all events of that name recorded so far, not just new ones.
    bool wait_events(const std::string& name, std::size_t count) {
        return wait_for([&] { return events_named(name).size() >= count; });
    }

    // An attended connect whose host-key question is accepted.
    std::expected<Connected, std::string> connect_accepting(SshCredentials creds) {
        // Counted before the connect starts; otherwise its prompt could slip into the count and
        // the wait would miss it.
        const auto before = events_named("ssh:host_key_prompt").size();
        auto run = std::async(std::launch::async, [&] { return connect_ssh(app(), "given", creds, false); });
        // If no question appears within 10 s, the connect's own result is returned. A host that is
        // already trusted therefore takes the full wait.
        if (!wait_events("ssh:host_key_prompt", before + 1)) return run.get();
        auto r = shell->invoke("ssh_host_key_respond",
                               {{"requestId", events_named("ssh:host_key_prompt").back()["requestId"]}, {"accept", true}});
        EXPECT_TRUE(r.ok);
        return run.get();
    }
    void trust_peer() { ASSERT_TRUE(connect_accepting(password_user(peer().port())).has_value()); }
};

}  // namespace quorvy::ssh_term::test
