// Peers that trickle or flood without pause against waits that restart on
// every byte: forge cards dripped a byte every 6 s, and SSH servers that send
// lines before their version line, or packets after it, without a pause. Each
// row checks the answer, that it came by the overall limit and how far the
// resident memory rose (support/hostile_row.hpp).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "git_link_card/fetch.hpp"
#include "support/headless_app.hpp"
#include "support/hostile_peer.hpp"
#include "support/hostile_row.hpp"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

// libssh2 1.10 keeps the crypto state of a handshake it never finished when
// the session is freed; the fast unwinder stops inside libcrypto.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace {

namespace qt = quorvy::testing;
namespace card = quorvy::git_link_card;
using Json = quorvy::common::json::Json;
using namespace std::chrono_literals;

// Sends `bytes` one at a time, `every` apart, until the client is gone.
void trickle(qt::HostilePeer& peer, int fd, std::string_view bytes, std::chrono::milliseconds every) {
    for (std::size_t i = 0;; i = (i + 1) % bytes.size()) {
        if (!peer.send_all(fd, bytes.substr(i, 1))) return;
        const auto until = std::chrono::steady_clock::now() + every;
        while (std::chrono::steady_clock::now() < until) {
            if (peer.stopping()) return;
            pollfd p{fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 50) > 0) return;
        }
    }
}

// A forge whose answer head comes at once and whose body a byte every 6 s:
// every wait for body data is within its 8 s.
std::unique_ptr<qt::HostilePeer> dripping_forge() {
    return std::make_unique<qt::HostilePeer>([](qt::HostilePeer& p, int fd) {
        if (p.read_until(fd, "\r\n\r\n").empty()) return;
        if (p.send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"))
            trickle(p, fd, "[\"a dripping answer\"]", 6s);
    });
}

std::string code_of(const std::expected<Json, card::FetchErr>& r) { return r ? "json" : r.error().code(); }

std::string error_of(const qt::HeadlessApp::Answer& a) {
    if (a.ok) return "ok";
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// An unencrypted SSH_MSG_IGNORE packet, padded to the cipher block of 8.
std::string ignore_packet() {
    const std::string payload = std::string(1, '\x02') + be32(1000) + std::string(1000, 'i');
    std::size_t padding = 8 - (payload.size() + 5) % 8;
    if (padding < 4) padding += 8;
    return be32(static_cast<std::uint32_t>(1 + payload.size() + padding)) + static_cast<char>(padding) + payload +
           std::string(padding, '\0');
}

}  // namespace

// A card's requests share one deadline, and so does a request on its own.
TEST(DeadlinePeers, ForgeAnswersDrippedWithinEachWaitEndAtTheCardsLimit) {
    auto shared = card::fetch::shared();
    ASSERT_TRUE(shared) << shared.error();
    const auto limit = card::fetch::kCardLimit + 5s;
    {
        auto forge = dripping_forge();
        auto got = qt::run_row("forge card: a byte every 6 s", 2 * limit,
                               [&] { return code_of((*shared)->json(forge->url("/repos/o/r"), card::Auth::none())); });
        qt::expect_row("forge card: a byte every 6 s", got, "failed: read", limit);
        EXPECT_GE(got.took, card::fetch::kCardLimit - 1s);
    }
    {
        // The main request takes the card's time; what the card asks after it fails at once.
        auto forge = dripping_forge();
        auto got = qt::run_row("forge card: three requests, each dripped", 2 * limit, [&] {
            card::CardFetch fetch(**shared, std::chrono::steady_clock::now() + card::fetch::kCardLimit);
            std::string out;
            for (const char* path : {"/repos/o/r", "/repos/o/r/status", "/avatar.png"}) {
                out += out.empty() ? "" : ", ";
                out += std::string_view(path).ends_with(".png")
                           ? (fetch.image(forge->url(path)) ? "image" : "image failed")
                           : code_of(fetch.json(forge->url(path), card::Auth::none()));
            }
            return out;
        });
        qt::expect_row("forge card: three requests, each dripped", got, "failed: read, failed: timeout, image failed",
                       limit);
        EXPECT_EQ(forge->connections(), 1);
    }
}

// The SSH handshake of an SFTP connection (the one ssh_term_open, ssh_term_exec
// and the agents' SSH run too), against servers that never pause: libssh2
// reads on while bytes come, so only the reads themselves can end it.
TEST(DeadlinePeers, SshHandshakesEndAtTheirBoundsWhateverThePeerSends) {
    static qt::HeadlessApp app;
    const struct {
        const char* what;
        qt::HostilePeer::Handler peer;
        std::string error;  // after "ssh handshake with 127.0.0.1:<port> failed: "
        std::chrono::seconds within;
    } cases[] = {
        {"ssh: lines before the version line without pause",
         [](qt::HostilePeer& p, int fd) {
             std::string lines;
             for (int i = 0; i < 512; ++i) lines += "please wait, the server is starting\r\n";
             while (p.send_all(fd, lines)) {
             }
         },
         "[Session(-2)] the server sent more than 1024 lines or 65536 bytes before its version line", 5s},
        {"ssh: one endless line before the version line",
         [](qt::HostilePeer& p, int fd) {
             const std::string line(65536, 'w');
             while (p.send_all(fd, line)) {
             }
         },
         "[Session(-2)] the server sent more than 1024 lines or 65536 bytes before its version line", 5s},
        {"ssh: a version line, then packets without pause",
         [](qt::HostilePeer& p, int fd) {
             std::string flood;
             for (int i = 0; i < 64; ++i) flood += ignore_packet();
             if (!p.send_all(fd, "SSH-2.0-Hostile\r\n")) return;
             while (p.send_all(fd, flood)) {
             }
         },
         "[Session(-9)] no handshake within 15000 ms", 20s},
    };
    for (const auto& c : cases) {
        qt::HostilePeer peer(c.peer);
        const Json args = {{"connId", c.what},    {"protocol", "sftp"},    {"host", "127.0.0.1"},
                           {"port", peer.port()}, {"username", "someone"}, {"password", "any"}};
        auto got = qt::run_row(c.what, 2 * c.within, [&] { return error_of(app.invoke("ftp_connect", args)); });
        qt::expect_row(c.what, got, "ssh handshake with 127.0.0.1:" + std::to_string(peer.port()) + " failed: " + c.error,
                       c.within);
    }
}
