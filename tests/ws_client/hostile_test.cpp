// The WebSocket client's rows of the hostile-peer table: a server that
// announces a frame of 2 GiB or of 2^63-1 bytes and then stays silent, and
// one that sends a masked frame. Each time the client's close goes out (1009
// for the bound, 1002 for the mask) and the ws-close event comes within the
// close wait, whatever the server does next. And servers that drip, a byte
// every 200 ms: the handshake's answer, which its time-out ends as a whole,
// and a frame under way when the user closes, which the close wait ends.
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "support/headless_app.hpp"
#include "support/hostile_row.hpp"
#include "support/hostile_peer.hpp"
#include "ws_client/pump.hpp"
#include "ws_client/ws_client.hpp"

using namespace quorvy;
using namespace std::chrono_literals;
namespace qt = quorvy::testing;
using Json = common::json::Json;

namespace {

std::string accept_key(const std::string& request) {
    const std::string name = "Sec-WebSocket-Key: ";
    auto at = request.find(name);
    if (at == std::string::npos) return {};
    at += name.size();
    const std::string key = request.substr(at, request.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    return common::base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string frame_header(std::uint64_t length) {
    std::string h = "\x82\x7f";
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xff);
    return h;
}

// The close code of the client's (masked) close frame at the start of bytes; -1 when there is none.
int close_code(const std::string& bytes) {
    if (bytes.size() < 8 || static_cast<unsigned char>(bytes[0]) != 0x88) return -1;
    const auto* mask = reinterpret_cast<const unsigned char*>(bytes.data() + 2);
    const int hi = static_cast<unsigned char>(bytes[6]) ^ mask[0];
    const int lo = static_cast<unsigned char>(bytes[7]) ^ mask[1];
    return hi << 8 | lo;
}

TEST(WsHostile, OversizedAndMaskedFramesCloseWithinTheCloseWaitWhateverThePeerDoes) {
    qt::HeadlessApp app;
    struct Case {
        std::string id, frame;
        int sent_code, event_code;
    } cases[] = {
        {"huge", frame_header(std::uint64_t{2} << 30), 1009, 1009},
        {"endless", frame_header((std::uint64_t{1} << 63) - 1), 1009, 1009},
        {"masked", std::string("\x81\x85\x01\x02\x03\x04", 6) + "ignored", 1002, 1006},
    };
    for (const auto& c : cases) {
        std::atomic<int> received{0};
        // Answers the handshake, sends the frame, then reads but never closes.
        qt::HostilePeer peer([&](qt::HostilePeer& p, int fd) {
            const std::string request = p.read_until(fd, "\r\n\r\n");
            p.send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " + accept_key(request) + "\r\n\r\n");
            p.send_all(fd, c.frame);
            std::string got;
            for (std::string more; !(more = p.read_some(fd)).empty();) {
                got += more;
                if (received == 0 && close_code(got) > 0) received = close_code(got);
            }
            // Silent until the test ends: the client's end of the stream is not answered.
            while (!p.stopping()) std::this_thread::sleep_for(20ms);
        });
        Json closed;
        auto row = qt::run_row("ws " + c.id, 60s, [&]() -> std::string {
            auto r = ws_client::ws_connect(&app.app(), c.id, peer.url("ws", "/"), {}, {});
            if (!r) return r.error();
            const std::string name = "ws-close-" + c.id;
            for (int i = 0; i < 3000; ++i) {
                for (auto& [n, payload] : app.events())
                    if (n == name) {
                        closed = payload;
                        return std::string();
                    }
                std::this_thread::sleep_for(10ms);
            }
            return "no ws-close event";
        });
        // Three seconds of close wait, counted from the frame, plus the handshake.
        qt::expect_row("ws " + c.id, row, "", 4s);
        EXPECT_EQ(closed["code"], c.event_code) << c.id << ": " << closed;
        EXPECT_EQ(received.load(), c.sent_code) << c.id;
    }
}

// Sends bytes one at a time, 200 ms apart, until the client is gone.
void drip(qt::HostilePeer& p, int fd, std::string_view bytes) {
    for (std::size_t i = 0; p.send_all(fd, bytes.substr(i % bytes.size(), 1)); ++i) {
        const auto until = std::chrono::steady_clock::now() + 200ms;
        while (std::chrono::steady_clock::now() < until) {
            if (p.stopping()) return;
            pollfd w{fd, POLLRDHUP, 0};
            if (::poll(&w, 1, 20) > 0) return;
        }
    }
}

// The payload of the first event of that name within the limit.
std::optional<Json> wait_event(qt::HeadlessApp& app, const std::string& name, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        for (auto& [n, payload] : app.events())
            if (n == name) return payload;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

TEST(WsHostile, DrippedHandshakesAndFramesEndAtTheirWaits) {
    qt::HeadlessApp app;
    {
        qt::HostilePeer peer([](qt::HostilePeer& p, int fd) {
            const std::string request = p.read_until(fd, "\r\n\r\n");
            drip(p, fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: " + accept_key(request) + "\r\n\r\n");
        });
        auto row = qt::run_row("ws: handshake answer dripped", 20s, [&]() -> std::string {
            ws_client::WsOptions options;
            options.handshake_timeout_ms = 2000;
            auto r = ws_client::ws_connect(&app.app(), "drip-handshake", peer.url("ws", "/"), {}, options);
            if (!r) return r.error();
            auto failed = wait_event(app, "ws-error-drip-handshake", 15s);
            return failed ? failed->get<std::string>() : "no ws-error event";
        });
        qt::expect_row("ws: handshake answer dripped", row, "The handshake timed out", 4s);
        EXPECT_EQ(wait_event(app, "ws-open-drip-handshake", 0ms), std::nullopt);
    }
    {
        // A text frame of 1000 bytes, dripped; the client's close is never answered.
        const std::string frame = "\x81\x7e" + std::string("\x03\xe8", 2) + std::string(1000, 'd');
        qt::HostilePeer peer([&](qt::HostilePeer& p, int fd) {
            const std::string request = p.read_until(fd, "\r\n\r\n");
            if (p.send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + accept_key(request) + "\r\n\r\n"))
                drip(p, fd, frame);
        });
        ASSERT_TRUE(ws_client::ws_connect(&app.app(), "drip-frame", peer.url("ws", "/"), {}, {}));
        ASSERT_TRUE(wait_event(app, "ws-open-drip-frame", 10s));
        std::this_thread::sleep_for(600ms);  // the frame is under way
        Json closed;
        auto row = qt::run_row("ws: a frame dripped while the user closes", 30s, [&]() -> std::string {
            if (!ws_client::ws_close("drip-frame")) return "the close was not queued";
            auto end = wait_event(app, "ws-close-drip-frame", 15s);
            if (!end) return "no ws-close event";
            closed = *end;
            return std::string();
        });
        // The close wait of 3 s, whatever the server keeps sending.
        qt::expect_row("ws: a frame dripped while the user closes", row, "", 5s);
        EXPECT_EQ(closed["code"], 1000) << closed;
        EXPECT_EQ(closed["reason"], std::string(ws_client::kNoCloseAnswer)) << closed;
        EXPECT_EQ(wait_event(app, "ws-message-drip-frame", 0ms), std::nullopt) << "no part of the frame is delivered";
    }
}

}  // namespace
