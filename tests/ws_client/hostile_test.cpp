// The WebSocket client's rows of the hostile-peer table: a server that
// announces a frame of 2 GiB or of 2^63-1 bytes and then stays silent, and
// one that sends a masked frame. Each time the client's close goes out (1009
// for the bound, 1002 for the mask) and the ws-close event comes within the
// close wait, whatever the server does next.
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "support/headless_app.hpp"
#include "support/hostile_row.hpp"
#include "support/hostile_peer.hpp"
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

}  // namespace
