// The preview's answers to requests on a fixed tree, its URLs and tokens.
#include "agent_code/files/preview.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "temp_tree.hpp"

namespace fs = std::filesystem;
namespace preview = quorvy::agent_code::preview;
using quorvy::testing::TempTree;

namespace {

// Only passed to handle() as a number; the tests that use it open no socket. kHost repeats the
// port, so change the two together.
constexpr std::uint16_t kPort = 4321;
constexpr const char* kHost = "127.0.0.1:4321";

// Calls handle() directly on tables filled by hand, with the root registered under the token
// "tok", so request rules are tested without a running server.
class Handle : public ::testing::Test {
protected:
    TempTree t, outside;
    preview::Tables tables;

    void SetUp() override {
        t.file("index.html", "<p>root</p>");
        t.file("PAGE.HTML", "<p>caps</p>");
        t.file("noext", "raw");
        t.file("app.mjs", "export {}");
        t.file("sub/index.html", "<p>sub</p>");
        t.file("sub/a b#c \xc3\xbc+.txt", "odd name");
        // This folder has a file but no index.html, so its URL has nothing to serve and must give
        // 404.
        t.file("empty/keep.txt", "x");
        t.file(".env", "KEY=1");
        t.file("node_modules/x.js", "x");
        t.file("x%ZZ.txt", "literal percent");
        outside.file("o.txt", "outside");
        t.link("out", outside.root());
        t.link("out.txt", outside / "o.txt");
        (*tables.roots.lock())->emplace("tok", t.root());
    }
    // The defaults form an acceptable request, so each test varies just the part it is about.
    preview::Answer get(const std::string& target, const char* host = kHost, const char* method = "GET") {
        return preview::handle(tables, kPort, method, target, host);
    }
};

TEST_F(Handle, ServesFilesOfTheTokensRoot) {
    // The paths also pin decoding: %2F acts as a separator, "+" stays a plus sign rather than a
    // space, and the invalid escape in "x%ZZ.txt" is kept literally. Query and fragment are cut,
    // and a folder answers with its index.html.
    struct Case {
        const char* target;
        const char* body;
        const char* type;
    } cases[] = {
        {"/tok/index.html", "<p>root</p>", "text/html; charset=utf-8"},
        {"/tok/", "<p>root</p>", "text/html; charset=utf-8"},
        {"/tok", "<p>root</p>", "text/html; charset=utf-8"},
        {"/tok/sub", "<p>sub</p>", "text/html; charset=utf-8"},
        {"/tok/sub//", "<p>sub</p>", "text/html; charset=utf-8"},
        {"/tok/PAGE.HTML", "<p>caps</p>", "text/html; charset=utf-8"},
        {"/tok/noext", "raw", "application/octet-stream"},
        {"/tok/app.mjs?v=3#top", "export {}", "text/javascript; charset=utf-8"},
        {"/tok/sub/a%20b%23c%20%C3%BC+.txt", "odd name", "text/plain; charset=utf-8"},
        {"/tok/sub%2Fa%20b%23c%20%c3%bc%2B.txt", "odd name", "text/plain; charset=utf-8"},
        {"/tok/x%ZZ.txt", "literal percent", "text/plain; charset=utf-8"},
        {"/tok/./sub/index.html", "<p>sub</p>", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) {
        const auto a = get(c.target);
        EXPECT_EQ(a.status, 200u) << c.target;
        EXPECT_EQ(a.body, c.body) << c.target;
        EXPECT_EQ(a.content_type, c.type) << c.target;
        EXPECT_TRUE(a.file) << c.target;
    }
    EXPECT_EQ(get("/tok/index.html", "localhost:4321").status, 200u);
    // The host name is compared without regard to case.
    EXPECT_EQ(get("/tok/index.html", "LocalHost:4321").status, 200u);
}

TEST_F(Handle, AnswersNotFoundWithoutSayingWhy) {
    // Each target fails for its own reason yet gets the same answer. "/t%6fk" would decode to
    // "/tok", but the token must be written literally. "/tok/../tok/index.html" leads back to a
    // real file and is still refused. In "?/tok/index.html" the query starts at once, leaving no
    // path.
    for (const char* target :
         {"", "tok/index.html", "/", "//index.html", "/other/index.html", "/TOK/index.html", "/t%6fk/index.html",
          "/tok/.env", "/tok/node_modules/x.js", "/tok/../tok/index.html", "/tok/%2e%2e/x", "/tok/sub/..%2F.env",
          "/tok/out/o.txt", "/tok/out.txt", "/tok/empty/", "/tok/missing.html", "/tok/%FF.txt", "?/tok/index.html"}) {
        const auto a = get(target);
        EXPECT_EQ(a.status, 404u) << target;
        EXPECT_EQ(a.body, "not found") << target;
        EXPECT_EQ(a.content_type, "text/plain; charset=UTF-8") << target;
        EXPECT_FALSE(a.file) << target;
    }
    // Only this server's own names: a page elsewhere that points a name at 127.0.0.1 gets nothing.
    for (const char* host : {"", "127.0.0.1", "127.0.0.1:80", "evil.example:4321", "127.0.0.2:4321", "localhost"})
        EXPECT_EQ(get("/tok/index.html", host).status, 404u) << host;
    const auto head = get("/tok/index.html", kHost, "HEAD");
    EXPECT_EQ(head.status, 200u);
    // Method names are case-sensitive, so "get" is refused just like POST.
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
        const auto a = get("/tok/index.html", kHost, method);
        EXPECT_EQ(a.status, 405u) << method;
        EXPECT_EQ(a.body, "method not allowed");
    }
}

// A root served with the device and inode it had when its URL was given: once
// another folder stands at its path, its URLs answer 404, links or not.
TEST(ServedRoot, ReplacedSinceItsUrlItAnswersNotFound) {
    TempTree t;
    t.file("site/index.html", "<p>chosen</p>");
    // The resolved path is what gets registered, so a link in the temporary folder's own path
    // plays no part in the later checks.
    const fs::path site = fs::canonical(t / "site");
    struct stat st {};
    ASSERT_EQ(::stat(site.c_str(), &st), 0);
    preview::Tables tables;
    (*tables.roots.lock())->emplace("tok", preview::ServedRoot(site, quorvy::fs_guard::FileId{st.st_dev, st.st_ino}));
    EXPECT_EQ(preview::handle(tables, kPort, "GET", "/tok/index.html", kHost).body, "<p>chosen</p>");

    // The original is moved away, not deleted, so its inode stays in use and the new folder cannot
    // be given the same one.
    fs::rename(site, t / "site.away");
    t.file("site/index.html", "<p>another folder</p>");
    EXPECT_EQ(preview::handle(tables, kPort, "GET", "/tok/index.html", kHost).status, 404u);
    fs::remove_all(site);
    // The link leads to the original folder, with its original device and inode. It still gets
    // 404, so comparing ids after following links would not be enough.
    t.link("site", t / "site.away");
    EXPECT_EQ(preview::handle(tables, kPort, "GET", "/tok/index.html", kHost).status, 404u);
    fs::remove(site);
    // With the original folder back in place the URL works again; the earlier refusals are not
    // remembered.
    fs::rename(t / "site.away", site);
    EXPECT_EQ(preview::handle(tables, kPort, "GET", "/tok/", kHost).body, "<p>chosen</p>");
}

TEST(Preview, TypesAndUrlPaths) {
    // Extensions match in either case and only the last one counts: "a.tar.gz" is judged by "gz"
    // and falls back to the generic type. In "dir.html/file" the dot belongs to the folder, so the
    // file has no extension.
    struct Type {
        const char* name;
        const char* type;
    } types[] = {
        {"a.HTM", "text/html; charset=utf-8"}, {"a.css", "text/css; charset=utf-8"},
        {"m.map", "application/json; charset=utf-8"}, {"r.Md", "text/plain; charset=utf-8"},
        {"i.svg", "image/svg+xml"},            {"i.JPEG", "image/jpeg"},
        {"f.woff2", "font/woff2"},             {"m.glb", "model/gltf-binary"},
        {"a.tar.gz", "application/octet-stream"}, {"a.\xff", "application/octet-stream"},
        {"dir.html/file", "application/octet-stream"},
    };
    for (const auto& c : types) EXPECT_EQ(preview::content_type_of(c.name), c.type) << c.name;
    // Outer spaces and leading slashes are dropped and backslashes become slashes, but a double
    // slash further in is kept: "//x//y" gives "x//y". "~-_." pass unescaped, while "+" becomes
    // %2B.
    struct Url {
        const char* path;
        const char* url;
    } urls[] = {
        {"src/index.html", "src/index.html"},
        {" \\src\\a b#c.html ", "src/a%20b%23c.html"},
        {"//x//y", "x//y"},
        {"\xc3\xbc~-_.", "%C3%BC~-_."},
        {"?&%+", "%3F%26%25%2B"},
    };
    for (const auto& c : urls) EXPECT_EQ(preview::url_path(c.path), c.url) << c.path;
}

// Follows the life of a token: created with the first good URL, shared by files of the same key,
// different for another key and replaced after forget().
TEST(Preview, TokensPerRootAndForgetting) {
    TempTree a, b;
    a.file("index.html", "A");
    a.file("b.txt", "B in A");
    b.file("index.html", "B");
    preview::Preview p;
    // The root itself is no file, and starts nothing.
    EXPECT_EQ(p.url_for("a", a.root(), "/").error(), "not_a_file");
    EXPECT_EQ(p.url_for("a", a.root(), "../x").error(), "path_outside_project");
    EXPECT_EQ(p.url_for("a", a.root(), "missing").error(), "not_found");
    // Three refused requests have not started the server; it gets a port only with the first URL
    // it grants.
    EXPECT_FALSE(p.port());

    auto first = p.url_for("a", a.root(), "index.html");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(p.port());
    const std::string base = "http://127.0.0.1:" + std::to_string(*p.port()) + "/";
    ASSERT_TRUE(first->starts_with(base)) << *first;
    // The token is the 32 characters right after the base, and the next check limits them to
    // lower-case hex digits.
    const std::string token = first->substr(base.size(), 32);
    EXPECT_EQ(*first, base + token + "/index.html");
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(p.url_for("a", a.root(), "b.txt").value(), base + token + "/b.txt");

    auto other = p.url_for("wt:chat", b.root(), "index.html");
    ASSERT_TRUE(other);
    const std::string other_token = other->substr(base.size(), 32);
    EXPECT_NE(other_token, token);

    p.forget("a");
    // Forgetting a key that never had a URL must be harmless.
    p.forget("never-previewed");
    auto again = p.url_for("a", a.root(), "index.html");
    ASSERT_TRUE(again);
    // A forgotten root gets a new token, so its old URLs do not come back to life. The base is
    // unchanged, so the server kept its port.
    EXPECT_NE(again->substr(base.size(), 32), token);
    EXPECT_TRUE(again->starts_with(base));
}

// A raw connection to the server, for what a client library would hide.
class Conn {
public:
    // Connects to loopback and stores the outcome instead of asserting it, because the last test
    // expects a connection to fail.
    explicit Conn(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // Limits each recv to 5 seconds, so a server that never closes cannot hang the test.
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Conn() { ::close(fd_); }
    bool connected() const { return connected_; }
    // ASSERT works here because the function returns void, but it leaves only this function; the
    // calling test goes on.
    void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
    // Everything until the server closes (or 5 s pass).
    std::string read_to_end() {
        std::string out;
        char buf[4096];
        // recv gives 0 when the server closes and -1 on a timeout or error. Either ends the loop,
        // and whatever arrived before is returned.
        for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

private:
    int fd_;
    bool connected_ = false;
};

TEST(Server, HeadHasNoBodyAndAPostEndsTheConnection) {
    TempTree t;
    t.file("page.html", "<p>twelve</p>");
    preview::Preview p;
    auto url = p.url_for("r", t.root(), "page.html");
    ASSERT_TRUE(url) << url.error();
    const std::uint16_t port = *p.port();
    const std::string path = url->substr(url->find('/', 7));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

    // HEAD then GET on one kept-alive connection: the HEAD answer carries no body.
    Conn pipelined(port);
    ASSERT_TRUE(pipelined.connected());
    // Both requests go out in one write. Only the second asks to close, which keeps the connection
    // open for it and then lets read_to_end finish.
    pipelined.send("HEAD " + path + " HTTP/1.1\r\n" + host + "\r\nGET " + path + " HTTP/1.1\r\n" + host +
                   "Connection: close\r\n\r\n");
    const std::string both = pipelined.read_to_end();
    // Starting at index 1 skips the first status line at index 0 and finds where the GET answer
    // begins.
    const auto second = both.find("HTTP/1.1 200", 1);
    ASSERT_NE(second, std::string::npos) << both;
    const std::string head = both.substr(0, second);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    // HEAD still reports the size that GET would send: "<p>twelve</p>" is 3 + 6 + 4 = 13 bytes.
    EXPECT_NE(head.find("Content-Length: 13\r\n"), std::string::npos) << head;
    // The HEAD part must stop at the blank line; body bytes here would be taken by a client as the
    // start of the next answer.
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    EXPECT_TRUE(both.ends_with("\r\n\r\n<p>twelve</p>")) << both;

    // A POST is answered 405 without its body being read on.
    Conn post(port);
    post.send("POST " + path + " HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello");
    const std::string refused = post.read_to_end();
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 405 Method Not Allowed\r\n")) << refused;
    EXPECT_TRUE(refused.ends_with("method not allowed")) << refused;
}

TEST(Server, StopsWithItsStateWhileConnectionsAreOpen) {
    TempTree t;
    t.file("a.txt", "a");
    // Held by pointer so the test can destroy the server at a chosen moment and time it.
    auto p = std::make_unique<preview::Preview>();
    ASSERT_TRUE(p->url_for("r", t.root(), "a.txt"));
    const std::uint16_t port = *p->port();
    // One connection sends nothing and the other stops before the blank line that ends its
    // headers, so the server is waiting on both when it is destroyed.
    Conn idle(port), partial(port);
    ASSERT_TRUE(idle.connected());
    partial.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // a request cut short
    const auto start = std::chrono::steady_clock::now();
    p.reset();
    // Destruction must not wait for the clients, which stay open and silent throughout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(idle.read_to_end(), "");
    // A new connection must fail, which shows that the listening socket is gone too.
    EXPECT_FALSE(Conn(port).connected());
}

}  // namespace
