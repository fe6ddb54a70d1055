// The preview's answers to requests on a fixed tree, its URLs and tokens.
#include "agent_code/preview.hpp"

#include <gtest/gtest.h>

#include "temp_tree.hpp"

namespace fs = std::filesystem;
namespace preview = quorvy::agent_code::preview;
using quorvy::testing::TempTree;

namespace {

constexpr std::uint16_t kPort = 4321;
constexpr const char* kHost = "127.0.0.1:4321";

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
        t.file("empty/keep.txt", "x");
        t.file(".env", "KEY=1");
        t.file("node_modules/x.js", "x");
        t.file("x%ZZ.txt", "literal percent");
        outside.file("o.txt", "outside");
        t.link("out", outside.root());
        t.link("out.txt", outside / "o.txt");
        (*tables.roots.lock())->emplace("tok", t.root());
    }
    preview::Answer get(const std::string& target, const char* host = kHost, const char* method = "GET") {
        return preview::handle(tables, kPort, method, target, host);
    }
};

TEST_F(Handle, ServesFilesOfTheTokensRoot) {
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
    EXPECT_EQ(get("/tok/index.html", "LocalHost:4321").status, 200u);
}

TEST_F(Handle, AnswersNotFoundWithoutSayingWhy) {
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
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
        const auto a = get("/tok/index.html", kHost, method);
        EXPECT_EQ(a.status, 405u) << method;
        EXPECT_EQ(a.body, "method not allowed");
    }
}

TEST(Preview, TypesAndUrlPaths) {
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
    EXPECT_FALSE(p.port());

    auto first = p.url_for("a", a.root(), "index.html");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(p.port());
    const std::string base = "http://127.0.0.1:" + std::to_string(*p.port()) + "/";
    ASSERT_TRUE(first->starts_with(base)) << *first;
    const std::string token = first->substr(base.size(), 32);
    EXPECT_EQ(*first, base + token + "/index.html");
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(p.url_for("a", a.root(), "b.txt").value(), base + token + "/b.txt");

    auto other = p.url_for("wt:chat", b.root(), "index.html");
    ASSERT_TRUE(other);
    const std::string other_token = other->substr(base.size(), 32);
    EXPECT_NE(other_token, token);

    p.forget("a");
    p.forget("never-previewed");
    auto again = p.url_for("a", a.root(), "index.html");
    ASSERT_TRUE(again);
    EXPECT_NE(again->substr(base.size(), 32), token);
    EXPECT_TRUE(again->starts_with(base));
}

}  // namespace
