// The server host in the real shell on the headless backend: the control
// commands against a real account database, the lifecycle across an account
// switch, and launch tokens, with curl as the client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/host/token_mint.hpp"
#include "mcp/mcp.hpp"
#include "mcp/server/settings.hpp"
#include "mcp/server/transport.hpp"
#include "support/headless_app.hpp"
#include "sync/db/db.hpp"

namespace {

namespace fs = std::filesystem;
namespace mcp = quorvy::mcp;
using Json = quorvy::common::json::Json;

// A port that was free a moment ago, held open while `held`.
struct Port {
    // Holds -1 while no socket is owned, so the destructor does nothing after an explicit
    // release().
    int fd = -1;
    std::uint16_t number = 0;
    // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one, and
    // getsockname reads back which it was. The socket then listens, which keeps the number
    // occupied until release().
    Port() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
        ::listen(fd, 1);
        socklen_t len = sizeof at;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
        // The kernel gives the port in network byte order; settings and URLs need host order.
        number = ntohs(at.sin_port);
    }
    // Most tests call this at once and keep only `number` for the server to bind.
    // StartRefusalsAndTheStatusAfterThem holds the socket longer, to make the server's bind fail.
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~Port() { release(); }
};

// Sends one JSON-RPC ping with the given bearer token and returns the HTTP status as text, such as
// "200" or "401". The body is thrown away. The result is empty if curl could not be started, and
// "000" if it got no answer.
std::string http_status(std::uint16_t port, const std::string& token) {
    const std::string command = "curl -s -o /dev/null --max-time 10 -w '%{http_code}' -H 'Content-Type: application/json' "
                                "-H 'Authorization: Bearer " + token + "' -d '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}' "
                                "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        std::array<char, 64> buf{};
        while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
        ::pclose(p);
    }
    return out;
}

// The app is a plain member, so each test builds its own, starting signed out with the server
// stopped. Tests therefore sign in and set a port themselves before they start the server.
class ServerHost : public ::testing::Test {
protected:
    void TearDown() override {
        (void)app.invoke("mcp_stop");
        // The flag lives outside the app, so a test that left it set would change the next one in
        // the same process.
        mcp::SIGN_IN_REQUIRED.store(false);
    }

    // Records a failure without ending the test and still returns the value, so the checks that
    // follow also print what came back.
    Json ok(const std::string& cmd, Json args = Json::object()) {
        auto a = app.invoke(cmd, std::move(args));
        EXPECT_TRUE(a.ok) << cmd << ": " << a.value.dump();
        return a.value;
    }
    // The counterpart of ok(): the command has to fail. A string error comes back bare, ready for
    // comparison with the mcp constants, and anything else as JSON text.
    std::string error(const std::string& cmd, Json args = Json::object()) {
        auto a = app.invoke(cmd, std::move(args));
        EXPECT_FALSE(a.ok) << cmd << ": " << a.value.dump();
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }
    void sign_in(const std::string& user) { ok("sync_set_auth", Json{{"token", "t"}, {"userId", user}}); }
    // The dereference needs a path to exist, so call this with an account signed in.
    fs::path settings_file() { return *mcp::settings::settings_path(app.app()); }
    // An ASSERT inside a helper leaves the helper and not the test, so a failed update shows up as
    // a recorded failure while the test runs on.
    void set_port(std::uint16_t port) {
        ASSERT_TRUE(mcp::settings::update(app.app(), [&](mcp::settings::McpSettings& s) { s.port = port; }));
    }
    // Waits for the status to show `running`, for at most 5 s.
    Json status_once(bool running) {
        Json status;
        for (int i = 0; i < 100; ++i) {
            status = ok("mcp_status");
            if (status["running"] == running) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // After a time-out this is the last status seen, so the caller's own check reports the
        // mismatch.
        return status;
    }

    quorvy::testing::HeadlessApp app;
};

// The steps build on each other: each removes the reason for the last refusal and meets the next
// one. They run from no account through no token, the sign-in flag and a taken port to a start
// that works.
TEST_F(ServerHost, StartRefusalsAndTheStatusAfterThem) {
    mcp::SIGN_IN_REQUIRED.store(true);
    EXPECT_EQ(error("mcp_start"), mcp::NOT_SIGNED_IN) << "not being signed in wins over the 14-day flag";
    mcp::SIGN_IN_REQUIRED.store(false);
    // Comparing the whole dump pins the order of the keys as well as the values, and shows that a
    // refused start leaves its reason in lastError.
    EXPECT_EQ(ok("mcp_status").dump(), R"({"running":false,"port":null,"lastError":"Sign in to Quorvy to use the )"
                                       R"(MCP server.","endpoint":null,"lastAgentAt":null,"lastRejectedAt":null})");
    EXPECT_EQ(mcp::why_unavailable(app.app()), mcp::NOT_SIGNED_IN);

    sign_in("u1");
    EXPECT_EQ(error("mcp_start"), mcp::NO_TOKEN);
    EXPECT_EQ(ok("mcp_status")["lastError"], mcp::NO_TOKEN);

    const Json token = ok("mcp_generate_token");
    ASSERT_TRUE(token.is_string());
    EXPECT_EQ(token.get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
    // 64 hex digits are 32 bytes.
    EXPECT_EQ(token.get<std::string>().size(), 64u);
    struct stat st {};
    ASSERT_EQ(::stat(settings_file().c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The settings file must be the one entry in its folder, so a temporary file left behind by
    // the write would fail here.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings_file().parent_path()), fs::directory_iterator()), 1);

    EXPECT_FALSE(ok("mcp_set_sign_in_required", Json{{"required", true}})["running"].get<bool>());
    EXPECT_EQ(error("mcp_start"), mcp::CONFIRM_AGAIN);
    EXPECT_EQ(mcp::why_unavailable(app.app()), mcp::CONFIRM_AGAIN);
    EXPECT_FALSE(ok("mcp_set_sign_in_required", Json{{"required", false}})["running"].get<bool>())
        << "with the settings switched off the flag's clearing starts nothing";
    // A string in place of the boolean is refused, and the error has to name the argument.
    EXPECT_NE(error("mcp_set_sign_in_required", Json{{"required", "no"}}).find("required"), std::string::npos);

    // This socket is still listening while the server tries the same port, so its bind must fail.
    Port taken;
    set_port(taken.number);
    const std::string bind_error = error("mcp_start");
    EXPECT_TRUE(bind_error.starts_with("MCP port " + std::to_string(taken.number) +
                                       " is unavailable (another process may be holding it): "))
        << bind_error;
    const Json after = ok("mcp_status");
    // The status gives the port in use, not the configured one, so it stays null after a failed
    // bind.
    EXPECT_EQ(after["port"], nullptr);
    EXPECT_EQ(after["lastError"], bind_error);
    EXPECT_EQ(mcp::why_unavailable(app.app()), "Quorvy's MCP server could not start: " + bind_error + " (Settings \u2192 MCP).");

    // Freeing the same number lets the next start succeed with the settings unchanged, and clears
    // the stored error.
    taken.release();
    const Json started = ok("mcp_start");
    EXPECT_TRUE(started["running"].get<bool>()) << "the enabled switch only governs autostart";
    EXPECT_EQ(started["lastError"], nullptr);
    EXPECT_EQ(started["endpoint"], "http://127.0.0.1:" + std::to_string(taken.number) + "/mcp");
    const Json stopped = ok("mcp_stop");
    EXPECT_EQ(stopped["endpoint"], nullptr);
    EXPECT_EQ(stopped["lastError"], nullptr);
    // Stopping a stopped server is no error.
    EXPECT_FALSE(ok("mcp_stop")["running"].get<bool>());
}

TEST_F(ServerHost, ANewTokenRefusesTheOldWithoutARestart) {
    sign_in("u1");
    Port free_port;
    free_port.release();
    set_port(free_port.number);
    const std::string first = ok("mcp_generate_token").get<std::string>();
    ASSERT_TRUE(ok("mcp_start")["running"].get<bool>());
    EXPECT_EQ(http_status(free_port.number, first), "200");
    // Made while the server runs. With no stop or start in between, the next two requests show
    // that the running server has switched to the new token.
    const std::string second = ok("mcp_generate_token").get<std::string>();
    EXPECT_NE(first, second);
    EXPECT_EQ(http_status(free_port.number, first), "401");
    EXPECT_EQ(http_status(free_port.number, second), "200");
    const Json status = ok("mcp_status");
    // One request was accepted and one refused by now, so both times are set.
    EXPECT_TRUE(status["lastAgentAt"].is_number());
    EXPECT_TRUE(status["lastRejectedAt"].is_number());

    // Both times survive a stop and a start.
    ok("mcp_stop");
    const Json again = ok("mcp_start");
    EXPECT_EQ(again["lastAgentAt"], status["lastAgentAt"]);
}

// A loop that ends by itself (here its listening socket is shut down under
// it) leaves a status that says so with the reason, and a start serves again.
TEST_F(ServerHost, ALoopThatEndsShowsInTheStatus) {
    sign_in("u1");
    Port free_port;
    free_port.release();
    set_port(free_port.number);
    const std::string token = ok("mcp_generate_token").get<std::string>();
    ASSERT_TRUE(ok("mcp_start")["running"].get<bool>());
    // The server runs inside this process, so its listening socket is among the process's own
    // descriptors. Numbers that are closed or are not sockets fail getsockname and are passed
    // over.
    for (int fd = 0; fd < 4096; ++fd) {
        sockaddr_in at{};
        socklen_t len = sizeof at;
        int listening = 0;
        socklen_t optlen = sizeof listening;
        // Accepted connections share the listener's local port, so SO_ACCEPTCONN is needed to tell
        // them apart. The socket is shut down and not closed, which leaves the descriptor with its
        // owner.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0 && at.sin_family == AF_INET &&
            ntohs(at.sin_port) == free_port.number &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening)
            ::shutdown(fd, SHUT_RDWR);
    }
    // The loop notices the shutdown on its own thread, so the status is polled.
    const Json status = status_once(false);
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["endpoint"], nullptr);
    ASSERT_TRUE(status["lastError"].is_string()) << status.dump();
    EXPECT_TRUE(status["lastError"].get<std::string>().starts_with("the MCP listener stopped: ")) << status.dump();
    // No mcp_stop comes first: a loop that ended by itself must not block a new start.
    ASSERT_TRUE(ok("mcp_start")["running"].get<bool>());
    EXPECT_EQ(http_status(free_port.number, token), "200");
}

TEST_F(ServerHost, ConcurrentStartsBindOnce) {
    sign_in("u1");
    Port free_port;
    free_port.release();
    set_port(free_port.number);
    ok("mcp_generate_token");
    std::vector<std::future<quorvy::framework::headless::Answer>> starts;
    // std::launch::async forces real threads. With the default policy the calls could be put off
    // until get() and run one after another.
    for (int i = 0; i < 4; ++i)
        starts.push_back(std::async(std::launch::async, [this] { return app.invoke("mcp_start"); }));
    for (auto& f : starts) {
        // A second bind of the port would fail, so four successes with the same port mean that the
        // later starts found the server running.
        auto a = f.get();
        ASSERT_TRUE(a.ok) << a.value.dump();
        EXPECT_TRUE(a.value["running"].get<bool>());
        EXPECT_EQ(a.value["port"], free_port.number);
        EXPECT_EQ(a.value["lastError"], nullptr);
    }
}

// mcp_start is not called here, so a running server can only come from autostart.
TEST_F(ServerHost, AutostartFollowsTheAccountSwitch) {
    Port p2;
    p2.release();
    sign_in("u2");
    ASSERT_TRUE(mcp::settings::update(app.app(), [&](mcp::settings::McpSettings& s) {
        s.enabled = true;
        s.port = p2.number;
        // Storing the hash of a known text lets the test use "u2-token" as its bearer without
        // generating a token.
        s.token_hash = mcp::transport::hex_of_sha256("u2-token");
    }));
    sign_in("u1");  // u1 has no settings: stays stopped
    EXPECT_FALSE(status_once(false)["running"].get<bool>());
    sign_in("u2");
    const Json running = status_once(true);
    EXPECT_TRUE(running["running"].get<bool>());
    EXPECT_EQ(running["port"], p2.number);
    EXPECT_EQ(http_status(p2.number, "u2-token"), "200");

    ok("sync_set_auth", Json::object());  // signed out
    EXPECT_FALSE(status_once(false)["running"].get<bool>());
    // Gives a start still under way from the earlier switch time to show itself; the next check
    // would catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(ok("mcp_status")["running"].get<bool>());
    EXPECT_EQ(mcp::why_unavailable(app.app()), mcp::NOT_SIGNED_IN);
}

TEST_F(ServerHost, LaunchTokensLiveForOneRun) {
    EXPECT_FALSE(mcp::launch_tokens::mint_for_session(app.app(), "term-1")) << "nothing is minted while stopped";
    sign_in("u1");
    Port free_port;
    free_port.release();
    set_port(free_port.number);
    ok("mcp_generate_token");
    ok("mcp_start");

    std::vector<std::string> tokens;
    // Fills the limit of 64 with one token for agent-a and 63 for agent-b, so revoking agent-a
    // later frees a single place.
    for (int i = 0; i < 64; ++i) {
        auto minted = mcp::launch_tokens::mint_for_session(app.app(), i == 0 ? "agent-a" : "agent-b");
        ASSERT_TRUE(minted) << i;
        EXPECT_EQ(minted->port, free_port.number);
        tokens.emplace_back(minted->token.view());
    }
    // agent-c has no token yet, so the limit counts all sessions together and not each by itself.
    EXPECT_FALSE(mcp::launch_tokens::mint_for_session(app.app(), "agent-c")) << "the 65th";
    EXPECT_EQ(http_status(free_port.number, tokens[0]), "200");
    std::string changed = tokens[1];
    // Swaps one digit for a different one whatever it was, so the text keeps its length and form
    // but matches no minted token.
    changed[10] = changed[10] == '0' ? '1' : '0';
    EXPECT_EQ(http_status(free_port.number, changed), "401");

    mcp::launch_tokens::revoke_for_session(app.app(), "agent-a");
    EXPECT_EQ(http_status(free_port.number, tokens[0]), "401");
    EXPECT_TRUE(mcp::launch_tokens::mint_for_session(app.app(), "agent-c")) << "room again after a revoke";

    // A watched run that ends has its tokens revoked by the watcher.
    std::atomic<bool> running{true};
    // The probe is called from the watcher's thread and reads `running` by reference, hence the
    // atomic.
    mcp::launch_tokens::revoke_when_done(app.app(), "agent-b", [&]() -> std::optional<bool> { return running.load(); },
                                         std::chrono::milliseconds(50));
    // While the probe still says true, the token has to keep working.
    EXPECT_EQ(http_status(free_port.number, tokens[1]), "200");
    running = false;
    // The watcher revokes on its own thread, at its next look: wait for the refusal.
    std::string after_end;
    for (int i = 0; i < 300 && (after_end = http_status(free_port.number, tokens[1])) != "401"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(after_end, "401");

    // Minted just before the restart. Account and port stay the same, so the refusal below can
    // only come from the change of run.
    auto kept = mcp::launch_tokens::mint_for_session(app.app(), "agent-d");
    ASSERT_TRUE(kept);
    ok("mcp_stop");
    ok("mcp_start");
    EXPECT_EQ(http_status(free_port.number, std::string(kept->token.view())), "401") << "tokens of an earlier run";
}

}  // namespace
