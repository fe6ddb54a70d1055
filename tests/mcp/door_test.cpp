// The loopback door against curl and raw sockets: every check in its order,
// the cap on requests in flight, idle and stalled connections, running out of
// descriptors, and launch tokens beside the access token.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/time_scale.hpp"

#include "mcp/server/launch_tokens.hpp"
#include "mcp/server/transport.hpp"
#include "mcp/server/transport_reader.hpp"

namespace {

namespace transport = quorvy::mcp::transport;
using quorvy::mcp::launch_tokens::LaunchTokens;
using Json = quorvy::common::json::Json;

// The fixture gives the door just the hash of this token, while the helpers send the token itself,
// as a real client would.
const std::string kToken = "user-token";

// Collects what the command prints on standard output. The exit status is dropped and a failed
// start gives an empty string, so callers have to judge by the text.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

// Polls every 50 milliseconds for up to 20 seconds, scaled for slow machines. The last call after
// the deadline counts a condition that came true during the final sleep.
bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + quorvy::testing::scaled(std::chrono::seconds(20));
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// A gate that holds requests carrying the header x-hold until opened.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    // Once open, the gate stays open: requests that arrive later pass straight through, also after
    // a test has called release().
    bool open = false;
    // Counts arrivals and is not lowered when a request leaves, so wait_held(16) asks whether
    // sixteen have ever come in.
    int held = 0;
    void wait() {
        std::unique_lock lock(mutex);
        ++held;
        // One condition variable serves both sides, the held requests and the test in wait_held,
        // so a single notify might wake the wrong one.
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    // Returns false when time runs out, so that a request that never arrives fails the test and
    // does not hang it.
    bool wait_held(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, quorvy::testing::scaled(std::chrono::seconds(20)), [&] { return held >= n; });
    }
};

// Runs the real serve loop on a thread of its own, with a handler whose behaviour the request's
// headers choose: x-hold waits at the gate, x-slow takes 20 milliseconds, x-big makes a huge
// answer. Tests talk to it over real sockets and watch it through the counters in_flight and
// handled.
class Door : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }

    // May be called again after stop(). The port, the stop flag and the launch tokens are then
    // new, while the gate, the counters and token_hash carry over.
    void start() {
        // Port 0 lets the system choose a free one. It is read back at once, before the listener
        // moves into the thread, because the URLs and the Host checks need the real number.
        auto listener = transport::bind_canonical(0);
        ASSERT_TRUE(listener) << listener.error();
        port = transport::bound_port(**listener);
        stop_flag = std::make_shared<std::atomic<bool>>(false);
        tokens = std::make_shared<LaunchTokens>();
        auto activity = std::make_shared<quorvy::mcp::activity::SharedActivity>();
        // The door asks this function for its context. The token set and the port are captured by
        // value and belong to one run; token_hash is read from the fixture at every call, so a
        // test that clears it changes how the next request is judged.
        auto provider = std::make_shared<std::function<std::optional<transport::OwnedCtx>()>>(
            [this, activity, set = tokens, p = port]() -> std::optional<transport::OwnedCtx> {
                transport::OwnedCtx ctx;
                ctx.version = "1.2.3";
                ctx.token_hash = token_hash;
                ctx.activity = activity;
                ctx.launch_tokens = set;
                ctx.port = p;
                ctx.handler = [this](const transport::ServerCtx& lent, const transport::HttpRequest& request,
                                     Json message) {
                    // Counted before the gate, so a request that is being held is already
                    // included.
                    ++handled;
                    if (request.header("x-hold")) gate.wait();
                    if (request.header("x-slow")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    Json result = Json::object();
                    // More than the socket buffers of both ends hold.
                    if (request.header("x-big")) result["pad"] = std::string(6u << 20, ' ');
                    // Names the session behind a launch token. A request with the ordinary access
                    // token has no such session and reports "none".
                    result["session"] = transport::launch_session(request.headers, lent.launch_tokens)
                                            .value_or("none");
                    // Bait for AnswersAreScrubbedJson: the handler puts a password into each
                    // answer, and it must not reach the client.
                    result["secret"] = "password=hunter2";
                    return transport::ok(lent.version, message.value("id", Json(nullptr)), std::move(result));
                };
                return ctx;
            });
        loop = std::thread(transport::serve_loop, std::move(*listener), stop_flag, in_flight, provider);
    }
    void stop() {
        // The gate has to open first. A handler still waiting there would keep its place, and the
        // wait for in_flight to reach zero below would run into its deadline.
        gate.release();
        stop_flag->store(true);
        // StopDoesNotWaitForRequestsInFlight joins the thread itself, and joining it a second time
        // would throw.
        if (loop.joinable()) loop.join();
        // An answer admitted before the stop is still written after it, by a
        // thread that calls the handler, which holds this fixture.
        EXPECT_TRUE(wait_for([&] { return in_flight->load() == 0; })) << "in flight " << in_flight->load();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    // curl's status code and body. The JSON type and the user's token are sent
    // unless the arguments name those headers themselves.
    std::pair<std::string, std::string> curl(const std::string& args, const std::string& url = "") {
        std::string defaults;
        // The search includes the opening quote and the exact spelling of the name, so arguments
        // have to write these headers as 'Content-Type: ...' and 'Authorization: ...' to replace
        // the defaults.
        if (args.find("'Content-Type:") == std::string::npos) defaults += "-H 'Content-Type: application/json' ";
        if (args.find("'Authorization:") == std::string::npos) defaults += "-H 'Authorization: Bearer " + kToken + "' ";
        // -w prints the status after a line break of its own, behind the body, and -g stops curl
        // from reading brackets in the URL as patterns.
        const std::string out = run("curl -s -g --max-time 20 -w '\\n%{http_code}' " + defaults + args + " '" +
                                    (url.empty() ? base() : url) + "'");
        // The last line break is the one that -w added, so a body may contain others: "{}\n200"
        // splits into "200" and "{}". If curl printed nothing, rfind gives npos, npos + 1 wraps to
        // 0, and both parts are empty.
        const auto cut = out.rfind('\n');
        return {out.substr(cut + 1), out.substr(0, cut)};
    }

    std::uint16_t port = 0;
    std::optional<std::string> token_hash = transport::hex_of_sha256(kToken);
    std::shared_ptr<std::atomic<bool>> stop_flag;
    // Made once for the fixture and handed to each run of the loop, so stop() can still read it
    // after the loop has ended.
    std::shared_ptr<std::atomic<std::uint32_t>> in_flight = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<LaunchTokens> tokens;
    std::thread loop;
    Gate gate;
    std::atomic<int> handled{0};
};

// A connected client socket, or -1.
int connect_to(std::uint16_t port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connect, because the window that TCP offers the other side is settled from this
    // buffer when the connection is made.
    if (receive_buffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// extra is placed between two header lines, so each header in it has to bring its own \r\n.
// Content-Length is computed from the body, which lets several of these requests be sent back to
// back.
std::string ping_request(std::uint16_t port, const std::string& extra = "") {
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + kToken + "\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The status line of the answer on fd, read with a generous deadline.
std::string status_line(int fd) {
    std::string got;
    char buf[512];
    while (got.find("\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // The 20 seconds apply to each wait, not to the whole answer. On a timeout or a closed
        // connection, whatever arrived is returned, possibly nothing, and the caller's comparison
        // fails.
        if (::poll(&p, 1, 20000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
}

// Reads /proc, so the count is of this process as it stands now; without that folder it is 0. The
// tests add a margin to it to set a limit that fits the moment.
int open_descriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
        n -= 3;  // ".", ".." and the folder's own descriptor
    }
    return n;
}

// A helper process holding `count` idle connections to the port until killed.
struct IdleClients {
    // The clients live in another process because their sockets would otherwise use up the same
    // descriptors that the tests are limiting.
    FILE* pipe = nullptr;
    int pid = 0;
    IdleClients(std::uint16_t port, int count) {
        // The script raises its own soft limit to the hard one to have room for its sockets. It
        // prints its pid after the last connection is made, so a pid in hand means that all
        // `count` connections are open.
        const std::string script =
            "import resource, socket, os, time\n"
            "h = resource.getrlimit(resource.RLIMIT_NOFILE)[1]\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (h, h))\n"
            "held = [socket.create_connection(('127.0.0.1', " + std::to_string(port) + ")) for _ in range(" +
            std::to_string(count) + ")]\n"
            "print(os.getpid(), flush=True)\n"
            "time.sleep(600)\n";
        const std::string path = ::testing::TempDir() + "door_idle.py";
        std::ofstream(path) << script;
        pipe = ::popen(("exec python3 " + path).c_str(), "r");
        char line[64] = {};
        // If python3 is missing or a connection fails, no line arrives and pid stays 0, which the
        // tests check before they go on.
        if (pipe && std::fgets(line, sizeof line, pipe)) pid = std::atoi(line);
    }
    ~IdleClients() {
        // Kill before pclose: pclose waits for the process to end, and the script would sleep for
        // ten minutes.
        if (pid > 0) ::kill(pid, SIGKILL);
        if (pipe) ::pclose(pipe);
    }
};

// Lowers this process's descriptor limit for one test.
struct DescriptorLimit {
    rlimit before{};
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &before);
        rlimit lowered = before;
        // Only the soft limit goes down. The hard one stays as it was, which lets an ordinary
        // process raise the soft limit again at the end. Descriptors that are already open stay
        // usable.
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &before); }
};

const std::string kBody = R"(-d '{"jsonrpc":"2.0","id":1,"method":"ping"}')";
// The refusals for Host and Origin share this one body, and its id is null.
const std::string kHostError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})";

TEST_F(Door, EveryCheckInItsOrder) {
    const std::string p = std::to_string(port);
    const std::string other = std::to_string(port + 1);
    // A header argument with nothing after the colon makes curl leave that header out. Those rows
    // therefore test a request without Host, which gets 400 and not 403, without Content-Type, or
    // without Authorization.
    struct Case {
        std::string args;
        std::string status;
        std::string body;  // "" for an empty body, "*" for any
        std::string url;
    } cases[] = {
        {kBody, "200", "*", ""},
        {kBody + " -H 'Host: localhost:" + p + "'", "200", "*", ""},
        {kBody + " -H 'Host: LOCALHOST:" + p + "'", "403", kHostError, ""},
        {kBody + " -H 'Host: localhost'", "403", kHostError, ""},
        {kBody + " -H 'Host: 127.0.0.1:" + other + "'", "403", kHostError, ""},
        {kBody + " -H 'Host: [::1]:" + p + "'", "403", kHostError, ""},
        {kBody + " -H 'Host:'", "400", kHostError, ""},
        {kBody + " -H 'Origin: http://127.0.0.1:" + p + "'", "200", "*", ""},
        {kBody + " -H 'Origin: null'", "403", kHostError, ""},
        {kBody + " -H 'Origin: https://localhost:" + p + "'", "403", kHostError, ""},
        {kBody, "200", "*", base() + "?x=1"},
        {kBody, "404", "", base() + "/"},
        {kBody, "404", "", "http://" + host() + "/MCP"},
        {kBody + " --request-target 'http://" + host() + "/mcp'", "404", "", ""},
        {"-X GET", "405", "", ""},
        {"-X DELETE", "405", "", ""},
        {"-X OPTIONS", "405", "", ""},
        {kBody + " -X post", "200", "*", ""},
        {kBody + " -H 'Content-Type: Application/JSON; charset=utf-8'", "200", "*", ""},
        {kBody + " -H 'Content-Type: application/json-rpc'", "415", "", ""},
        {kBody + " -H 'Content-Type:'", "415", "", ""},
        {kBody + " -H 'Authorization: Bearer  " + kToken + "  '", "200", "*", ""},
        {kBody + " -H 'Authorization: bearer " + kToken + "'", "200", "*", ""},
        {kBody + " -H 'Authorization: BEARER " + kToken + "'", "401", "", ""},
        {kBody + " -H 'Authorization: Token " + kToken + "'", "401", "", ""},
        {kBody + " -H 'Authorization:'", "401", "", ""},
        {kBody + " -H 'Authorization: Bearer wrong' -H 'Authorization: Bearer " + kToken + "'", "401", "", ""},
        {"-d ''", "400", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", ""},
        {"-d '{} {}'", "400", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", ""},
    };
    for (const auto& c : cases) {
        auto [status, body] = curl(c.args, c.url);
        EXPECT_EQ(status, c.status) << c.args << " " << c.url;
        // Rows with "*" are about the status alone; an empty body in the table is a real
        // expectation and is compared.
        if (c.body != "*") EXPECT_EQ(body, c.body) << c.args << " " << c.url;
    }
}

TEST_F(Door, AnswersAreScrubbedJson) {
    // Calls curl directly with -i, because the headers are part of what is checked and the
    // fixture's own helper returns just the status and body.
    const std::string out = run("curl -s -i --max-time 20 -H 'Content-Type: application/json' -H 'Authorization: "
                                "Bearer " + kToken + "' " + kBody + " '" + base() + "'");
    EXPECT_NE(out.find("Content-Type: application/json\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    // The handler sets none of these fields: they are added around its result, with the version
    // taken from the context that the provider filled in.
    EXPECT_NE(out.find(R"("resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"Quorvy","version":"1.2.3"}})"),
              std::string::npos) << out;
}

TEST_F(Door, BodySizeLimitComesAfterTheEarlierChecks) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/mcp-door-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string fits = std::string(dir) + "/fits", over = std::string(dir) + "/over";
    // One JSON value padded with white space to exactly the limit, and one byte more.
    const std::string value = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
    // White space after a JSON value is allowed, so both files parse alike and differ in nothing
    // but their size.
    std::ofstream(fits) << value << std::string(transport::MAX_BODY - value.size(), ' ');
    std::ofstream(over) << value << std::string(transport::MAX_BODY - value.size() + 1, ' ');
    EXPECT_EQ(curl("--data-binary @" + fits).first, "200");
    EXPECT_EQ(curl("--data-binary @" + over).first, "413");
    // The three 413 rows send the body in different ways: as curl does by default, without waiting
    // for the server's go-ahead, and in chunks with no length declared in advance.
    EXPECT_EQ(curl("--data-binary @" + over + " -H 'Expect:'").first, "413");
    EXPECT_EQ(curl("--data-binary @" + over + " -H 'Transfer-Encoding: chunked'").first, "413");
    // Content type, method and Host are judged before the size, so their own statuses win over 413
    // for the same oversized file.
    EXPECT_EQ(curl("--data-binary @" + over + " -H 'Content-Type: text/plain'").first, "415");
    EXPECT_EQ(curl("--data-binary @" + over + " -X PUT").first, "405");
    EXPECT_EQ(curl("--data-binary @" + over + " -H 'Host: x'").first, "403");
    EXPECT_EQ(curl("--data-binary @" + over + " -H 'Authorization: Token x'").first, "413")
        << "the size is judged before the token";
    std::filesystem::remove_all(dir);
}

TEST_F(Door, SixteenRequestsInFlightAndTheSeventeenth) {
    std::vector<std::future<std::string>> held;
    // Each request needs its own thread, since curl() returns when the answer is there and these
    // answers wait at the gate.
    for (int i = 0; i < 16; ++i)
        held.push_back(std::async(std::launch::async, [this] { return curl(kBody + " -H 'x-hold: 1'").first; }));
    // Without this wait the next request could overtake one of the sixteen and find a free place.
    ASSERT_TRUE(gate.wait_held(16));
    // The seventeenth is turned away with an empty 503 while the others are still held; it does
    // not queue for a place.
    EXPECT_EQ(curl(kBody), (std::pair<std::string, std::string>{"503", ""}));
    gate.release();
    for (auto& f : held) EXPECT_EQ(f.get(), "200");
    EXPECT_EQ(curl(kBody).first, "200") << "a request after they ended is served";
}

// Sixteen keep-alive connections, each sending its next request as soon as
// its answer arrives, never meet the cap: a finished request gives its place
// back before its connection's next request is read.
TEST_F(Door, SixteenBusyConnectionsStayUnderTheCap) {
    const std::string script = ::testing::TempDir() + "door_busy.lua";
    // x-slow keeps every request in the handler for 20 milliseconds, so that the sixteen
    // connections really overlap.
    std::ofstream(script) << "wrk.method = \"POST\"\n"
                          << "wrk.body = '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}'\n"
                          << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                          << "wrk.headers[\"Authorization\"] = \"Bearer " << kToken << "\"\n"
                          << "wrk.headers[\"x-slow\"] = \"1\"\n";
    const std::string out = run("wrk -t 2 -c 16 -d 2s -s " + script + " " + base() + " 2>&1");
    // "requests in" appears in the summary that wrk prints at the end, so this shows that it ran
    // at all. The line with "Non-2xx" is printed when some answers had another status, and a
    // single 503 would bring it up.
    ASSERT_NE(out.find("requests in"), std::string::npos) << out;
    EXPECT_EQ(out.find("Non-2xx"), std::string::npos) << out;
}

// The door judges a head before it keeps any byte of its body, and the
// bodies being read share one room: heads whose bodies never come are
// answered at once, a refused one before its body was sent, and past the
// room a request with the token is refused until a body goes.
TEST_F(Door, HeadsAreJudgedBeforeTheirBodiesAndBodiesShareOneRoom) {
    // Declares a body of the largest size allowed, so the size check passes. The body itself is
    // not part of the text.
    auto head = [&](const std::string& token) {
        return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nContent-Type: application/json\r\n" + token + "Content-Length: " +
               std::to_string(transport::MAX_BODY) + "\r\n\r\n";
    };
    auto open_with = [&](const std::string& bytes) {
        const int fd = connect_to(port);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        return fd;
    };
    std::vector<int> fds;
    for (int i = 0; i < 300; ++i) {
        // Without a token, and with one byte of the body sent, the 401 has to come while the rest
        // is still missing. All 300 connections stay open until the loop is done.
        fds.push_back(open_with(head("") + "{"));
        EXPECT_EQ(status_line(fds.back()), "HTTP/1.1 401 Unauthorized") << "connection " << i;
    }
    for (int fd : fds) ::close(fd);
    fds.clear();

    const std::string with_token = head("Authorization: Bearer " + kToken + "\r\n");
    // 2 * MAX_IN_FLIGHT declared bodies fill the room although none of their bytes were sent, so
    // it is the declared length that takes up space. The next request gets 503.
    for (std::uint32_t i = 0; i < 2 * transport::MAX_IN_FLIGHT; ++i) fds.push_back(open_with(with_token));
    const int over = open_with(with_token);
    EXPECT_EQ(status_line(over), "HTTP/1.1 503 Service Unavailable");
    ::close(over);
    ::close(fds.back());
    // The closed number leaves the list, because the loop at the end would otherwise close it
    // again, and by then it could belong to another descriptor.
    fds.pop_back();
    // The server notices the closed connection in its own time, so the request is repeated until
    // it gets through.
    ASSERT_TRUE(wait_for([&] { return curl(kBody).first == "200"; })) << "the room of a closed connection comes back";
    for (int fd : fds) ::close(fd);
}

// A caller refused at the door never takes a place: with every place held,
// a wrong token, Host or Origin still gets its own answer.
TEST_F(Door, RefusalsComeBeforeTheInFlightCount) {
    std::vector<std::future<std::string>> held;
    for (int i = 0; i < 16; ++i)
        held.push_back(std::async(std::launch::async, [this] { return curl(kBody + " -H 'x-hold: 1'").first; }));
    ASSERT_TRUE(gate.wait_held(16));
    // The first three rows fail a check and get that check's status. The last one is in order and
    // is the one to meet the full house with 503.
    const struct {
        std::string args, status;
    } cases[] = {
        {kBody + " -H 'Authorization: Bearer wrong'", "401"},
        {kBody + " -H 'Host: localhost'", "403"},
        {kBody + " -H 'Origin: http://evil.example'", "403"},
        {kBody, "503"},
    };
    for (const auto& c : cases) EXPECT_EQ(curl(c.args).first, c.status) << c.args;
    gate.release();
    for (auto& f : held) EXPECT_EQ(f.get(), "200");
}

// Clients that pipeline requests and never read the answers: each connection
// has one request at a time, and an answer waiting to be written holds no
// place, so others are served meanwhile.
TEST_F(Door, AnswersNobodyReadsHoldNoPlace) {
    std::vector<int> stalled;
    std::string three;
    // Three requests in one send, each asking for an answer of 6 MiB that no one will read.
    for (int i = 0; i < 3; ++i) three += ping_request(port, "x-big: 1\r\n");
    for (std::uint32_t i = 0; i < transport::MAX_IN_FLIGHT; ++i) {
        // The small receive buffer makes the client's side fill up quickly, so the server's write
        // stalls early in the first answer.
        const int fd = connect_to(port, 4096);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, three.data(), three.size(), MSG_NOSIGNAL), static_cast<ssize_t>(three.size()));
        stalled.push_back(fd);
    }
    // Both halves matter: the handlers have run, and their places are free again although the
    // answers are still stuck in the sockets.
    ASSERT_TRUE(wait_for([&] { return handled.load() >= 16 && in_flight->load() == 0; }))
        << "handled " << handled.load() << ", in flight " << in_flight->load();
    // Three times as many requests were sent. The second on each connection stays unread while the
    // first answer is stuck, so one per connection is handled.
    EXPECT_EQ(handled.load(), 16) << "a connection reads its next request only after its answer is written";
    // More requests than there are places, one after the other: a stalled answer that held its
    // place would show here as 503.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(curl(kBody).first, "200");
    for (int fd : stalled) ::close(fd);
}

// A thousand idle connections take a bounded share of the descriptors: the
// process keeps spare ones and a client with the token is answered.
TEST_F(Door, IdleConnectionsCannotStarveTheProcess) {
    ASSERT_EQ(curl(kBody).first, "200");  // a server that has served before
    // The limit is the present use plus 600, below the thousand clients to come, so the door
    // cannot keep them all even if it wanted to.
    DescriptorLimit limit(static_cast<rlim_t>(open_descriptors() + 600));
    IdleClients idle(port, 1000);
    ASSERT_GT(idle.pid, 0);
    // This socket comes out of the same lowered limit as the server's own, since both run in this
    // process.
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    const std::string request = ping_request(port);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(status_line(fd), "HTTP/1.1 200 OK");
    ::close(fd);
    std::vector<int> spare;
    // dup gives -1 once the limit is reached, so a hundred successes prove that at least that many
    // descriptors were left over.
    for (int i = 0; i < 100; ++i) spare.push_back(::dup(0));
    EXPECT_EQ(std::count(spare.begin(), spare.end(), -1), 0) << "descriptors left to the rest of the process";
    for (int s : spare)
        if (s >= 0) ::close(s);
}

// Out of descriptors altogether: the accept is tried again (the connection
// waiting longest gives its own back) and the loop keeps serving.
TEST_F(Door, RunningOutOfDescriptorsIsNotTheEnd) {
    ASSERT_EQ(curl(kBody).first, "200");
    std::vector<int> spare;
    // Four descriptors are set aside while there are plenty. They are given back just before the
    // test opens its own socket, which would otherwise fail at the limit along with the server's
    // accept.
    for (int i = 0; i < 4; ++i) spare.push_back(::dup(0));
    // The margin of 60 is far below the 200 clients, so the accept is bound to run out. The spare
    // descriptors are open at this point and are part of the count.
    DescriptorLimit limit(static_cast<rlim_t>(open_descriptors() + 60));
    IdleClients idle(port, 200);
    ASSERT_GT(idle.pid, 0);
    for (int s : spare) ::close(s);
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    const std::string request = ping_request(port);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(status_line(fd), "HTTP/1.1 200 OK");
    ::close(fd);
}

// A listener that fails ends the loop with the reason, for the status to show.
TEST(DoorLoop, AFailedListenerEndsTheLoopWithItsReason) {
    auto listener = transport::bind_canonical(0);
    ASSERT_TRUE(listener) << listener.error();
    const std::uint16_t port = transport::bound_port(**listener);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The lambda is mutable so that it can move the listener on into the loop. No request is sent
    // in this test, so a null provider will do.
    auto ended = std::async(std::launch::async, [&, l = std::move(*listener)]() mutable {
        return transport::serve_loop(std::move(l), stop, std::make_shared<std::atomic<std::uint32_t>>(0), nullptr);
    });
    // The listening socket is this process's; shutting it down makes its accept fail.
    for (int fd = 0; fd < 4096; ++fd) {
        // Goes through the descriptor numbers and picks the one that is an IPv4 socket, has the
        // door's port and is listening. Numbers that are closed or not sockets fail at getsockname
        // and are passed over.
        sockaddr_in at{};
        socklen_t len = sizeof at;
        int listening = 0;
        socklen_t optlen = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0 && at.sin_family == AF_INET &&
            ntohs(at.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 &&
            listening)
            ::shutdown(fd, SHUT_RDWR);
    }
    // A loop that ignored the failure would not end, so the wait has a limit and reports that case
    // as a failed check.
    ASSERT_EQ(ended.wait_for(quorvy::testing::scaled(std::chrono::seconds(20))), std::future_status::ready);
    const auto reason = ended.get();
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->starts_with("the MCP listener stopped: ")) << *reason;
    stop->store(true);
}

TEST_F(Door, StopDoesNotWaitForRequestsInFlight) {
    auto pending = std::async(std::launch::async, [this] { return curl(kBody + " -H 'x-hold: 1'").first; });
    // Makes sure that the request is inside the handler before the stop, so that there is
    // something in flight to wait for.
    ASSERT_TRUE(gate.wait_held(1));
    const auto began = std::chrono::steady_clock::now();
    stop_flag->store(true);
    // The gate is still closed here, so a loop that waited for its requests would block this join
    // for good.
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    gate.release();
    EXPECT_EQ(pending.get(), "200") << "the request already in its thread runs to its end";
}

TEST_F(Door, LaunchTokensBesideTheAccessToken) {
    // Sixty-four letters make up the launch token. As with the access token, its hash is what gets
    // stored, next to the session it stands for.
    const std::string launch(64, 'a');
    const std::string launch_other = std::string(63, 'a') + "b";
    ASSERT_TRUE(tokens->insert(transport::hex_of_sha256(launch), "term-7"));
    auto with = [&](const std::string& token) {
        return curl(kBody + " -H 'Authorization: Bearer " + token + "'");
    };
    auto [status, body] = with(launch);
    EXPECT_EQ(status, "200");
    EXPECT_NE(body.find(R"("session":"term-7")"), std::string::npos) << body;
    EXPECT_NE(with(kToken).second.find(R"("session":"none")"), std::string::npos);
    // One differs in the last letter, one in case alone, and one completely: a token has to match
    // exactly.
    for (const std::string& refused : {launch_other, std::string(64, 'A'), std::string(64, 'c')})
        EXPECT_EQ(with(refused).first, "401") << refused;

    // A run that ends takes its set with it: the next run starts empty.
    stop();
    // A fresh start() makes a new, empty token set and takes a new port, which base() picks up for
    // the next call.
    start();
    EXPECT_EQ(with(launch).first, "401");

    // Without an access token nothing is accepted, launch tokens included.
    ASSERT_TRUE(tokens->insert(transport::hex_of_sha256(launch), "term-7"));
    // The launch token was entered again just before, so the 401 below comes from the missing
    // access token alone.
    token_hash.reset();
    EXPECT_EQ(with(launch).first, "401");
}

TEST(LaunchTokenSet, SixtyFourPerRunAndRevokedBySession) {
    LaunchTokens set;
    // t0 and t1 go to s-a and the other 62 to s-b. Revoking s-a therefore removes two entries at
    // once and must leave s-b alone.
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(set.insert(transport::hex_of_sha256("t" + std::to_string(i)), i < 2 ? "s-a" : "s-b"));
    EXPECT_FALSE(set.insert(transport::hex_of_sha256("t64"), "s-c")) << "the 65th is refused, nothing evicted";
    EXPECT_TRUE(set.accepts(transport::hex_of_sha256("t0")));
    EXPECT_TRUE(set.accepts(transport::hex_of_sha256("t1")));
    set.revoke("s-a");
    EXPECT_FALSE(set.accepts(transport::hex_of_sha256("t0")));
    EXPECT_FALSE(set.accepts(transport::hex_of_sha256("t1")));
    EXPECT_EQ(set.session_of(transport::hex_of_sha256("t5")), "s-b");
    EXPECT_TRUE(set.insert(transport::hex_of_sha256("t64"), "s-c")) << "room again after a revoke";
    set.revoke("s-a");  // a second revoke changes nothing
    // 64 entries, less the two of s-a, plus t64, make 63.
    EXPECT_EQ(set.size(), 63u);
}

// The reader the listener runs, fed whole and in small pieces alike.
TEST(RequestReader, JudgesTheHeaderBeforeAnyBody) {
    // The query is part of the request line, and the path that is read back is /mcp without it.
    const std::string head = "POST /mcp?x=1 HTTP/1.1\r\nHost: h\r\n";
    // read is false for input that is cut short or malformed, or whose header passes the limit;
    // too_large is a successful reading with a verdict. The chunk size 100001 is hexadecimal,
    // 1048577 bytes, and is refused before any of the chunk has arrived.
    const struct {
        std::string raw;
        bool read, too_large;
        std::string body;
    } cases[] = {
        {head + "Content-Length: 2\r\n\r\n{}", true, false, "{}"},
        {head + "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\n\r\n", true, false, "{}"},
        // A declared length far past the limit is refused from the header alone,
        // with no room made for it.
        {head + "Content-Length: 3762888888\r\n\r\n", true, true, ""},
        {head + "Transfer-Encoding: chunked\r\n\r\n100001\r\n", true, true, ""},
        {head + "Content-Length: 5\r\n\r\n{}", false, false, ""},
        {head + "X: " + std::string(transport::kHeaderLimit, 'a') + "\r\n\r\n", false, false, ""},
        {"not http\r\n\r\n", false, false, ""},
    };
    for (const auto& c : cases)
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{16384}}) {
            auto read = transport::read_request(c.raw, piece);
            ASSERT_EQ(read.has_value(), c.read) << c.raw.substr(0, 80) << " in pieces of " << piece;
            if (!read) continue;
            EXPECT_EQ(read->too_large, c.too_large) << c.raw.substr(0, 80);
            EXPECT_EQ(read->body, c.body) << c.raw.substr(0, 80);
            EXPECT_EQ(read->path, "/mcp");
        }
}

TEST(RequestReader, PipelinedRequestsComeOneAtATime) {
    // The order of calls is step() until head, step() until done, take() for the request, and
    // next() before the following one.
    transport::RequestReader reader;
    reader.push("POST /a HTTP/1.1\r\nContent-Length: 1\r\n\r\nxPOST /b HTTP/1.1\r\nContent-Length: 1\r\n\r\ny");
    ASSERT_EQ(reader.step(), transport::RequestReader::Step::head);
    EXPECT_EQ(reader.head().path, "/a");
    // The body's byte has already been pushed, yet at this step it is not handed out: the caller
    // can judge the head first.
    EXPECT_EQ(reader.head().body, "");
    ASSERT_EQ(reader.step(), transport::RequestReader::Step::done);
    EXPECT_EQ(reader.take().path, "/a");
    reader.next();
    ASSERT_EQ(reader.step(), transport::RequestReader::Step::head);
    ASSERT_EQ(reader.step(), transport::RequestReader::Step::done);
    EXPECT_EQ(reader.take().body, "y");
    reader.next();
    // more means that the bytes so far do not complete anything. After push_end() nothing more can
    // come, and with no request begun the same state counts as a regular end.
    EXPECT_EQ(reader.step(), transport::RequestReader::Step::more);
    reader.push_end();
    EXPECT_EQ(reader.step(), transport::RequestReader::Step::ended);
}

TEST(DoorChecks, HashAndBodyParsing) {
    // The published SHA-256 value for "abc", in lower-case hexadecimal, so stored hashes can be
    // compared as text.
    EXPECT_EQ(transport::hex_of_sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_TRUE(transport::parse_body(" \n{\"a\":1}\t"));
    // Refused are an empty body, an unfinished object, text after the value, and a byte that is
    // not UTF-8.
    for (const char* bad : {"", "{", "{} x", "\xff"}) EXPECT_FALSE(transport::parse_body(bad)) << bad;
}

}  // namespace
