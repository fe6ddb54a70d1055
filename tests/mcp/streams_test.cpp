// Notification streams of the running server in the real shell: curl for the
// wire bytes, and the official v2 TypeScript client listening while the
// settings page and the front end's change reports publish.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "http_request/peers.hpp"
#include "mcp/server/capability.hpp"
#include "mcp/mcp.hpp"
#include "mcp/server/registry.hpp"
#include "mcp/server/settings.hpp"
#include "support/headless_app.hpp"

#ifndef QUORVY_MCP_CLIENTS
#error "QUORVY_MCP_CLIENTS names the folder of the Node client scripts"
#endif

namespace {

namespace mcp = quorvy::mcp;
namespace subs = quorvy::mcp::subscriptions;
namespace fs = std::filesystem;
using Json = quorvy::common::json::Json;
using namespace std::chrono_literals;

// Polls every 5 ms until the condition holds or time runs out. The last call after the loop
// catches a condition that came true during the final sleep. It stops at the first true, which
// Child::wait needs, since a process can be reaped only once.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// One program with its output in a file.
class Child {
public:
    Child(const std::vector<std::string>& argv, fs::path out) : out_(std::move(out)) {
        // Prepared before the fork: the child of a threaded process must not allocate.
        std::vector<char*> args;
        // execvp wants mutable pointers but does not write through them. They point into argv,
        // which lives until the constructor returns, and the forked child has its own copy of that
        // memory.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Truncated, so output from an earlier run cannot mix in. Only standard output goes to
            // the file; standard error stays with the test.
            const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    // Killing before waiting keeps a failed test from leaving a process behind. After an earlier
    // successful wait both calls do nothing.
    ~Child() {
        kill();
        wait();
    }
    void kill() {
        // The check matters: kill with -1 would signal every process this user may signal. The
        // child still has to be reaped by wait afterwards.
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    bool wait(std::chrono::milliseconds limit = 25s) {
        // Nothing to wait for counts as ended, so wait can be called again after it has succeeded.
        if (pid_ <= 0) return true;
        // With WNOHANG waitpid returns 0 while the child runs, so this polls up to the limit
        // instead of blocking.
        const bool ended = eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, limit);
        // Once reaped, the number can be given to another process, so it is forgotten here and
        // kill cannot hit a stranger.
        if (ended) pid_ = -1;
        return ended;
    }
    std::string output() const { return quorvy::testing::read_text(out_); }
    // The output's lines that are JSON objects.
    std::vector<Json> lines() const {
        std::vector<Json> out;
        std::istringstream in(output());
        for (std::string line; std::getline(in, line);) {
            // Parses without exceptions. A line the child has only half written gives a discarded
            // value and is skipped, then counted by a later call once it is complete.
            auto j = Json::parse(line, nullptr, false);
            if (j.is_object()) out.push_back(j);
        }
        return out;
    }

private:
    fs::path out_;
    pid_t pid_ = -1;
};

// One app serves the whole suite, while the server starts and stops around each test. Settings
// therefore outlast a test, but streams do not.
class Streams : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        app = new quorvy::testing::HeadlessApp();
        ASSERT_TRUE(app->invoke("sync_set_auth", Json{{"token", "t"}, {"userId", "u1"}}).ok);
        port = static_cast<std::uint16_t>(quorvy::testing::free_port());
        // The port has to be in the settings before SetUp starts the server, because url() sends
        // the clients to this same number.
        ASSERT_TRUE(mcp::settings::update(app->app(), [&](mcp::settings::McpSettings& s) { s.port = port; }));
        token = app->invoke("mcp_generate_token").value.get<std::string>();
        char tmpl[] = "/tmp/quorvy-streams-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    static void TearDownTestSuite() {
        (void)app->invoke("mcp_stop");
        delete app;
        fs::remove_all(dir);
    }
    void SetUp() override {
        // Names all three surfaces to restore what an earlier test withdrew; CurlSeesTheWireBytes,
        // for one, leaves documents and boards unreadable.
        grant({{"documents", {{"read", true}, {"write", true}}}, {"boards", {{"read", true}, {"write", false}}},
               {"graph", {{"read", true}, {"write", true}}}});
        auto started = app->invoke("mcp_start");
        ASSERT_TRUE(started.ok && started.value["running"] == true) << started.value.dump();
    }
    void TearDown() override { (void)app->invoke("mcp_stop"); }

    // Uses the settings command, so open streams hear of the change. Surfaces left out keep their
    // grants. A failed ASSERT leaves only this helper, not the calling test.
    static void grant(const Json& capabilities) {
        auto set = app->invoke("mcp_settings_set", {{"patch", {{"capabilities", capabilities}}}});
        ASSERT_TRUE(set.ok) << set.value.dump();
    }
    static std::size_t open_streams() {
        std::shared_ptr<subs::SubscriptionHub> hub;
        // Copies the pointer while holding the state lock and counts after releasing it. With no
        // hub the answer is 0.
        if (auto locked = mcp::lock(*mcp::state_of(app->app()))) hub = (*locked)->subscriptions;
        return hub ? hub->open_streams() : 0;
    }
    static std::string url() { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
    static std::string listen_body(int id, bool tools, bool resources) {
        // A kind that is not wanted is left out, not sent as false, and the acknowledgement is
        // expected to list the same keys.
        Json wanted = Json::object();
        if (tools) wanted["toolsListChanged"] = true;
        if (resources) wanted["resourcesListChanged"] = true;
        return Json{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "subscriptions/listen"},
                    {"params",
                     {{"notifications", wanted},
                      {"_meta",
                       {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                        {"io.modelcontextprotocol/clientCapabilities", Json::object()}}}}}}
            .dump();
    }
    // -i puts the response head into the output and -N turns off buffering, so the file shows
    // bytes as they arrive. The output file is named after the id, so clients running together
    // need different ids.
    static std::unique_ptr<Child> curl_listen(int id, bool tools, bool resources, int seconds) {
        return std::make_unique<Child>(
            std::vector<std::string>{"curl", "-s", "-i", "-N", "--max-time", std::to_string(seconds), "-H",
                                     "Content-Type: application/json", "-H", "Authorization: Bearer " + token, "-H",
                                     "MCP-Protocol-Version: 2026-07-28", "-H", "Mcp-Method: subscriptions/listen",
                                     "-d", listen_body(id, tools, resources), url()},
            dir / ("curl-" + std::to_string(id)));
    }
    // Built as text, not through Json, so key order and spacing are compared byte for byte. The
    // blank line ends one event.
    static std::string ack(int id, const std::string& notifications) {
        return "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/subscriptions/acknowledged\",\"params\":{\"_meta\":"
               "{\"io.modelcontextprotocol/subscriptionId\":" + std::to_string(id) + "},\"notifications\":" +
               notifications + "}}\n\n";
    }
    // The closing message is the response to the listen request itself, so it carries the
    // request's id; the notifications carry it only as the subscription id.
    static std::string closing(int id) {
        return "data: {\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
               ",\"result\":{\"resultType\":\"complete\",\"_meta\":{\"io.modelcontextprotocol/subscriptionId\":" +
               std::to_string(id) + "}}}\n\n";
    }
    static std::string tools_changed(int id) {
        return "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\",\"params\":{\"_meta\":"
               "{\"io.modelcontextprotocol/subscriptionId\":" + std::to_string(id) + "}}}\n\n";
    }
    // Works from the settings as they are now, so call it after the grant whose effect is being
    // checked.
    static std::vector<std::string> granted_tools() {
        const auto grants = mcp::settings::load(app->app()).grants();
        std::vector<std::string> names;
        for (const auto& t : mcp::registry::TOOLS)
            if (mcp::capability::authorize(grants, t.name) == mcp::capability::Verdict::Allowed)
                names.emplace_back(t.name);
        return names;
    }

    static inline quorvy::testing::HeadlessApp* app = nullptr;
    static inline std::uint16_t port = 0;
    static inline std::string token;
    static inline fs::path dir;
};

TEST_F(Streams, CurlSeesTheWireBytes) {
    // 17 seconds leave room for one keep-alive after 15 silent seconds and end well before a
    // second. The 25 seconds of the other client are only a backstop, since the server closes that
    // stream first.
    auto both = curl_listen(21, true, true, 17);
    auto resources = curl_listen(22, false, true, 25);
    // Both streams must be registered before the grants change, or one could miss the change.
    ASSERT_TRUE(eventually([] { return open_streams() == 2; }));
    // Both read grants withdrawn (a patch names each surface it changes): a
    // tools change for the first stream; the
    // resources-only stream closes at its next wait's end.
    grant({{"documents", {{"read", false}, {"write", false}}}, {"boards", {{"read", false}, {"write", false}}}});
    ASSERT_TRUE(resources->wait());
    // The exact match also shows that this stream was not sent the tools change it had not asked
    // for.
    EXPECT_EQ(resources->output(),
              std::string(subs::STREAM_HEAD) + ack(22, R"({"resourcesListChanged":true})") + closing(22));
    // The other keeps going: the change, then a keep-alive line after 15 s of silence.
    ASSERT_TRUE(both->wait());
    // No closing result here: curl ends this stream by its own time limit, not the server.
    EXPECT_EQ(both->output(), std::string(subs::STREAM_HEAD) +
                                  ack(21, R"({"toolsListChanged":true,"resourcesListChanged":true})") +
                                  tools_changed(21) + ":\r\n");
}

TEST_F(Streams, TheOfficialClientListening) {
    Child client({"node", std::string(QUORVY_MCP_CLIENTS) + "/listen_client.mjs", url(), token}, dir / "node");
    // Counts every line since the client started, not new ones, so the numbers below keep growing
    // through the test.
    auto seen = [&](std::size_t n) { return eventually([&] { return client.lines().size() >= n; }, 15s); };
    ASSERT_TRUE(seen(1)) << client.output();
    EXPECT_EQ(client.lines()[0].dump(), R"({"ack":{"toolsListChanged":true,"resourcesListChanged":true}})");

    // Revoking a surface: one tools change, and the next listing shows it.
    grant({{"graph", {{"read", false}, {"write", false}}}});
    // A tools change adds two lines, the event and then the fresh listing, which takes the count
    // from 1 to 3. The later revocation takes it from 4 to 6 in the same way.
    ASSERT_TRUE(seen(3)) << client.output();
    EXPECT_EQ(client.lines()[1].dump(), R"({"event":"tools"})");
    EXPECT_EQ(client.lines()[2]["tools"], Json(granted_tools()));

    // The server's own change publishes nothing; the page's reaches the stream.
    (void)app->invoke("mcp_notify_changed", {{"surface", "documents"}, {"origin", "mcp"}});
    (void)app->invoke("mcp_notify_changed", {{"surface", "documents"}, {"origin", "page"}});
    ASSERT_TRUE(seen(4)) << client.output();
    EXPECT_EQ(client.lines()[3].dump(), R"({"event":"resources"})");
    // Documents read off: a documents change no longer comes through, a boards change does.
    grant({{"documents", {{"read", false}, {"write", false}}}});
    ASSERT_TRUE(seen(6)) << client.output();
    (void)app->invoke("mcp_notify_changed", {{"surface", "documents"}, {"origin", "page"}});
    (void)app->invoke("mcp_notify_changed", {{"surface", "boards"}, {"origin", "page"}});
    ASSERT_TRUE(seen(7)) << client.output();
    EXPECT_EQ(client.lines()[6].dump(), R"({"event":"resources"})");

    // Three more fill the four places; a fifth is refused.
    std::vector<std::unique_ptr<Child>> curls;
    // The Node client already holds one place, so three curls make four.
    for (int id = 31; id <= 33; ++id) curls.push_back(curl_listen(id, true, false, 25));
    ASSERT_TRUE(eventually([] { return open_streams() == 4; }));
    auto fifth = curl_listen(34, true, false, 5);
    ASSERT_TRUE(fifth->wait());
    EXPECT_NE(fifth->output().find("HTTP/1.1 503"), std::string::npos) << fifth->output();
    EXPECT_NE(fifth->output().find(R"({"code":1002,"message":"No subscription stream is available"})"),
              std::string::npos);
    // A client that goes frees its place at the next write.
    curls[0]->kill();
    // Reaping the killed client first makes sure that its connection is closed before the next
    // write.
    ASSERT_TRUE(curls[0]->wait());
    // Turning on boards write changes the tool list, which makes the server write to every stream
    // here and so find the dead one.
    grant({{"boards", {{"read", true}, {"write", true}}}});
    ASSERT_TRUE(eventually([] { return open_streams() == 3; }));
    curls.push_back(curl_listen(35, true, false, 25));
    ASSERT_TRUE(eventually([] { return open_streams() == 4; }));

    // Stopping the server ends every stream with its closing result.
    ASSERT_TRUE(app->invoke("mcp_stop").ok);
    ASSERT_TRUE(client.wait(10s));
    EXPECT_EQ(client.lines().back().dump(), R"({"closed":"graceful"})") << client.output();
    // Starts at 1 because the first curl was killed and never got a closing result.
    for (std::size_t i = 1; i < curls.size(); ++i) {
        ASSERT_TRUE(curls[i]->wait(10s));
        // Positions 1 and 2 hold ids 32 and 33. Position 3 holds 35, since the refused 34 was
        // never put in the list.
        const int id = i < 3 ? 31 + static_cast<int>(i) : 35;
        EXPECT_TRUE(curls[i]->output().ends_with(closing(id))) << curls[i]->output();
    }
}

}  // namespace
