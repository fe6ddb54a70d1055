// Sign-in, refresh and sign-out through the real shell and vault, against
// the OAuth stand-in (tests/standins/mcp_auth_server.py), where the "browser"
// follows the authorization URL's redirect to the loopback receiver, and
// against the SDK's authorization server with headless Chromium.
#include <fcntl.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>

#include "common/log.hpp"
#include "http_client/client.hpp"
#include "master_support.hpp"
#include "mcp_client/passthrough.hpp"
#include "mcp_client/presets/presets.hpp"
#include "peer.hpp"
#include "vault/secure_storage.hpp"

namespace quorvy::vault::test {
namespace {

using namespace std::chrono_literals;
using mcp_client::test::HttpPeer;
namespace mc = mcp_client;
namespace hr = http_request;

const char* kPython = "/usr/bin/python3";
// The stand-in that speaks TLS.
HttpPeer* tls_peer = nullptr;

std::string standin() { return std::string(QUORVY_SOURCE_DIR_TESTS) + "/standins/mcp_auth_server.py"; }

// Calls f every 20 ms until it holds or the limit passes, then once more, so a condition that
// turns true during the last sleep still counts. f runs many times and must therefore not change
// what it checks.
template <class F>
bool eventually(F&& f, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

// Follows the authorization URL like a browser would, on a thread of its own.
class Browser {
public:
    // The visiting threads use this object's mutex and lists, and destroying a std::thread that is
    // still joinable ends the process, so they are joined first.
    ~Browser() { join(); }
    // The opener only records the URL, starts a thread and reports success, so its caller is not
    // held up while the page loads. It captures this, which is why TearDown takes the opener out
    // of the client while the Browser still exists.
    mc::oauth::Opener opener() {
        return [this](const std::string& url) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex_);
            opened_.push_back(url);
            threads_.emplace_back([this, url] { visit(url); });
            return {};
        };
    }
    // Takes the threads out under the lock but joins them outside it, because visit() needs the
    // same mutex to add its page and would otherwise deadlock with the join. A second call finds
    // an empty list, so a test, TearDown and the destructor can each call it.
    void join() {
        std::vector<std::thread> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(threads_);
        }
        for (auto& t : all) t.join();
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::vector<std::string> pages() {
        std::lock_guard lock(mutex_);
        return pages_;
    }

private:
    // Fetches the URL and keeps the body of the answer as a page. The result of send is ignored: a
    // failed request still adds a page with whatever arrived, while a client that can't be built
    // adds none.
    void visit(const std::string& url) {
        struct Sink : hr::ResponseSink {
            std::expected<void, std::string> on_head(const hr::ResponseHead&) override { return {}; }
            std::expected<void, std::string> on_data(std::string_view c) override {
                body.append(c);
                return {};
            }
            std::string body;
        } sink;
        hr::ClientSettings settings;
        // Redirects have to be followed, as the page the tests compare is the one at the far end
        // of the authorization redirect.
        settings.redirect_rule = hr::limited_redirects("");
        auto client = hr::Client::build(settings);
        if (!client) return;
        client->send(hr::OutgoingRequest{"GET", url, {}, std::nullopt}, sink, std::chrono::milliseconds(60000));
        // The lock is taken only after the request, which may last up to 60 seconds, so opened()
        // and further visits are not blocked meanwhile.
        std::lock_guard lock(mutex_);
        pages_.push_back(sink.body);
    }
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::vector<std::string> opened_, pages_;
};

// The keeper's sleeps on a virtual clock: each sleep waits for the test. The
// state is shared with the installed functions, as a keeper woken by the
// destructor may still be inside its sleep when the test has moved on.
class VirtualTime {
public:
    // Installs the clock and the sleeper for the whole process. Both lambdas hold their own
    // shared_ptr to the state, never this, so they stay valid after the VirtualTime is gone.
    explicit VirtualTime(std::uint64_t start) : s_(std::make_shared<State>()) {
        s_->now = start;
        mc::oauth::set_clock_for_tests([s = s_] {
            std::lock_guard lock(s->m);
            return s->now;
        });
        // Records the length asked for, wakes a waiting asked(), then blocks until the test grants
        // a release. One release ends one sleep and moves the clock by exactly its length: a 300 s
        // sleep begun at start ends at start + 300 with no real waiting.
        mc::set_sleeper_for_tests([s = s_](std::chrono::seconds d) {
            std::unique_lock lock(s->m);
            s->asked.push_back(d.count());
            s->cv.notify_all();
            // Releases are counted, so one granted before the keeper has reached its sleep is not
            // lost.
            s->cv.wait(lock, [&] { return s->released > 0 || s->stopping; });
            // Tested before the release is used up, so a stopped sleep returns false and leaves
            // both the clock and the count as they were.
            if (s->stopping) return false;
            --s->released;
            s->now += d.count();
            return true;
        });
    }
    // The flag is set under the mutex so that a sleeper between its check and its wait cannot miss
    // the wake-up. Only then are the hooks removed.
    ~VirtualTime() {
        {
            std::lock_guard lock(s_->m);
            s_->stopping = true;
        }
        s_->cv.notify_all();
        mc::set_sleeper_for_tests({});
        mc::oauth::set_clock_for_tests({});
    }
    // Waits until the keeper asked for its n-th sleep and gives its length.
    std::int64_t asked(std::size_t n) {
        // n counts from 1. After 60 seconds without an n-th sleep the answer is -1, so the
        // caller's comparison fails instead of the test hanging.
        std::unique_lock lock(s_->m);
        s_->cv.wait_for(lock, 60s, [&] { return s_->asked.size() >= n; });
        return s_->asked.size() >= n ? s_->asked[n - 1] : -1;
    }
    std::size_t asked_count() {
        std::lock_guard lock(s_->m);
        return s_->asked.size();
    }
    void release() {
        std::lock_guard lock(s_->m);
        ++s_->released;
        // asked() and the sleeper wait on the same condition variable, so everyone is woken;
        // waking a single waiter could pick the wrong one.
        s_->cv.notify_all();
    }
    // Moves the clock without ending a sleep, for a test in which time passes while the keeper is
    // busy elsewhere.
    void advance(std::uint64_t s) {
        std::lock_guard lock(s_->m);
        s_->now += s;
    }

private:
    // All fields are guarded by m. now is in seconds, the unit of the sleeps added to it.
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::uint64_t now = 0;
        std::vector<std::int64_t> asked;
        int released = 0;
        bool stopping = false;
    };
    std::shared_ptr<State> s_;
};

class McpSignIn : public MasterApp {
protected:
    // A derived fixture with its own SetUpTestSuite hides this one and must call it, or server
    // stays null and SetUp fails at its first control request.
    static void SetUpTestSuite() { server = new HttpPeer({standin()}, kPython); }
    static void TearDownTestSuite() { delete server; }
    void SetUp() override {
        MasterApp::SetUp();
        control("reset=1");
        mc::reset_store_for_tests();
        // Put in place before any test body runs, so no sign-in here reaches the system's real
        // browser.
        mc::set_opener_for_tests(browser.opener());
        // Keeps the latest 64 messages, and the pattern leaves only the message text, without time
        // or level, so the tests can search for exact sentences.
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        sink->set_pattern("%v");
        for (const char* name : {"quorvy::mcp_client", "quorvy::mcp_client::google_gate"}) {
            auto logger = common::logger(name);
            // Both loggers feed the same sink, so lines() gives their messages in one sequence.
            logger->sinks().push_back(sink);
            logger->set_level(spdlog::level::info);
        }
    }
    void TearDown() override {
        // Sessions go first, while the browser, the opener and the sink they may still use are in
        // place; the base class's TearDown comes last.
        mc::sessions::clear();
        browser.join();
        mc::set_opener_for_tests({});
        // The gate is a process-wide flag, so a test that opened it would otherwise leave it open
        // for the next one.
        mc::google_gate::ALLOWED.store(false);
        // The loggers are looked up by name and live on between tests. Without the erase, each
        // SetUp would add one more sink to them.
        for (const char* name : {"quorvy::mcp_client", "quorvy::mcp_client::google_gate"})
            std::erase(common::logger(name)->sinks(), sink);
        MasterApp::TearDown();
    }

    // Sends a GET to a peer and parses the JSON answer. A failed connection or request makes
    // value() throw, which fails the test at that point.
    static Json get(HttpPeer& peer, const std::string& path) {
        // peer.url() begins with "http"; cutting those four characters leaves the part from "://"
        // on, to which the right scheme is added. The TLS peer is recognised by its pointer, not
        // by its address.
        const std::string url = (&peer == tls_peer ? "https" : "http") + peer.url(path).substr(4);
        auto conn = mc::http::HttpConn::make(url, {}).value();
        auto reply = conn->fetch("GET", url, {}, std::nullopt, 30s).value();
        return J(reply.second);
    }
    // The query is passed on as written, so a caller joins several settings with & itself.
    static void control(const std::string& query) { get(*server, "/control?" + query); }
    // Filters the peer's log by kind and keeps its order, so at(0) is the first such request.
    static std::vector<Json> logged(const std::string& kind, HttpPeer& peer = *server) {
        std::vector<Json> out;
        for (auto& e : get(peer, "/log"))
            if (e["kind"] == kind) out.push_back(e);
        return out;
    }
    std::vector<std::string> lines() { return sink->last_formatted(); }
    // Counts the lines that contain the text, not the occurrences, as each line adds 0 or 1. Only
    // lines still in the 64-entry ring are seen.
    std::size_t lines_with(const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.find(text) != std::string::npos;
        return n;
    }

    // The id doubles as the slot under which the sign-in is stored, so different ids keep separate
    // sign-ins.
    Json config(const std::string& id = "srv") {
        return Json{{"id", id}, {"name", "Stand-in " + id}, {"transport", "http"}, {"url", server->url("/mcp")}};
    }
    Json sign_in(Json c) { return ok("mcp_client_sign_in", args({{"config", c}})); }
    // The whoami tool answers with the token the server received. Comparing this with the stored
    // token shows what was really sent, not just what the client remembers.
    std::string token_used(const std::string& id = "srv") {
        auto r = ok("mcp_client_call", args({{"serverId", id}, {"tool", "whoami"}, {"arguments", Json::object()}}));
        return r["content"][0]["text"];
    }
    // Flattens the two layers of the result: a failed load and an empty slot both give nullopt. A
    // test that must tell them apart reads the vault entry itself.
    std::optional<mc::oauth::Tokens> stored(const std::string& slot = "srv") {
        auto got = mc::load_tokens(handle(), slot);
        return got && *got ? std::optional(**got) : std::nullopt;
    }
    bool signed_in(const std::string& id = "srv") {
        return ok("mcp_client_signed_in", args({{"serverId", id}})).get<bool>();
    }
    // bootstrap() alone leaves the vault locked; the tests about a locked vault call it without
    // the unlock.
    void ready_vault() {
        bootstrap();
        unlock_with(kPass);
    }

    static HttpPeer* server;
    Browser browser;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};
HttpPeer* McpSignIn::server = nullptr;

TEST_F(McpSignIn, DiscoveryRegistrationPkceAndTheLoopbackRedirect) {
    ready_vault();
    auto connected = sign_in(config());
    EXPECT_EQ(connected["server"]["name"], "auth-standin");
    EXPECT_EQ(connected["tools"][0]["tool"], "whoami");

    // The browser came back with the code to the numeric loopback address.
    ASSERT_EQ(browser.opened().size(), 1u);
    // The page is added only when the visit ends, which can be after the sign-in has returned, so
    // the thread is joined before pages() is read. opened() needs no join, as the URL is recorded
    // before the thread starts.
    browser.join();
    EXPECT_EQ(browser.pages(), std::vector<std::string>{mc::oauth::success_page()});
    auto reg = logged("register").at(0)["body"];
    const std::string redirect = reg["redirect_uris"][0];
    EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback")) << redirect;
    auto authorize = logged("authorize").at(0)["query"];
    EXPECT_EQ(authorize["resource"], server->url("/mcp"));
    EXPECT_EQ(authorize["scope"], "mcp.read mcp.write") << "from scopes_supported";
    EXPECT_EQ(authorize["code_challenge_method"], "S256");
    EXPECT_EQ(authorize["state"].get<std::string>().size(), 22u);

    // Everything a later refresh needs is kept with the tokens: the token endpoint, the resource
    // and the client id from the registration.
    auto t = stored().value();
    EXPECT_EQ(t.server_url, server->url("/mcp"));
    EXPECT_EQ(t.resource, server->url("/mcp"));
    EXPECT_EQ(t.token_endpoint, server->url("/token"));
    EXPECT_TRUE(t.client_id.starts_with("client-"));
    EXPECT_TRUE(t.refresh_token);
    EXPECT_EQ(token_used(), t.access_token);
    EXPECT_TRUE(signed_in());

    // Connecting again finds the stored sign-in without a browser.
    ok("mcp_client_disconnect", args({{"serverId", "srv"}}));
    ok("mcp_client_connect", args({{"config", config()}}));
    // The same access token with still just one opened URL shows that the connect neither signed
    // in again nor refreshed.
    EXPECT_EQ(token_used(), t.access_token);
    EXPECT_EQ(browser.opened().size(), 1u);

    // A sign-out reaches further than the stored entry: the session is dropped too, and the next
    // connect is refused with the request to sign in.
    EXPECT_TRUE(ok("mcp_client_sign_out", args({{"serverId", "srv"}})).is_null());
    EXPECT_FALSE(stored());
    EXPECT_FALSE(signed_in());
    EXPECT_EQ(ok("mcp_client_connected"), Json::array());
    EXPECT_EQ(refused("mcp_client_connect", args({{"config", config()}})), mc::kSignInNeeded);
}

TEST_F(McpSignIn, MetadataLayouts) {
    struct Case {
        const char* settings;
        std::string issuer_doc;
    } cases[] = {
        {"prm=path&as=path", "/.well-known/oauth-authorization-server/as"},
        {"prm=root&as=root", "/.well-known/oauth-authorization-server"},
        {"prm=none&as=openid", "/.well-known/openid-configuration"},
    };
    // discover() is called directly with a bare connection, so this test needs no vault and no
    // browser.
    auto conn = mc::http::HttpConn::make(server->url("/mcp"), {}).value();
    for (const auto& c : cases) {
        // The reset comes first in the query so that the settings of one row do not carry over
        // into the next.
        control(std::string("reset=1&") + c.settings);
        auto d = mc::oauth::discover(*conn, server->url("/mcp"), std::nullopt);
        ASSERT_TRUE(d) << c.settings << ": " << d.error();
        EXPECT_EQ(d->authorization_endpoint, server->url("/authorize")) << c.settings;
        EXPECT_EQ(d->token_endpoint, server->url("/token"));
        EXPECT_EQ(d->registration_endpoint, server->url("/register"));
        EXPECT_EQ(d->resource, server->url("/mcp"));
    }
    // The challenge's metadata address is tried first and its scope wins.
    control("reset=1&prm=path&as=path");
    auto d = mc::oauth::discover(*conn, server->url("/mcp"),
                                 R"(Bearer resource_metadata=")" + server->url("/.well-known/oauth-protected-resource/mcp") +
                                     R"(", scope="")");
    EXPECT_EQ(d->scope, "");
    // With no authorization server metadata published in any layout, discovery ends in a text for
    // the user rather than guessed endpoints.
    control("reset=1&as=none");
    EXPECT_EQ(mc::oauth::discover(*conn, server->url("/mcp"), std::nullopt).error(),
              "the server asks for a sign-in but publishes no sign-in details (OAuth metadata)");
}

TEST_F(McpSignIn, BadInputAndRefusalsHaveClearTexts) {
    ready_vault();
    struct Case {
        const char* settings;
        std::string error;
    } cases[] = {
        {"registration=no", std::string(mc::oauth::kByHand)},
        {"pkce=plain", "the sign-in service does not support PKCE (S256)"},
        {"registration=bad", "bad registration answer: "},
        {"resource=other", "the sign-in details are for another server"},
        {"authorize=deny", "the sign-in was refused: access_denied "},
    };
    // Each row breaks one step of the sign-in. The refusal must name that step, and nothing may be
    // stored afterwards.
    for (const auto& c : cases) {
        control(std::string("reset=1&") + c.settings);
        const std::string error = refused("mcp_client_sign_in", args({{"config", config()}}));
        // Only the beginning is compared, as some texts go on with details from the server.
        EXPECT_TRUE(error.starts_with(c.error)) << c.settings << ": " << error;
        EXPECT_FALSE(stored());
    }
    browser.join();
    // The last page belongs to the "authorize=deny" row because that row is the last one; a new
    // row placed after it would change what back() returns.
    EXPECT_EQ(browser.pages().back(), mc::oauth::unfinished_page());

    // A stdio server has no address to sign in to, so it is refused by its transport.
    Json stdio = {{"id", "local"}, {"name", "L"}, {"transport", "stdio"}, {"command", "x"}};
    EXPECT_EQ(refused("mcp_client_sign_in", args({{"config", stdio}})), "only remote servers sign in");
    EXPECT_EQ(refused("mcp_client_account", args({{"connector", "notion"}})), "not an account connector");
    EXPECT_EQ(refused("mcp_client_account"), "not an account connector");
}

TEST_F(McpSignIn, ARefreshFinishingAfterASignOutStoresNothing) {
    ready_vault();
    sign_in(config());
    auto session = mc::sessions::find("srv");  // a call still under way holds it
    ASSERT_TRUE(session && session->auth);
    ok("mcp_client_sign_out", args({{"serverId", "srv"}}));
    // The held pointer keeps the session alive after the sign-out. Its refresh still succeeds and
    // gives the session a token in memory, but the three checks below show that nothing reaches
    // the vault or the held sign-ins, so the user stays signed out.
    ASSERT_TRUE(session->refresh());
    EXPECT_NE(session->auth->copy().access_token, "");
    EXPECT_FALSE(stored());
    EXPECT_FALSE(mc::any_held("srv", secure_storage::backend_owner(handle())));
    EXPECT_FALSE(signed_in());
}

TEST_F(McpSignIn, AServerThatNeedsNoSignInIsConnectedWithoutOne) {
    ready_vault();
    // This server answers without asking for a token, so the sign-in command ends as a plain
    // connect: tools are listed, no browser opens and no entry is written.
    HttpPeer open({mc::test::peer_script("raw_peer.mjs"), "http"});
    Json c = config("open");
    c["url"] = open.url("/mcp/ok");
    auto connected = ok("mcp_client_sign_in", args({{"config", c}}));
    EXPECT_TRUE(connected["tools"].is_array());
    EXPECT_TRUE(browser.opened().empty());
    EXPECT_FALSE(stored("open"));
    EXPECT_FALSE(signed_in("open")) << "connected, but without a sign-in";
}

TEST_F(McpSignIn, ALockedVaultHoldsTheSignInAndTheUnlockStoresIt) {
    bootstrap();  // locked
    EXPECT_EQ(refused("mcp_client_connect", args({{"config", config()}})), mc::kUnlockForSignIn)
        << "a stored sign-in may be behind the lock";
    // The sign-in itself works while the vault is locked; only the storing has to wait.
    sign_in(config());
    EXPECT_EQ(lines_with("mcp: new sign-in kept in memory until the Vault can store it ("), 1u);
    EXPECT_TRUE(signed_in());
    const std::string held = token_used();

    // Connect uses the held sign-in while the vault is still locked.
    ok("mcp_client_connect", args({{"config", config()}}));
    EXPECT_EQ(token_used(), held);

    unlock_with(kPass);
    // The held sign-in is written after the unlock, not necessarily before unlock_with returns,
    // hence the polling.
    ASSERT_TRUE(eventually([&] { return lines_with("mcp: stored 1 sign-in(s) refreshed while the Vault was locked") == 1; }));
    EXPECT_EQ(stored().value().access_token, held);
    // Once written, the copy in memory is dropped, so the vault is again the one place that holds
    // it.
    EXPECT_FALSE(mc::any_held("srv", secure_storage::backend_owner(handle())));

    // A sign-out while locked is queued; the status says signed out until the unlock deletes it.
    ok("vault_lock");
    EXPECT_TRUE(ok("mcp_client_sign_out", args({{"serverId", "srv"}})).is_null());
    EXPECT_FALSE(signed_in());
    unlock_with(kPass);
    ASSERT_TRUE(eventually([&] { return !mc::delete_pending("srv", secure_storage::backend_owner(handle())); }));
    // Reads the entry below the token layer. The read must succeed, which rules out a locked
    // vault, and only then does the empty value prove that the entry is gone.
    auto raw = secure_storage::backend_get(handle(), mc::kNamespace, "oauth:srv");
    ASSERT_TRUE(raw);
    EXPECT_FALSE(*raw) << "the queued deletion ran at the unlock";
}

TEST_F(McpSignIn, AnAccountSwitchDropsHeldSignInsAndSessions) {
    // The vault stays locked, so the sign-in exists only in memory when the account changes.
    bootstrap();
    sign_in(config());
    ASSERT_TRUE(signed_in());
    // The shell's listener of the account switch.
    handle().emit("sync:db-switched", Json{{"accountId", "other"}});
    ASSERT_TRUE(eventually([&] { return ok("mcp_client_connected") == Json::array(); }));
    EXPECT_FALSE(signed_in());
    EXPECT_EQ(lines_with("mcp: account changed; dropping 1 sign-in(s) held for the previous Vault"), 1u);
    EXPECT_EQ(lines_with("mcp: account changed; disconnected 1 connection(s)"), 1u);
    // The unlock is the moment at which held sign-ins are written; an empty slot after it proves
    // that the switch discarded this one.
    unlock_with(kPass);
    EXPECT_FALSE(stored()) << "nothing of the previous account is written";
}

TEST_F(McpSignIn, TheKeeperRefreshesAheadBacksOffAndStopsWhenRefused) {
    ready_vault();
    control("reset=1&lifetime=600");
    const std::uint64_t start = static_cast<std::uint64_t>(std::time(nullptr));
    // Must exist before the sign-in, as that starts the keeper, whose first sleep is the one
    // asked(1) waits for.
    VirtualTime time(start);
    sign_in(config());
    EXPECT_EQ(time.asked(1), 300) << "5 minutes before the 10-minute expiry";
    const std::string first = token_used();

    // Applies to the next token. It is issued at start + 300 and expires at start + 620, so the
    // wait up to the 5-minute margin would be 320 - 300 = 20 s, which is raised to 30.
    control("lifetime=320");
    time.release();
    EXPECT_EQ(time.asked(2), 30) << "20 s left before the margin: the 30 s floor";
    // The first request exchanged the code, the second is the keeper's refresh.
    ASSERT_EQ(logged("token").size(), 2u);
    EXPECT_EQ(logged("token")[1]["form"]["grant_type"], "refresh_token");
    EXPECT_EQ(logged("token")[1]["form"]["resource"], server->url("/mcp"));
    const std::string second = token_used();
    EXPECT_NE(second, first);
    EXPECT_EQ(stored().value().access_token, second) << "the refreshed sign-in is saved";

    control("token=503");
    time.release();
    EXPECT_EQ(time.asked(3), 300) << "a passing failure backs off";
    time.release();
    // After the 30 s sleep and the 300 s back-off the clock is at start + 630, past the expiry at
    // start + 620. The wait is worked out from the expiry again and falls to the floor, instead of
    // being another 300.
    EXPECT_EQ(time.asked(4), 30);
    EXPECT_EQ(lines_with("refused its refresh token"), 0u);

    // Unlike the 503, this answer is final: the keeper logs it once and asks for no fifth sleep.
    control("token=invalid_grant");
    time.release();
    ASSERT_TRUE(eventually([&] { return lines_with("refused its refresh token") == 1; }));
    EXPECT_EQ(lines_with("mcp: Stand-in srv refused its refresh token; it needs a new sign-in"), 1u);
    EXPECT_EQ(time.asked_count(), 4u) << "the keeper ended";
    EXPECT_EQ(ok("mcp_client_connected"), Json::array({"srv"})) << "the session stays connected";
}

TEST_F(McpSignIn, KeeperAndCallShareOneRefreshOfARotatingToken) {
    ready_vault();
    control("reset=1&lifetime=600");
    VirtualTime time(static_cast<std::uint64_t>(std::time(nullptr)));
    sign_in(config());
    ASSERT_EQ(time.asked(1), 300);
    auto session = mc::sessions::find("srv");
    ASSERT_TRUE(session && session->auth);

    control("hold=yes");
    time.release();  // the keeper's refresh now waits at the token endpoint
    // The second token request is the proof that the keeper's refresh has reached the server and
    // is held there.
    ASSERT_TRUE(eventually([&] { return logged("token").size() == 2; }));
    // The released sleep put the clock at start + 300, so it now stands at start + 850, beyond the
    // expiry at start + 600, and the call cannot go out with the old token.
    time.advance(550);  // the call sees the token about to expire
    // The call blocks until the held refresh is answered, so it runs on a thread of its own while
    // the test lifts the hold.
    auto call = std::async(std::launch::async, [&] { return token_used(); });
    // The hold ends only after the call has joined the running refresh. Lifted earlier, the
    // refresh could finish first and the sharing would go untested.
    ASSERT_TRUE(eventually([&] { return session->auth->joined.load() == 1; }));
    control("hold=no");
    const std::string used = call.get();
    // The new token is issued at start + 850 and lasts 600 s, so the next sleep is 300 s once
    // more.
    EXPECT_EQ(time.asked(2), 300);
    EXPECT_EQ(logged("token").size(), 2u) << "one refresh for both";
    EXPECT_EQ(used, session->auth->copy().access_token);

    // A server refusal: one refresh and one resend with a new id.
    control("reset=1");
    // The call takes one id and a resend would take another, so an increase of exactly one shows
    // that the request went out once.
    const auto before = session->next_id.load();
    EXPECT_EQ(refused("mcp_client_call", args({{"serverId", "srv"}, {"tool", "whoami"}, {"arguments", nullptr}})),
              "auth_required:invalid_grant: refresh token reused or unknown");
    EXPECT_EQ(session->next_id.load(), before + 1) << "no resend after a failed refresh";
}

// Google presets on an https loopback stand-in with a throwaway certificate.
class GooglePresets : public McpSignIn {
protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's directory.
        dir = std::filesystem::temp_directory_path() / ("mcp-google-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
        // The client connects to a numeric address, which a certificate must carry as an IP entry
        // in subjectAltName; the common name alone does not match it.
        const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                                key + " -out " + cert + " 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        // The certificate is self-signed, so it is also its own authority, and the client has to
        // be given it before the first https request.
        hr::test_hooks::set_default_ca_file(cert);
        // Setting tls_peer as well is what makes get() use https for this peer.
        google = tls_peer = new HttpPeer({standin(), "--tls", cert, key}, kPython);
        McpSignIn::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        delete google;
        hr::test_hooks::set_default_ca_file(std::nullopt);
        std::filesystem::remove_all(dir);
        McpSignIn::TearDownTestSuite();
    }
    void SetUp() override {
        McpSignIn::SetUp();
        host = "127.0.0.1:" + std::to_string(google->port());
        mc::presets::configure({"cid.apps", "ABCDEF-abcdefghijklmnopqrstuvwxyz01", host, "api.test", host, host, host,
                                host});
        get(*google, "/control?reset=1&prm=none&as=root&preset_client=cid.apps&preset_secret=ABCDEF-"
                     "abcdefghijklmnopqrstuvwxyz01");
    }
    void TearDown() override {
        mc::presets::configure({});
        McpSignIn::TearDown();
    }
    // The URL must be exactly the one configured for the presets; a connector with another address
    // is refused.
    Json gconfig(const std::string& id, const std::string& connector) {
        return Json{{"id", id}, {"name", "G " + id}, {"transport", "http"},
                    {"url", "https://" + host + "/mcp/v1self"}, {"connector", connector}};
    }
    static inline HttpPeer* google = nullptr;
    static inline std::filesystem::path dir;
    std::string host;
};

TEST_F(GooglePresets, TheGateOneSignInForThreeConnectorsAndOneSignOut) {
    ready_vault();
    // With the gate closed both connect and sign-in stop with the same text. After it opens, the
    // connect is refused only for the missing sign-in.
    EXPECT_EQ(refused("mcp_client_connect", args({{"config", gconfig("g1", "gmail")}})), mc::kGoogleOff);
    EXPECT_EQ(refused("mcp_client_sign_in", args({{"config", gconfig("g1", "gmail")}})), mc::kGoogleOff);
    ok("mcp_client_google_gate", args({{"allowed", true}}));
    EXPECT_EQ(refused("mcp_client_connect", args({{"config", gconfig("g1", "gmail")}})),
              "auth_required:Sign in with Google to use G g1.");

    Json wrong = gconfig("g1", "gmail");
    wrong["url"] = server->url("/mcp");
    EXPECT_EQ(refused("mcp_client_sign_in", args({{"config", wrong}})),
              "G g1 must use its own address (https://" + host + "/mcp/v1self). Remove it and add it again.");

    // One consent covers all three connectors: the extra names in "also" widen the requested
    // scope, which the check for "documents" below confirms.
    ok("mcp_client_sign_in", args({{"config", gconfig("g1", "gmail")}, {"also", Json::array({"gdrive", "gdocs"})}}));
    EXPECT_TRUE(logged("register", *google).empty()) << "the preset's own client";
    auto authorize = logged("authorize", *google).at(0)["query"];
    EXPECT_FALSE(authorize.contains("resource"));
    EXPECT_EQ(authorize["access_type"], "offline");
    EXPECT_NE(authorize["scope"].get<std::string>().find("documents"), std::string::npos);
    auto form = logged("token", *google).at(0)["form"];
    EXPECT_EQ(form["client_secret"], "ABCDEF-abcdefghijklmnopqrstuvwxyz01");
    EXPECT_FALSE(form.contains("resource"));
    // The sign-in is stored under the account, not under g1, and that lets g2 and g3 connect below
    // without a consent of their own.
    ASSERT_TRUE(stored("account:google"));

    ok("mcp_client_connect", args({{"config", gconfig("g2", "gdrive")}}));
    ok("mcp_client_connect", args({{"config", gconfig("g3", "gdocs")}}));
    EXPECT_EQ(ok("mcp_client_account", args({{"connector", "gdrive"}}))["signedIn"], true);

    // All three sessions are listed, each under a name made from its display name: "G g1" gives
    // "g_g1".
    auto names = mc::passthrough();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].name, "g_g1");
    EXPECT_EQ(names[0].url, "https://" + host + "/mcp/v1self");

    get(*google, "/control?revoke=400");
    // Signing out through g2 ends the shared account, so g1 and g3 stop as well. The provider's
    // 400 to the revocation is only logged; the local sign-out completes regardless.
    EXPECT_TRUE(ok("mcp_client_sign_out", args({{"serverId", "g2"}, {"connector", "gdrive"}})).is_null());
    EXPECT_EQ(lines_with("mcp: signed out of a shared account; stopped 3 connection(s)"), 1u);
    EXPECT_EQ(lines_with("mcp: could not revoke the sign-in at the provider (revoke answered 400 Bad Request); "
                         "signed out here"),
              1u);
    EXPECT_EQ(logged("revoke", *google).size(), 1u);
    EXPECT_EQ(ok("mcp_client_connected"), Json::array());
    EXPECT_FALSE(stored("account:google"));
    EXPECT_EQ(ok("mcp_client_account", args({{"connector", "gmail"}})), Json({{"signedIn", false}}));
}

TEST_F(GooglePresets, TurningTheGateOffStopsGoogleSessionsAndPassthroughSkipsPlainHttp) {
    ready_vault();
    ok("mcp_client_google_gate", args({{"allowed", true}}));
    ok("mcp_client_sign_in", args({{"config", gconfig("g1", "gmail")}}));
    // On a name, not the Google stand-in's host: a server on a Google host counts as Google's.
    Json plain = config("plain");
    plain["url"] = "http://localhost:" + std::to_string(server->port()) + "/mcp";
    sign_in(plain);
    auto names = mc::passthrough();
    ASSERT_EQ(names.size(), 1u) << "the plain-http server is left out";
    EXPECT_EQ(names[0].name, "g_g1");

    // Closing the gate stops the Google session only, and "forget" also deletes the stored
    // account. The plain server keeps its connection.
    ok("mcp_client_google_gate", args({{"allowed", false}, {"forget", true}}));
    EXPECT_EQ(lines_with("mcp: Google integrations are off for this account; stopped 1 connection(s)"), 1u);
    EXPECT_EQ(ok("mcp_client_connected"), Json::array({"plain"}));
    EXPECT_FALSE(stored("account:google"));
    ok("mcp_client_google_gate", args({{"allowed", false}}));
    // The count is still the one from the first closing, so the second one logged nothing.
    EXPECT_EQ(lines_with("stopped"), 1u) << "no stop line without Google sessions";

    ok("vault_lock");
    // While the vault is locked the stored state cannot be read, so the answer carries vaultLocked
    // next to signedIn.
    EXPECT_EQ(ok("mcp_client_account", args({{"connector", "gmail"}})),
              Json({{"signedIn", false}, {"vaultLocked", true}}));
}

TEST_F(GooglePresets, ARenewedConsentWithoutRefreshTokenKeepsTheOldOneOnlyForTheSameAccount) {
    ready_vault();
    ok("mcp_client_google_gate", args({{"allowed", true}}));
    get(*google, "/control?sub=user-1&email=a@b.test");
    ok("mcp_client_sign_in", args({{"config", gconfig("g1", "gmail")}}));
    const std::string first_refresh = stored("account:google").value().refresh_token.value();

    get(*google, "/control?refresh=no&email=A@B.TEST");
    // This answer brings no refresh token. The account is the same, its email differing only in
    // letter case, so the earlier refresh token is carried over while the email takes the new
    // spelling.
    ok("mcp_client_sign_in", args({{"config", gconfig("g1", "gmail")}}));
    auto renewed = stored("account:google").value();
    EXPECT_EQ(renewed.refresh_token, first_refresh);
    EXPECT_EQ(renewed.email, "A@B.TEST");

    get(*google, "/control?sub=user-2&email=a@b.test");
    // Now sub differs although the email matches except for case. That is enough to count as
    // another account, and the old refresh token must not be joined to its tokens.
    EXPECT_EQ(refused("mcp_client_sign_in", args({{"config", gconfig("g1", "gmail")}})), mc::kOtherAccount);
    EXPECT_EQ(stored("account:google").value().access_token, renewed.access_token) << "the old sign-in stays";
}

// Headless Chromium opens the authorization URL and follows the redirect to the
// loopback receiver; what it shows is dumped on its output.
class Chromium {
public:
    ~Chromium() { join(); }
    mc::oauth::Opener opener() {
        return [this](const std::string& url) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex_);
            threads_.emplace_back([this, url] { visit(url); });
            return {};
        };
    }
    // Joins outside the lock for the same reason as Browser::join(): visit() takes the mutex at
    // its end.
    void join() {
        std::vector<std::thread> all;
        {
            std::lock_guard lock(mutex_);
            all.swap(threads_);
        }
        for (auto& t : all) t.join();
    }
    std::vector<std::string> pages() {
        std::lock_guard lock(mutex_);
        return pages_;
    }

private:
    void visit(const std::string& url) {
        // Counter and process id together give each visit its own profile directory, as two
        // Chromium processes cannot share one.
        static std::atomic<int> n{0};
        const auto dir = std::filesystem::temp_directory_path() /
                         ("mcp-chromium-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        // --dump-dom prints the final document on standard output, which is how the page gets back
        // to the test.
        std::vector<std::string> args = {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                         "--no-first-run", "--user-data-dir=" + dir.string(), "--dump-dom", url};
        // argv points into the strings of args, so args must not change until the spawn has
        // returned. The list ends with a null pointer, as posix_spawn requires.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, standard output becomes the pipe's write end, the unused read end is
        // closed, and the browser's messages on standard error are discarded so they don't mix
        // with the page.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string page;
        char buf[4096];
        // The parent's write end is closed by now; while it was open, read would never report the
        // end. Everything is read before waitpid, since a child facing a full pipe would never
        // exit. If the spawn failed, nothing is read.
        for (ssize_t got; rc == 0 && (got = ::read(out[0], buf, sizeof buf)) > 0;) page.append(buf, got);
        ::close(out[0]);
        // Waits for the browser to exit, which also reaps it, before its profile directory is
        // removed.
        if (rc == 0) ::waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(dir);
        std::lock_guard lock(mutex_);
        // A page is added even when the spawn failed, so the number of pages still matches the
        // number of visits.
        pages_.push_back(page);
    }
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::vector<std::string> pages_;
};

// The SDK's own authorization server (tests/peers/mcp_client/auth_router.mjs)
// before an SDK MCP server, signed in through a real browser.
class RouterSignIn : public McpSignIn {
protected:
    void SetUp() override {
        McpSignIn::SetUp();
        // Must follow the base SetUp, which installs the opener of the simple Browser; the later
        // call wins.
        mc::set_opener_for_tests(chromium.opener());
    }
    void TearDown() override {
        mc::sessions::clear();
        // Joined before the base class takes the opener and the log sink away.
        chromium.join();
        McpSignIn::TearDown();
    }
    static Json router_config(const HttpPeer& peer, const std::string& id) {
        return Json{{"id", id}, {"name", "Router " + id}, {"transport", "http"}, {"url", peer.url("/mcp")}};
    }
    static std::vector<Json> router_log(HttpPeer& peer, const std::string& kind) {
        std::vector<Json> out;
        for (auto& e : get(peer, "/log"))
            if (e["kind"] == kind) out.push_back(e);
        return out;
    }
    Chromium chromium;
};

TEST_F(RouterSignIn, ChromiumSignsInForEachMetadataLayoutAndTheToolAnswers) {
    ready_vault();
    for (const std::string layout : {"path", "root", "openid"}) {
        // Each layout gets a fresh server, and its name also serves as the id, so the three
        // sign-ins land in separate slots.
        HttpPeer peer({mc::test::peer_script("auth_router.mjs"), layout});
        get(peer, "/control?lifetime=3600");
        auto connected = sign_in(router_config(peer, layout));
        EXPECT_EQ(connected["server"]["name"], "auth-router") << layout;
        EXPECT_EQ(connected["tools"][0]["tool"], "whoami") << layout;
        auto authorize = router_log(peer, "authorize");
        ASSERT_EQ(authorize.size(), 1u) << layout;
        EXPECT_EQ(authorize[0]["resource"], peer.url("/mcp"));
        const std::string redirect = authorize[0]["redirect"];
        EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback")) << redirect;
        auto t = stored(layout).value();
        EXPECT_EQ(token_used(layout), t.access_token) << layout;
        EXPECT_TRUE(signed_in(layout));
        // The peer is destroyed at the end of the loop body, so the sessions that talk to it are
        // closed first.
        mc::sessions::clear();
    }
    chromium.join();
    ASSERT_EQ(chromium.pages().size(), 3u);
    // The closing tag shows that a whole document was rendered and dumped. The pages come in the
    // order the visits ended, so none is tied to a layout.
    for (const auto& page : chromium.pages()) EXPECT_NE(page.find("</html>"), std::string::npos) << page;
}

// A server that lets initialize through and refuses only tools/list: the
// refusal's challenge starts the sign-in, and the connect then succeeds.
TEST_F(RouterSignIn, ARefusalAfterInitializeStartsTheSignIn) {
    ready_vault();
    HttpPeer peer({mc::test::peer_script("auth_router.mjs"), "path", "tools"});
    get(peer, "/control?lifetime=3600");
    EXPECT_EQ(refused("mcp_client_connect", args({{"config", router_config(peer, "late")}})), mc::kSignInNeeded);
    auto connected = sign_in(router_config(peer, "late"));
    EXPECT_EQ(connected["tools"][0]["tool"], "whoami");
    // Only the sign-in authorized; the refused connect before it did not open a browser by itself.
    EXPECT_EQ(router_log(peer, "authorize").size(), 1u);
    EXPECT_EQ(token_used("late"), stored("late").value().access_token);
    // The peer is local to the test and goes away before TearDown runs, so the browser has to
    // finish here.
    chromium.join();
}

TEST_F(RouterSignIn, SecondsLongTokensRefreshWithRotationAndAReuseIsRefused) {
    ready_vault();
    HttpPeer peer({mc::test::peer_script("auth_router.mjs"), "path"});
    get(peer, "/control?lifetime=2");
    sign_in(router_config(peer, "rot"));
    // This copy keeps the first refresh token for the reuse below, after the stored one has moved
    // on.
    const auto first = stored("rot").value();
    // The token is inside the refresh margin at once: the call refreshes first.
    const std::string used = token_used("rot");
    const auto second = stored("rot").value();
    EXPECT_EQ(used, second.access_token);
    EXPECT_NE(second.access_token, first.access_token);
    ASSERT_TRUE(second.refresh_token && first.refresh_token);
    EXPECT_NE(*second.refresh_token, *first.refresh_token) << "the refresh token rotates";
    auto grants = router_log(peer, "token");
    // The first grant is the code exchange and the second the refresh. With tokens of two seconds
    // more refreshes may follow, so only a minimum is required.
    ASSERT_GE(grants.size(), 2u);
    EXPECT_EQ(grants[1]["grant"], "refresh_token");

    // The spent refresh token is refused, the current one is not.
    auto conn = mc::http::HttpConn::make(peer.url("/mcp"), {}).value();
    auto reused = mc::oauth::refresh(first, *conn);
    ASSERT_FALSE(reused);
    EXPECT_TRUE(reused.error().starts_with("invalid_grant: ")) << reused.error();

    // A 503 HTML page is a passing failure: no invalid_grant, the sign-in stays.
    get(peer, "/control?token=503");
    auto down = mc::oauth::refresh(stored("rot").value(), *conn);
    ASSERT_FALSE(down);
    // The prefix is what separates a final refusal from a passing failure, so an unreadable answer
    // must never carry it; otherwise a short outage would look like a lost sign-in.
    EXPECT_FALSE(down.error().starts_with("invalid_grant")) << down.error();
    EXPECT_TRUE(signed_in("rot"));
    get(peer, "/control?token=ok");
    auto again = mc::oauth::refresh(stored("rot").value(), *conn);
    // The current refresh token still works after the spent one was presented, so neither that
    // reuse nor the 503 has cost the sign-in.
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->access_token, second.access_token);
}

}  // namespace
}  // namespace quorvy::vault::test
