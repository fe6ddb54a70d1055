// The gRPC commands through the real dispatcher against real servers: the C++
// test server (plaintext, TLS from the throwaway CA, and a port without
// reflection), the Node server of tests/peers/grpc_node when installed, a
// TCP listener that never speaks, and a proxy that holds back or drips the
// answers of the C++ server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "grpc/client.hpp"
#include "http_stream/stream_peers.hpp"
#include "support/hostile_peer.hpp"
#include "support/hostile_row.hpp"

using namespace quorvy;
using namespace std::chrono_literals;
namespace qt = quorvy::testing;
namespace g = quorvy::grpc;
using Json = common::json::Json;
using qt::Events;
namespace fs = std::filesystem;

namespace {

fs::path source_dir() {
    const char* src = std::getenv("QUORVY_SOURCE_DIR");
    return fs::path(src ? src : ".");
}

// Accepts TCP connections (the kernel does) and never answers.
struct SilentListener {
    int fd = -1, port = 0;
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};

struct Servers {
    fs::path dir;
    int plain = 0, tls = 0, bare = 0, bare_tls = 0, node = 0;
    qt::Process cpp, bare_server, node_server;
    SilentListener silent;

    Servers() {
        char tmpl[] = "/tmp/quorvy-grpc-XXXXXX";
        dir = ::mkdtemp(tmpl);
        const auto peers = source_dir() / "tests" / "peers";
        if (std::system(("bash " + (peers / "make_test_ca.sh").string() + " " + dir.string()).c_str()) != 0)
            throw std::runtime_error("make_test_ca.sh failed");
        plain = qt::free_port();
        tls = qt::free_port();
        bare = qt::free_port();
        bare_tls = qt::free_port();
        cpp.start({GRPC_PEER_SERVER, std::to_string(plain), std::to_string(tls), dir.string()}, dir / "cpp.log");
        bare_server.start({GRPC_BARE_SERVER, std::to_string(bare), std::to_string(bare_tls), dir.string()},
                          dir / "bare.log");
        for (int p : {plain, tls}) qt::wait_for_port(p, "grpc_peer_server");
        for (int p : {bare, bare_tls}) qt::wait_for_port(p, "grpc_bare_server");
        const auto node_dir = peers / "grpc_node";
        if (fs::exists(node_dir / "node_modules" / "@grpc" / "reflection")) {
            node = qt::free_port();
            node_server.start({"node", (node_dir / "server.js").string(), std::to_string(node)}, dir / "node.log");
            qt::wait_for_port(node, "grpc_node/server.js");
        }
    }
    ~Servers() {
        cpp.stop();
        bare_server.stop();
        if (node) node_server.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string at(int port) const { return "127.0.0.1:" + std::to_string(port); }
};

std::string protos(const std::string& name) { return (source_dir() / "tests" / "grpc" / "protos" / name).string(); }

class GrpcPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        servers = new Servers;
        // The throwaway CA stands in for the system trust store.
        setenv("SSL_CERT_FILE", (servers->dir / "ca.pem").c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete servers;
        unsetenv("SSL_CERT_FILE");
    }

    Json unary(const std::string& address, const std::string& method, const std::string& request,
               Json metadata = Json::array(), Json proto_path = nullptr, const std::string& service = "quorvy.peer.Greeter") {
        Json args{{"address", address},   {"service", service}, {"method", method}, {"requestJson", request},
                  {"metadata", metadata}, {"useTls", false},    {"protoPath", proto_path}};
        auto a = app.invoke("call_grpc_unary", args);
        return a.ok ? a.value : Json{{"error", a.value}};
    }

    // Starts a stream and waits for its last event; the events of that stream.
    Events stream(const std::string& id, const std::string& method, const std::string& request,
                  const std::string& address) {
        auto a = app.invoke("call_grpc_server_stream", {{"address", address},
                                                         {"service", "quorvy.peer.Greeter"},
                                                         {"method", method},
                                                         {"requestJson", request},
                                                         {"metadata", Json::array()},
                                                         {"useTls", false},
                                                         {"streamId", id}});
        EXPECT_TRUE(a.ok) << a.value;
        EXPECT_EQ(a.value, nullptr);
        return of(id, true);
    }

    Events of(const std::string& id, bool wait_end) {
        const std::string name = "grpc-stream-" + id;
        auto mine = [&](const Events& all) {
            Events out;
            for (auto& e : all)
                if (e.first == name || e.first == name + "-done" || e.first == name + "-error") out.push_back(e);
            return out;
        };
        auto events = qt::wait_events(app, name, [&](const Events& e) {
            return !wait_end || qt::ended(mine(e), name + "-done", name + "-error");
        });
        return mine(events);
    }

    static Servers* servers;
    qt::HeadlessApp app;
};

Servers* GrpcPeer::servers = nullptr;

Events data_then(const std::string& id, std::vector<std::string> data, const std::string& last, Json payload) {
    Events out;
    for (auto& d : data) out.emplace_back("grpc-stream-" + id, Json(d));
    out.emplace_back("grpc-stream-" + id + last, payload);
    return out;
}

}  // namespace

TEST_F(GrpcPeer, ReflectionListsServicesInOrderWithoutItself) {
    // Pool order: the sibling file that defines Clock is imported by the one defining Greeter.
    const std::string services_want = R"(["quorvy.peer.Clock","quorvy.peer.Greeter"])";
    for (auto [address, tls] : {std::pair{servers->at(servers->plain), false},
                                std::pair{servers->at(servers->tls), true}}) {
        auto a = app.invoke("reflect_grpc_server", {{"address", address}, {"useTls", tls}});
        ASSERT_TRUE(a.ok) << a.value;
        Json names = Json::array();
        for (auto& s : a.value["services"]) names.push_back(s["name"]);
        EXPECT_EQ(names, Json::parse(services_want)) << address;
        EXPECT_EQ(a.value.at("services").at(1).at("methods").at(2), Json::parse(R"({"name":"Count","request_type":"quorvy.peer.CountRequest",
            "response_type":"quorvy.peer.Tick","client_streaming":false,"server_streaming":true})"));
        // Clock.Now takes and gives the same message: one schema.
        EXPECT_TRUE(a.value["message_schemas"].contains("quorvy.peer.Tick"));
        EXPECT_EQ(a.value["message_schemas"].size(), 4u);
    }

    auto bare = app.invoke("reflect_grpc_server", {{"address", servers->at(servers->bare)}, {"useTls", false}});
    ASSERT_FALSE(bare.ok);
    EXPECT_EQ(bare.value, "Reflection list_services failed: UNIMPLEMENTED (12): ");

    // TLS against the plaintext port, and plaintext against the TLS port.
    auto tls_mismatch = app.invoke("reflect_grpc_server", {{"address", servers->at(servers->plain)}, {"useTls", true}});
    EXPECT_FALSE(tls_mismatch.ok);
    auto https_off = app.invoke("reflect_grpc_server",
                                {{"address", "https://localhost:" + std::to_string(servers->tls)}, {"useTls", false}});
    ASSERT_FALSE(https_off.ok);
    EXPECT_EQ(https_off.value, "connecting to the https address 'https://localhost:" + std::to_string(servers->tls) +
                                   "' needs TLS, which is off");
    // An explicit http:// address stays plaintext even with TLS on.
    auto http_tls = app.invoke("reflect_grpc_server", {{"address", "http://" + servers->at(servers->plain)}, {"useTls", true}});
    EXPECT_TRUE(http_tls.ok) << http_tls.value;

    auto missing = app.invoke("reflect_grpc_server", {{"address", servers->at(servers->plain)}});
    ASSERT_FALSE(missing.ok);
    EXPECT_NE(missing.value.get<std::string>().find("useTls"), std::string::npos) << missing.value;
}

TEST_F(GrpcPeer, LoadProtoFileWithWellKnownAndSiblingImports) {
    auto a = app.invoke("load_proto_file", {{"protoPath", protos("greeter.proto")}});
    ASSERT_TRUE(a.ok) << a.value;
    // The sibling's service first: it was added to the pool before the file importing it.
    EXPECT_EQ(a.value["services"][0]["name"], "quorvy.peer.Clock");
    EXPECT_EQ(a.value["services"][1]["name"], "quorvy.peer.Greeter");
    const Json& hello = a.value["message_schemas"]["quorvy.peer.HelloRequest"]["fields"];
    EXPECT_EQ(hello[2]["field_type"], "google.protobuf.Timestamp");
    EXPECT_EQ(hello[3]["field_type"], "quorvy.peer.HelloRequest.TagsEntry");
    EXPECT_EQ(hello[4]["field_type"], "quorvy.peer.Mood");

    auto missing = app.invoke("load_proto_file", {{"protoPath", protos("absent.proto")}});
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "Failed to compile .proto file: absent.proto: File not found.");
}

TEST_F(GrpcPeer, UnaryCallsByReflectionAndByProtoFile) {
    const std::string address = servers->at(servers->plain);
    for (Json proto_path : {Json(nullptr), Json(""), Json(protos("greeter.proto"))}) {
        Json r = unary(address, "SayHello", R"({"name":"Ann","times":"3"})", Json::parse(R"([["X-Req","one"]])"), proto_path);
        ASSERT_FALSE(r.contains("error")) << r;
        EXPECT_EQ(r["message_json"], R"({"message":"Hello, Ann","count":"3","mood":"HAPPY"})");
        // Header and trailer merged (the trailer wins); no binary entry.
        EXPECT_EQ(r["trailers"]["x-shared"], "trailer");
        EXPECT_EQ(r["trailers"]["x-trailer"], "done");
        EXPECT_EQ(r["trailers"]["echo-x-req"], "one");
        EXPECT_EQ(r["trailers"]["grpc-status"], "0");
        EXPECT_FALSE(r["trailers"].contains("x-data-bin"));
        EXPECT_EQ(r["grpc_status"], 0);
        EXPECT_TRUE(r["duration_ms"].is_number_unsigned());
        auto keys = std::vector<std::string>{};
        for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"message_json", "trailers", "grpc_status", "duration_ms"}));
    }
    // All defaults: an empty object.
    EXPECT_EQ(unary(address, "SayHello", "{}")["message_json"], "{}");
    // The same message as request and response.
    EXPECT_EQ(unary(address, "Now", R"({"n":"7","mood":"GRUMPY"})", Json::array(), nullptr, "quorvy.peer.Clock")["message_json"],
              R"({"n":"7","mood":"GRUMPY"})");
    // A streaming method called this way gives its first message.
    EXPECT_EQ(unary(address, "Count", R"({"n":3})")["message_json"], R"({"n":"1","note":"tick"})");
}

TEST_F(GrpcPeer, UnaryFailuresCarryTheirExactTexts) {
    const std::string address = servers->at(servers->plain);
    struct Case {
        const char* what;
        std::string method, request;
        Json metadata;
        std::string service, error;
    };
    const std::string greeter = "quorvy.peer.Greeter";
    const Case cases[] = {
        {"status 5", "LookUp", R"({"name":"x"})", Json::array(), greeter, "gRPC NOT_FOUND (5): no such user"},
        {"status 5, no message", "LookUp", "{}", Json::array(), greeter, "gRPC NOT_FOUND (5): "},
        {"no package", "SayHello", "{}", Json::array(), "Greeter", "Service 'Greeter' not found in the service definition"},
        {"method case", "sayHello", "{}", Json::array(), greeter, "Method 'sayHello' not found in service 'quorvy.peer.Greeter'"},
        {"unknown field", "SayHello", R"({"nmae":"x"})", Json::array(), greeter, ""},
        {"metadata key", "SayHello", "{}", Json::parse(R"([["Bad Key","v"]])"), greeter,
         "Invalid metadata key 'Bad Key': a metadata name may hold only letters, digits, '-', '_' and '.'"},
        {"metadata value", "SayHello", "{}", Json::parse(R"([["k","a\nb"]])"), greeter,
         "Invalid metadata value for 'k': the value holds a control character"},
    };
    for (const auto& c : cases) {
        Json r = unary(address, c.method, c.request, c.metadata, nullptr, c.service);
        ASSERT_TRUE(r.contains("error")) << c.what << ": " << r;
        if (!c.error.empty()) {
            EXPECT_EQ(r["error"], c.error) << c.what;
        }
    }
    // The JSON reader's own text names the unknown field.
    EXPECT_NE(unary(address, "SayHello", R"({"nmae":"x"})")["error"].get<std::string>().find("nmae"), std::string::npos);

    // The shell's argument reader refuses a metadata entry that is not two strings.
    auto three = app.invoke("call_grpc_unary", {{"address", address}, {"service", greeter}, {"method", "SayHello"},
                                                {"requestJson", "{}"}, {"metadata", Json::parse(R"([["a","b","c"]])")},
                                                {"useTls", false}});
    ASSERT_FALSE(three.ok);
    EXPECT_NE(three.value.get<std::string>().find("invalid length 3, expected a tuple of size 2"), std::string::npos)
        << three.value;
}

TEST_F(GrpcPeer, ServerStreamsEndWithOneDoneOrErrorEvent) {
    const std::string address = servers->at(servers->plain);
    EXPECT_EQ(stream("three", "Count", R"({"n":3})", address),
              data_then("three", {R"({"n":"1","note":"tick"})", R"({"n":"2","note":"tick"})", R"({"n":"3","note":"tick"})"},
                        "-done", nullptr));
    EXPECT_EQ(stream("none", "Count", R"({"n":0})", address), data_then("none", {}, "-done", nullptr));
    EXPECT_EQ(stream("fails", "Count", R"({"n":2,"fail":true})", address),
              data_then("fails", {R"({"n":"1","note":"tick"})", R"({"n":"2","note":"tick"})"}, "-error",
                        "Stream error ABORTED (10): gave up"));
    EXPECT_EQ(stream("refused", "Count", R"({"n":-1})", address),
              data_then("refused", {}, "-error", "gRPC INVALID_ARGUMENT (3): n must not be negative"));
    // Headers, then a failing status without any message: the stream had opened.
    EXPECT_EQ(stream("opened", "Count", R"({"n":0,"fail":true})", address),
              data_then("opened", {}, "-error", "Stream error NOT_FOUND (5): nothing to count"));

    // Command refusals start no stream.
    auto unknown = app.invoke("call_grpc_server_stream", {{"address", address},
                                                          {"service", "quorvy.peer.Greeter"},
                                                          {"method", "Nope"},
                                                          {"requestJson", "{}"},
                                                          {"metadata", Json::array()},
                                                          {"useTls", false},
                                                          {"streamId", "x"}});
    ASSERT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "Method 'Nope' not found in 'quorvy.peer.Greeter'");
}

TEST_F(GrpcPeer, ProtoFileCallsNeverAskForReflectionAndBadMessagesEndTheStream) {
    // The server without reflection answers calls described by a .proto file,
    // over TLS too.
    Json r = unary(servers->at(servers->bare), "SayHello", R"({"name":"Cy"})", Json::array(), protos("greeter.proto"));
    EXPECT_EQ(r["message_json"], R"({"message":"Hello, Cy","mood":"HAPPY"})") << r;
    auto tls = app.invoke("call_grpc_unary", {{"address", servers->at(servers->bare_tls)}, {"service", "quorvy.peer.Greeter"},
                                              {"method", "SayHello"}, {"requestJson", "{}"}, {"metadata", Json::array()},
                                              {"useTls", true}, {"protoPath", protos("greeter.proto")}});
    ASSERT_TRUE(tls.ok) << tls.value;
    EXPECT_EQ(tls.value["message_json"], "{}");

    // A description whose response type does not fit what the server sends:
    // the note string does not decode as a message.
    const auto odd = servers->dir / "odd.proto";
    std::ofstream(odd) << R"(syntax = "proto3";
package quorvy.peer;
message Inner { int32 x = 1; }
message Odd { Inner note = 3; }
message CountRequest { int32 n = 1; bool fail = 2; }
service Greeter { rpc Count(CountRequest) returns (stream Odd); }
)";
    auto a = app.invoke("call_grpc_server_stream", {{"address", servers->at(servers->bare)},
                                                    {"service", "quorvy.peer.Greeter"},
                                                    {"method", "Count"},
                                                    {"requestJson", R"({"n":3})"},
                                                    {"metadata", Json::array()},
                                                    {"useTls", false},
                                                    {"streamId", "odd"},
                                                    {"protoPath", odd.string()}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(of("odd", true),
              data_then("odd", {}, "-error", "Decode error: failed to decode the bytes as a quorvy.peer.Odd message"));
}

TEST_F(GrpcPeer, CancelBeforeHeadersEndsWithDoneAndReusedIdsStopSilently) {
    const std::string address = servers->at(servers->plain);
    auto started = app.invoke("call_grpc_server_stream", {{"address", address},
                                                          {"service", "quorvy.peer.Greeter"},
                                                          {"method", "Hang"},
                                                          {"requestJson", "{}"},
                                                          {"metadata", Json::array()},
                                                          {"useTls", false},
                                                          {"streamId", "hang"}});
    ASSERT_TRUE(started.ok) << started.value;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(app.invoke("cancel_grpc_stream", {{"streamId", "hang"}}).value, nullptr);
    EXPECT_EQ(of("hang", true), data_then("hang", {}, "-done", nullptr));
    // A second cancel, and one of an id never used: nothing more happens.
    EXPECT_TRUE(app.invoke("cancel_grpc_stream", {{"streamId", "hang"}}).ok);
    EXPECT_TRUE(app.invoke("cancel_grpc_stream", {{"streamId", "never"}}).ok);

    // A hanging stream replaced under its id ends without an event; the newer
    // one's events are the only ones under the id.
    auto older = app.invoke("call_grpc_server_stream", {{"address", address},
                                                        {"service", "quorvy.peer.Greeter"},
                                                        {"method", "Hang"},
                                                        {"requestJson", "{}"},
                                                        {"metadata", Json::array()},
                                                        {"useTls", false},
                                                        {"streamId", "reused"}});
    ASSERT_TRUE(older.ok);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(stream("reused", "Count", R"({"n":1})", address),
              data_then("reused", {R"({"n":"1","note":"tick"})"}, "-done", nullptr));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(of("reused", false).size(), 2u);
    EXPECT_EQ(of("hang", false).size(), 1u);
}

TEST_F(GrpcPeer, TimeLimitsAgainstSilentAndHangingServers) {
    // The fixed connect limit through the command.
    const auto start = std::chrono::steady_clock::now();
    auto a = app.invoke("reflect_grpc_server", {{"address", servers->at(servers->silent.port)}, {"useTls", false}});
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Connecting to the gRPC server timed out after 10 s");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);

    // The same limits, shorter, on the operations themselves.
    g::GrpcDeadlines quick;
    quick.connect = 300ms;
    auto silent = g::build_channel(servers->at(servers->silent.port), false, quick);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "Connecting to the gRPC server timed out after 0.3 s");

    auto reflection = g::with_deadline<g::ProtoPool>(200ms, "Server reflection", [&](g::Deadline& d) {
        return g::reflect_fetch_pool(std::nullopt, servers->at(servers->silent.port), false, g::GrpcDeadlines{}, &d);
    });
    ASSERT_FALSE(reflection);
    EXPECT_EQ(reflection.error(), "Server reflection timed out after 0.2 s");

    auto channel = g::build_channel(servers->at(servers->plain), false, g::GrpcDeadlines{});
    ASSERT_TRUE(channel) << channel.error();
    auto hung = g::unary_call(*channel, "/quorvy.peer.Greeter/Hang", "", {}, 300ms);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error(), "The gRPC call timed out after 0.3 s");
}

TEST_F(GrpcPeer, NodeServerWithReflection) {
    if (!servers->node) GTEST_SKIP() << "tests/peers/grpc_node is not installed (scripts/setup installs it)";
    const std::string address = servers->at(servers->node);
    auto a = app.invoke("reflect_grpc_server", {{"address", address}, {"useTls", false}});
    ASSERT_TRUE(a.ok) << a.value;
    Json names = Json::array();
    for (auto& s : a.value["services"]) names.push_back(s["name"]);
    EXPECT_EQ(names, Json::parse(R"(["quorvy.peer.Greeter","quorvy.peer.Clock"])")) << a.value;

    Json r = unary(address, "SayHello", R"({"name":"Bo","times":2})");
    EXPECT_EQ(r["message_json"], R"({"message":"Hello, Bo","count":"2","mood":"HAPPY"})") << r;
    EXPECT_EQ(unary(address, "LookUp", R"({"name":"x"})")["error"], "gRPC NOT_FOUND (5): no such user");
    EXPECT_EQ(stream("node", "Count", R"({"n":2})", address),
              data_then("node", {R"({"n":"1","note":"tick"})", R"({"n":"2","note":"tick"})"}, "-done", nullptr));
}

namespace {

enum class Held { silent, dripped };

// A proxy in front of a real server: the connection comes up at full speed,
// and from the client's first request on, what the server sends is held back
// (silent) or passed on a byte every 50 ms (dripped), so that only the
// operation's overall limit can end it.
void hold_answers(qt::HostilePeer& peer, int client, int backend_port, Held how, std::atomic<int>& dripped) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(backend_port));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(server);
        return;
    }
    std::atomic<bool> held{false};
    std::thread upstream([&] {
        // The client's preface, then its frames: a HEADERS frame (type 1) starts a request.
        std::string frames;
        std::size_t skip = 24;
        for (std::string more; !(more = peer.read_some(client)).empty();) {
            frames += more;
            for (;;) {
                if (skip > 0) {
                    const std::size_t n = std::min(skip, frames.size());
                    frames.erase(0, n);
                    skip -= n;
                    if (skip > 0) break;
                }
                if (frames.size() < 9) break;
                const std::size_t length = static_cast<unsigned char>(frames[0]) << 16 |
                                           static_cast<unsigned char>(frames[1]) << 8 | static_cast<unsigned char>(frames[2]);
                if (frames[3] == 1) held = true;
                skip = 9 + length;
            }
            if (!peer.send_all(server, more)) break;
        }
        ::shutdown(server, SHUT_RDWR);
    });
    for (std::string answer; !(answer = peer.read_some(server)).empty();) {
        if (!held) {
            if (!peer.send_all(client, answer)) break;
            continue;
        }
        if (how == Held::silent) continue;
        bool gone = false;
        for (char c : answer) {
            if (!peer.send_all(client, std::string_view(&c, 1))) gone = true;
            else ++dripped;
            for (int i = 0; i < 5 && !gone && !peer.stopping(); ++i) {
                pollfd p{client, POLLRDHUP, 0};
                gone = ::poll(&p, 1, 10) > 0;
            }
            if (gone || peer.stopping()) break;
        }
        if (gone || peer.stopping()) break;
    }
    ::shutdown(client, SHUT_RDWR);
    upstream.join();
    ::close(server);
}

}  // namespace

// Reflection and a unary call against a server that goes silent, or drips
// its answers, once the connection is up: each ends at its own limit
// (shortened here, as above), which no byte that comes resets.
TEST_F(GrpcPeer, SilentAndDrippedAnswersEndAtTheOperationsLimit) {
    const struct {
        const char* what;
        Held how;
    } cases[] = {{"grpc: silent once connected", Held::silent}, {"grpc: answers dripped", Held::dripped}};
    for (const auto& c : cases) {
        std::atomic<int> dripped{0};
        qt::HostilePeer proxy([&](qt::HostilePeer& p, int fd) { hold_answers(p, fd, servers->plain, c.how, dripped); });
        const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
        auto reflected = qt::run_row(std::string(c.what) + ", reflection", 20s, [&]() -> std::string {
            auto pool = g::with_deadline<g::ProtoPool>(2s, "Server reflection", [&](g::Deadline& d) {
                return g::reflect_fetch_pool(std::nullopt, address, false, g::GrpcDeadlines{}, &d);
            });
            return pool ? "reflected" : pool.error();
        });
        qt::expect_row(std::string(c.what) + ", reflection", reflected, "Server reflection timed out after 2 s", 5s);

        auto called = qt::run_row(std::string(c.what) + ", unary call", 20s, [&]() -> std::string {
            auto channel = g::build_channel(address, false, g::GrpcDeadlines{});
            if (!channel) return channel.error();
            auto answer = g::unary_call(*channel, "/quorvy.peer.Greeter/SayHello", "\x0a\x02" "Bo", {}, 1s);
            return answer ? "answered" : answer.error();
        });
        qt::expect_row(std::string(c.what) + ", unary call", called, "The gRPC call timed out after 1 s", 4s);
        if (c.how == Held::dripped) EXPECT_GT(dripped.load(), 20) << "the answers came, a byte at a time";
    }
}
