// Hostile peers against the FTP control connection and uploads, the .proto
// compiler, the WebSocket client and the site icon fetch, each driven through the program's own
// commands on the headless shell: replies dripped a byte or a line at a time,
// a data connection that is never read, import chains and nesting deeper than
// the compiler's stack, and a WebSocket server that keeps sending past the
// message limit. Each row checks the answer, the time it took and how far the
// resident memory rose (support/hostile_row.hpp).
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "browser/favicon.hpp"
#include "common/base64.hpp"
#include "ftp/transfer.hpp"
#include "support/headless_app.hpp"
#include "support/hostile_peer.hpp"
#include "support/hostile_row.hpp"

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

// libssh2 1.10 keeps the crypto state of a handshake it never finished when
// the session is freed; the fast unwinder stops inside libcrypto.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace {

namespace fs = std::filesystem;
namespace qt = quorvy::testing;
using Json = quorvy::common::json::Json;
using namespace std::chrono_literals;

std::string error_of(const qt::HeadlessApp::Answer& a) {
    if (a.ok) return "ok";
    return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
}

// ---- FTP ------------------------------------------------------------------

enum class Ftp { GreetingByteBySecond, GreetingLineByLine, ReplyLineByLine, UploadNeverRead };

// Accepts one data connection on the listener; -1 when the client never comes.
int accept_data(qt::HostilePeer& peer, int listener) {
    if (!peer.wait_readable(listener)) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// The next command line from the client; empty when it is gone.
std::string command(qt::HostilePeer& peer, int fd, std::string& buffer) {
    for (;;) {
        if (const auto end = buffer.find("\r\n"); end != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            return line;
        }
        std::string more = peer.read_some(fd);
        if (more.empty()) return {};
        buffer += more;
    }
}

// Holds a data connection it never reads. Once the bytes the client sent
// stop growing, the client's writes are blocked: from then on the transfer
// clock moves past the stall limit every two seconds, so the client's next
// look at its progress is a stall.
void never_read(qt::HostilePeer& peer, int data) {
    int queued = -1;
    for (;;) {
        if (!qt::pause_while_connected(peer, data, qt::scaled(std::chrono::milliseconds(2000)))) return;
        int now = 0;
        ::ioctl(data, FIONREAD, &now);
        if (now == queued) quorvy::ftp::test_hooks::advance_transfer_clock(quorvy::ftp::kStallLimit + 1s);
        queued = now;
    }
}

void ftp_peer(qt::HostilePeer& peer, int fd, Ftp mode) {
    auto say = [&](const std::string& line) { return peer.send_all(fd, line + "\r\n"); };
    if (mode == Ftp::GreetingByteBySecond) {
        peer.send_all(fd, "220 ");
        while (peer.send_all(fd, "x") && qt::pause_while_connected(peer, fd, 1s)) {
        }
        return;
    }
    if (mode == Ftp::GreetingLineByLine) {
        for (int n = 0; say("220-welcome, line " + std::to_string(n)) && qt::pause_while_connected(peer, fd, 2s); ++n) {
        }
        return;
    }
    say("220 ready");
    std::string buffer;
    int listener = -1;
    for (std::string line; !(line = command(peer, fd, buffer)).empty();) {
        const std::string verb = line.substr(0, line.find(' '));
        if (verb == "USER" && mode == Ftp::ReplyLineByLine) {
            for (int n = 0; say("331-a password, line " + std::to_string(n)) && qt::pause_while_connected(peer, fd, 2s);
                 ++n) {
            }
            return;
        }
        if (verb == "USER") {
            say("331 password please");
        } else if (verb == "PASS") {
            say("230 logged in");
        } else if (verb == "TYPE") {
            say("200 binary");
        } else if (verb == "PWD") {
            say("257 \"/\" is the folder");
        } else if (verb == "EPSV") {
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::listen(listener, 1);
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
            say("229 Entering Extended Passive Mode (|||" + std::to_string(ntohs(a.sin_port)) + "|)");
        } else if ((verb == "LIST" || verb == "STOR") && listener >= 0) {
            const int data = accept_data(peer, listener);
            ::close(std::exchange(listener, -1));
            if (data < 0) return;
            say("150 go ahead");
            if (verb == "LIST") {
                ::close(data);
                say("226 listed");
                continue;
            }
            // The upload is never read, and once the client gives up on it,
            // the control connection stays silent too.
            never_read(peer, data);
            ::close(data);
            peer.wait(fd, POLLRDHUP);
            return;
        } else {
            say("502 not here");
        }
    }
}

// ---- WebSocket ------------------------------------------------------------

std::string accept_key(const std::string& request) {
    const std::string name = "Sec-WebSocket-Key: ";
    auto at = request.find(name);
    if (at == std::string::npos) return {};
    at += name.size();
    const std::string key = request.substr(at, request.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    return quorvy::common::base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Answers the handshake, then sends one binary message without end, in
// frames of 60,000 bytes, for as long as the client takes them.
void endless_message(qt::HostilePeer& peer, int fd) {
    const std::string request = peer.read_until(fd, "\r\n\r\n");
    if (!peer.send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " + accept_key(request) + "\r\n\r\n"))
        return;
    const std::string payload(60000, 'w');
    const std::string first = std::string("\x02\x7e\xea\x60", 4) + payload;
    const std::string more = std::string("\x00\x7e\xea\x60", 4) + payload;
    if (!peer.send_all(fd, first)) return;
    while (peer.send_all(fd, more)) {
    }
}

// ---- .proto files ---------------------------------------------------------

struct ProtoFiles {
    fs::path dir;
    ProtoFiles() {
        char tmpl[] = "/tmp/quorvy-protos-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~ProtoFiles() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path write(const std::string& name, const std::string& text) const {
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    }
    // f0 imports f1, which imports f2, ... up to the last, which imports nothing.
    fs::path chain(const std::string& prefix, int files) const {
        for (int i = 0; i < files; ++i) {
            std::string text = "syntax = \"proto3\";\n";
            if (i + 1 < files) text += "import \"" + prefix + std::to_string(i + 1) + ".proto\";\n";
            text += "message M" + prefix + std::to_string(i) + " { string v = 1; }\n";
            write(prefix + std::to_string(i) + ".proto", text);
        }
        return dir / (prefix + "0.proto");
    }
};

std::string repeat(const std::string& unit, int times) {
    std::string out;
    out.reserve(unit.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

class NetPeers : public ::testing::Test {
protected:
    static qt::HeadlessApp& app() {
        static qt::HeadlessApp a;
        return a;
    }
    // The payload of the first event of that name, waiting up to the limit.
    std::optional<Json> event(const std::string& name, std::chrono::milliseconds limit,
                              const std::function<bool(const Json&)>& which = {}) {
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            for (auto& [n, payload] : app().events())
                if (n == name && (!which || which(payload))) return payload;
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < until);
        return std::nullopt;
    }
    std::string row(const std::string& name, std::chrono::seconds within, const std::string& expect,
                    std::function<std::string()> call) {
        auto got = qt::run_row(name, 2 * within, std::move(call));
        qt::expect_row(name, got, expect, within);
        return got.error;
    }
};

TEST_F(NetPeers, FtpRepliesHaveADeadlineThatADripCannotStretch) {
    const struct {
        const char* what;
        Ftp mode;
    } cases[] = {
        {"ftp: greeting a byte a second", Ftp::GreetingByteBySecond},
        {"ftp: multi-line greeting a line every 2 s", Ftp::GreetingLineByLine},
        {"ftp: reply to USER a line every 2 s", Ftp::ReplyLineByLine},
    };
    for (const auto& c : cases) {
        qt::HostilePeer peer([mode = c.mode](qt::HostilePeer& p, int fd) { ftp_peer(p, fd, mode); });
        const Json args = {{"connId", c.what},  {"protocol", "ftp"},     {"host", "127.0.0.1"},
                           {"port", peer.port()}, {"username", "someone"}, {"password", "any"}};
        const std::string prefix = "ftp connect to 127.0.0.1:" + std::to_string(peer.port()) + " failed: ";
        const std::string expected = c.mode == Ftp::ReplyLineByLine ? "ftp login failed: Connection error: Connection timed out"
                                                                    : prefix + "Connection error: Connection timed out";
        // The control connection's read time-out is 30 s: the whole reply has no more.
        row(c.what, 40s, expected, [&] { return error_of(app().invoke("ftp_connect", args)); });
    }
}

TEST_F(NetPeers, FtpUploadToADataConnectionNeverReadReportsItsStallAtOnce) {
    qt::HostilePeer peer([](qt::HostilePeer& p, int fd) { ftp_peer(p, fd, Ftp::UploadNeverRead); });
    const Json args = {{"connId", "never-read"}, {"protocol", "ftp"},     {"host", "127.0.0.1"},
                       {"port", peer.port()},    {"username", "someone"}, {"password", "any"}};
    ASSERT_TRUE(app().invoke("ftp_connect", args).ok);
    ProtoFiles files;  // a scratch folder
    const fs::path local = files.dir / "upload.bin";
    {
        std::ofstream out(local, std::ios::binary);
        const std::string block(1 << 20, 'u');
        for (int i = 0; i < 32; ++i) out << block;
    }
    // The stall is reported at the first write time-out (30 s) past the stall
    // limit, which the peer's clock has passed by then, and not after a wait
    // for a server that answers nothing more.
    row("ftp: upload never read", 45s, "data connection stalled: no progress for 120s", [&]() -> std::string {
        auto started = app().invoke("ftp_upload", {{"connId", "never-read"},
                                                   {"transferId", "never-read-1"},
                                                   {"localPath", local.string()},
                                                   {"remotePath", "/upload.bin"}});
        if (!started.ok) return error_of(started);
        auto done = event("ftp:transfer_progress", 100s, [](const Json& p) {
            return p["transferId"] == "never-read-1" && p["done"] == true;
        });
        if (!done) return "no end of the transfer";
        return (*done)["error"].is_string() ? (*done)["error"].get<std::string>() : "no error";
    });
    EXPECT_EQ(app().invoke("ftp_check", {{"connId", "never-read"}}).value, false)
        << "a server that does not answer the failed upload is out of step: its session is gone";
}

TEST_F(NetPeers, GrpcProtoFilesNestingPastTheCompilersStackAreRefusedFirst) {
    ProtoFiles files;
    const std::string deep_option =
        "syntax = \"proto2\";\nimport \"google/protobuf/descriptor.proto\";\n"
        "message N { optional N n = 1; optional int32 v = 2; }\n"
        "extend google.protobuf.FileOptions { optional N deep = 50000; }\n"
        "option (deep) = " + repeat("{ n ", 20000) + "{ v: 1 }" + repeat(" }", 20000) + ";\n";
    const std::string deep_angle =
        "syntax = \"proto2\";\nimport \"google/protobuf/descriptor.proto\";\n"
        "message N { optional N n = 1; optional int32 v = 2; }\n"
        "extend google.protobuf.FileOptions { optional N deep = 50000; }\n"
        "option (deep) = { n " + repeat("< n ", 20000) + repeat("> ", 20000) + "};\n";
    const std::string deep_messages =
        "syntax = \"proto3\";\n" + repeat("message A { ", 5000) + "string v = 1;" + repeat(" }", 5000) + "\n";
    const struct {
        const char* what;
        fs::path file;
        std::string expect;
    } cases[] = {
        {"grpc: a chain of 20,000 imports", files.chain("c", 20000),
         "Failed to compile .proto file: c65.proto: the chain of imports is deeper than 64 files"},
        {"grpc: a chain of 8,000 imports", files.chain("e", 8000),
         "Failed to compile .proto file: e65.proto: the chain of imports is deeper than 64 files"},
        {"grpc: an option value nested 20,000 deep", files.write("option.proto", deep_option),
         "Failed to compile .proto file: option.proto: declarations or option values nest deeper than 64 levels"},
        {"grpc: an option value nested in angle brackets", files.write("angle.proto", deep_angle),
         "Failed to compile .proto file: angle.proto: declarations or option values nest deeper than 64 levels"},
        {"grpc: 5,000 nested messages", files.write("messages.proto", deep_messages),
         "Failed to compile .proto file: messages.proto: declarations or option values nest deeper than 64 levels"},
        {"grpc: a chain of 60 imports compiles", files.chain("ok", 60), "ok"},
    };
    for (const auto& c : cases)
        row(c.what, 20s, c.expect,
            [&] { return error_of(app().invoke("load_proto_file", {{"protoPath", c.file.string()}})); });
}

// ---- gRPC reflection -------------------------------------------------------

std::string proto_bytes(int field, const std::string& value) {
    std::string out;
    auto varint = [&](std::uint64_t v) {
        for (; v >= 0x80; v >>= 7) out += static_cast<char>(v | 0x80);
        out += static_cast<char>(v);
    };
    varint(static_cast<std::uint64_t>(field) << 3 | 2);
    varint(value.size());
    return out + value;
}

// A generic service on a loopback port of its own; port is 0 when none was had.
std::unique_ptr<grpc::Server> serve_on_loopback(grpc::CallbackGenericService& service, int& port) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&service);
    return builder.BuildAndStart();
}

// A reflection server that answers every request with responses of 1 MiB
// each, without end: the list of its one service, or that service's file.
class EndlessReflection final : public grpc::CallbackGenericService {
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
        class Reactor final : public grpc::ServerGenericBidiReactor {
        public:
            Reactor() { StartRead(&request_); }
            void OnReadDone(bool ok) override {
                if (!ok || started_) return;
                started_ = true;
                std::vector<grpc::Slice> slices;
                std::string request;
                if (request_.Dump(&slices).ok())
                    for (const auto& s : slices) request.append(reinterpret_cast<const char*>(s.begin()), s.size());
                const std::string padding = proto_bytes(1, std::string(std::size_t{1} << 20, 'h'));  // valid_host
                const std::string file = proto_bytes(1, "endless.proto") + proto_bytes(2, "quorvy") +
                                         proto_bytes(6, proto_bytes(1, "Endless"));
                // list_services is field 7 of the request; the answers are fields 6 and 4.
                const std::string body = !request.empty() && request[0] == '\x3a'
                                             ? proto_bytes(6, proto_bytes(1, proto_bytes(1, "quorvy.Endless")))
                                             : proto_bytes(4, proto_bytes(1, file));
                const std::string message = padding + body;
                grpc::Slice one(message.data(), message.size());
                response_ = grpc::ByteBuffer(&one, 1);
                StartWrite(&response_);
            }
            void OnWriteDone(bool ok) override {
                if (ok) StartWrite(&response_);
                else Finish(grpc::Status::CANCELLED);
            }
            void OnDone() override { delete this; }

        private:
            grpc::ByteBuffer request_, response_;
            bool started_ = false;
        };
        return new Reactor;
    }
};

TEST_F(NetPeers, GrpcReflectionTakesOneResponsePerRequestFromAServerThatStreamsOn) {
    EndlessReflection service;
    int port = 0;
    auto server = serve_on_loopback(service, port);
    ASSERT_TRUE(server && port > 0);
    std::string services;
    row("grpc: reflection answered by endless 1 MiB responses", 10s, "ok", [&] {
        auto a = app().invoke("reflect_grpc_server", {{"address", "127.0.0.1:" + std::to_string(port)}, {"useTls", false}});
        if (a.ok) services = a.value.dump();
        return error_of(a);
    });
    EXPECT_NE(services.find("Endless"), std::string::npos) << services.substr(0, 300);
    server->Shutdown(std::chrono::system_clock::now() + 2s);
}

// A reflection server that answers gzip-compressed, whether or not the client
// offered it: one message of 512 MiB of zeros, about 512 KiB on the wire. The
// zeros are pages never written, so the server itself holds none of them.
class GzipReflection final : public grpc::CallbackGenericService {
public:
    static constexpr std::size_t kZeros = std::size_t{512} << 20;
    GzipReflection() : zeros_(::mmap(nullptr, kZeros, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {}
    ~GzipReflection() override { ::munmap(zeros_, kZeros); }

private:
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
        class Reactor final : public grpc::ServerGenericBidiReactor {
        public:
            Reactor(grpc::GenericCallbackServerContext* context, void* zeros) : context_(context), zeros_(zeros) {
                StartRead(&request_);
            }
            void OnReadDone(bool ok) override {
                if (!ok || started_) return;
                started_ = true;
                context_->set_compression_algorithm(GRPC_COMPRESS_GZIP);
                // Field 1 (valid_host) holding the zeros.
                std::string head = "\x0a";
                for (std::uint64_t v = kZeros; v > 0; v >>= 7) head += static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
                grpc::Slice slices[] = {grpc::Slice(head.data(), head.size()),
                                        grpc::Slice(zeros_, kZeros, grpc::Slice::STATIC_SLICE)};
                response_ = grpc::ByteBuffer(slices, 2);
                StartWrite(&response_);
            }
            void OnWriteDone(bool) override { Finish(grpc::Status::OK); }
            void OnDone() override { delete this; }

        private:
            grpc::GenericCallbackServerContext* context_;
            void* zeros_;
            grpc::ByteBuffer request_, response_;
            bool started_ = false;
        };
        return new Reactor(context, zeros_);
    }
    void* zeros_;
};

TEST_F(NetPeers, GrpcCompressedAnswerIsRefusedBeforeItIsInflated) {
    GzipReflection service;
    int port = 0;
    auto server = serve_on_loopback(service, port);
    ASSERT_TRUE(server && port > 0);
    row("grpc: reflection answered by a gzip message inflating to 512 MiB", 30s,
        "Reflection list_services failed: UNIMPLEMENTED (12): Compression algorithm 'gzip' is disabled.", [&] {
        return error_of(
            app().invoke("reflect_grpc_server", {{"address", "127.0.0.1:" + std::to_string(port)}, {"useTls", false}}));
    });
    server->Shutdown(std::chrono::system_clock::now() + 2s);
}

TEST_F(NetPeers, WebSocketPastItsLimitEndsWithinTheCloseWaitWhileThePeerKeepsSending) {
    const struct {
        const char* what;
        std::uint64_t limit_mb;
        std::chrono::seconds within;
    } cases[] = {
        // The close wait (3 s) after the message that broke the limit has come in.
        {"ws: endless message, maxMessageSizeMb 1", 1, 5s},
        {"ws: endless message, the default limit", 0, 6s},
    };
    int n = 0;
    for (const auto& c : cases) {
        qt::HostilePeer peer(endless_message);
        const std::string id = "endless-" + std::to_string(n++);
        Json options = Json::object();
        if (c.limit_mb) options["maxMessageSizeMb"] = c.limit_mb;
        row(c.what, c.within, "1009", [&]() -> std::string {
            auto r = app().invoke("ws_connect", {{"id", id}, {"url", peer.url("ws", "/")}, {"options", options}});
            if (!r.ok) return error_of(r);
            auto end = event("ws-close-" + id, 2 * c.within);
            if (!end) return "no ws-close event";
            return std::to_string((*end)["code"].get<int>());
        });
        EXPECT_EQ(event("ws-message-" + id, 0ms), std::nullopt) << c.what << ": no part of the message is delivered";
    }
}

// The SSH client (the TCP connect, the libssh2 session and its handshake), as
// an SFTP connection meets it: a server that never speaks nor reads.
TEST_F(NetPeers, SshHandshakesEndAtTheSessionTimeOut) {
    const struct {
        const char* what;
        std::function<std::unique_ptr<qt::HostilePeer>()> peer;
    } cases[] = {
        {"ssh: silent server", [] { return std::make_unique<qt::HostilePeer>(qt::PeerScript{"", {}, false}); }},
        // Lines before the version line are allowed, so each one resets a
        // per-read time-out: only a deadline for the whole handshake ends it.
        {"ssh: greeting lines dripped without end", [] {
             return std::make_unique<qt::HostilePeer>([](qt::HostilePeer& p, int fd) {
                 while (p.send_all(fd, "please wait\r\n") && qt::pause_while_connected(p, fd, 200ms)) {
                 }
             });
         }},
        {"ssh: a version line dripped a byte at a time", [] {
             return std::make_unique<qt::HostilePeer>([](qt::HostilePeer& p, int fd) {
                 while (p.send_all(fd, "S") && qt::pause_while_connected(p, fd, 200ms)) {
                 }
             });
         }},
    };
    for (const auto& c : cases) {
        auto peer = c.peer();
        const Json args = {{"connId", c.what},   {"protocol", "sftp"},    {"host", "127.0.0.1"},
                           {"port", peer->port()}, {"username", "someone"}, {"password", "any"}};
        row(c.what, 25s, "ssh handshake with 127.0.0.1:" + std::to_string(peer->port()) + " failed: *",
            [&] { return error_of(app().invoke("ftp_connect", args)); });
    }
}

TEST_F(NetPeers, SiteIconFetchesStopAtTheirBoundAndTime) {
    namespace fav = quorvy::browser::favicon;
    const std::string png = "\x89PNG\r\n\x1a\n";
    const auto image = [](std::string extra = {}) {
        return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n" + extra + "Connection: close\r\n\r\n";
    };
    const struct {
        const char* what;
        std::function<std::unique_ptr<qt::HostilePeer>()> peer;
    } cases[] = {
        {"site icon: endless image", [&] { return std::make_unique<qt::HostilePeer>(qt::PeerScript{image(), qt::repeated("x", png)}); }},
        {"site icon: declared 1 GiB", [&] {
             return std::make_unique<qt::HostilePeer>(qt::PeerScript{image("Content-Length: 1073741824\r\n"), qt::repeated("x", png)});
         }},
        {"site icon: silent server", [] { return std::make_unique<qt::HostilePeer>(qt::PeerScript{"", {}}); }},
        {"site icon: never-reading server", [] { return std::make_unique<qt::HostilePeer>(qt::PeerScript{"", {}, false}); }},
        {"site icon: an image dripped a byte at a time", [&] {
             return std::make_unique<qt::HostilePeer>([&](qt::HostilePeer& p, int fd) {
                 p.read_until(fd, "\r\n\r\n");
                 if (!p.send_all(fd, image() + png)) return;
                 while (p.send_all(fd, "x") && qt::pause_while_connected(p, fd, 200ms)) {
                 }
             });
         }},
    };
    for (const auto& c : cases) {
        auto peer = c.peer();
        fav::set_fetch_settings({std::chrono::milliseconds(2000), {"icons.example:80:127.0.0.1:" + std::to_string(peer->port())}});
        const auto icon = quorvy::browser::url::parse("http://icons.example/favicon.ico");
        ASSERT_TRUE(icon);
        row(c.what, 5s, "none", [&] { return fav::fetch(*icon, std::nullopt) ? std::string("an icon") : std::string("none"); });
    }
    fav::set_fetch_settings({});
}

// The discovery script's answer comes from the page: nested a million levels
// deep, as a value or as the text inside it, it names no icon, and it is read
// without recursing through its levels.
TEST_F(NetPeers, SiteIconPageAnswersNestedDeepNameNoIcon) {
    namespace fav = quorvy::browser::favicon;
    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    const std::string inside = "\"" + std::string(1'000'000, '[') + " " + std::string(1'000'000, ']') + "\"";
    const auto answer = [](const std::string& text) {
        auto a = fav::parse_answer(text);
        return a ? "icon " + a->light.href() : std::string("none");
    };
    row("site icon: a page answer a million levels deep", 10s, "none", [&] { return answer(deep); });
    row("site icon: a text a million levels deep", 10s, "none", [&] { return answer(inside); });
    row("site icon: a plain answer", 10s, "icon https://a.example/i.png",
        [&] { return answer(R"("https://a.example/i.png ")"); });
}

}  // namespace
