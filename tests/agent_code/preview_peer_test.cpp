// The preview server through the real commands, fetched with curl and loaded
// in headless Chromium: a page an agent wrote, with its styles, script and images.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>

#include "agent_code/agent_code.hpp"
#include "agent_code/files/preview.hpp"
#include "common/base64.hpp"
#include "support/headless_app.hpp"
#include "temp_tree.hpp"

namespace fs = std::filesystem;
namespace ac = quorvy::agent_code;
using quorvy::common::json::Json;
using quorvy::testing::HeadlessApp;
using quorvy::testing::run_output;
using quorvy::testing::TempTree;

namespace {

// Base64 text that the browser test decodes and writes as dot.png; the page must then report a
// natural width of 1 for it.
constexpr const char* kPng1x1 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// A parsed response. Status stays 0 when the output was not an HTTP/1.1 reply, which no expected
// status matches.
struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // by lower-case name
    std::string body;
    std::string header(const std::string& name) const {
        // Names are stored in lower case, so ask in lower case. "(none)" tells an absent header
        // from an empty one.
        auto it = headers.find(name);
        return it == headers.end() ? "(none)" : it->second;
    }
};

// One request with curl; options are put before the URL as given.
Reply curl(const std::string& url, const std::string& options = "") {
    // "-D -" writes the headers to standard output ahead of the body, so one string holds both,
    // and 2>&1 adds curl's own errors. The URL sits in single quotes for the shell and must not
    // contain one.
    const std::string out = run_output("curl -sS --max-time 10 -D - " + options + " '" + url + "' 2>&1");
    Reply r;
    const auto end = out.find("\r\n\r\n");
    // With no header block, the whole output becomes the body, so a failed expectation can print
    // curl's message.
    if (end == std::string::npos || !out.starts_with("HTTP/1.1 ")) {
        r.body = out;
        return r;
    }
    // "HTTP/1.1 " is 9 characters long, so the three digits start at index 9: "HTTP/1.1 404" gives
    // 404.
    r.status = std::stoi(out.substr(9, 3));
    std::istringstream lines(out.substr(0, end));
    std::string line;
    // Skips the status line, which has already been read.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        // getline stops at the newline and leaves the carriage return. The last header has none,
        // as the text was cut just before it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // The cast to unsigned char matters because tolower is undefined for negative values.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A repeated header overwrites the earlier one, so the last value wins.
        r.headers[name] = line.substr(colon + 2);
    }
    r.body = out.substr(end + 4);
    return r;
}

// Gives each test its own app and tree, with the tree registered as a project folder. The helpers
// go through the app's commands, while tree.file writes straight to disk.
class Preview : public ::testing::Test {
protected:
    HeadlessApp app;
    TempTree tree;
    std::string root_id;

    void SetUp() override {
        auto list = ac::add_picked(&app.app(), tree.root());
        ASSERT_TRUE(list) << list.error();
        // Takes the first entry of the returned list as this tree, so the fixture relies on no
        // other folder coming before it.
        root_id = (*list)[0]["id"];
    }
    // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a value. After
    // a failure the caller still gets the error value and carries on.
    Json ok(const std::string& cmd, Json args) {
        auto answer = app.invoke(cmd, std::move(args));
        EXPECT_TRUE(answer.ok) << cmd << ": " << answer.value.dump();
        return answer.value;
    }
    // Returns the error text for an exact comparison; an answer that is not a string comes back as
    // JSON so the mismatch stays readable.
    std::string refused(const std::string& cmd, Json args) {
        auto answer = app.invoke(cmd, std::move(args));
        EXPECT_FALSE(answer.ok) << cmd << ": " << answer.value.dump();
        return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
    }
    void agent_writes(const std::string& path, const std::string& content) {
        ok("agent_file_write", {{"rootId", root_id}, {"path", path}, {"content", content}});
    }
    // Returns an empty string when the command fails, so later checks fail instead of throwing on
    // a wrong JSON type.
    std::string url(const std::string& path) {
        Json answer = ok("agent_preview_url", {{"rootId", root_id}, {"path", path}});
        return answer.is_string() ? answer.get<std::string>() : "";
    }
};

TEST_F(Preview, AnAgentWrittenPageLoadsInABrowser) {
    // The links are relative, so the browser resolves them below the page's own URL, token
    // included.
    agent_writes("site/index.html",
                 "<!doctype html><html><head><link rel=stylesheet href=css/style.css>"
                 "<script src=app.js></script></head><body><img id=png src=img/dot.png>"
                 "<img id=svg src=img/box.svg></body></html>");
    agent_writes("site/css/style.css", "body { color: rgb(1, 2, 3); }\n");
    // The script runs in the head, before the body exists, so it waits for load. By then the
    // stylesheet and both images have been fetched and their values are final.
    agent_writes("site/app.js",
                 "window.addEventListener('load', () => document.body.setAttribute('data-seen',\n"
                 "  getComputedStyle(document.body).color + '|' + document.getElementById('png').naturalWidth +\n"
                 "  '|' + document.getElementById('svg').naturalWidth));\n");
    agent_writes("site/img/box.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='7' height='5'></svg>");
    auto png = quorvy::common::base64::decode(kPng1x1);
    ASSERT_TRUE(png);
    // Written directly to disk, since the write command takes its content as a JSON string, which
    // cannot carry arbitrary bytes.
    tree.file("site/img/dot.png", std::string(png->begin(), png->end()));

    const std::string page = url("site/index.html");
    ASSERT_TRUE(page.starts_with("http://127.0.0.1:")) << page;
    // Removing the file name leaves the URL of the site folder, ending in a slash.
    const std::string base = page.substr(0, page.size() - std::string("index.html").size());
    for (auto [file, type] : {std::pair{"css/style.css", "text/css; charset=utf-8"},
                              {"app.js", "text/javascript; charset=utf-8"},
                              {"img/dot.png", "image/png"},
                              {"img/box.svg", "image/svg+xml"}}) {
        const Reply r = curl(base + file);
        EXPECT_EQ(r.status, 200) << file << r.body;
        EXPECT_EQ(r.header("content-type"), type);
    }

    // The skip comes after the curl checks, so those still run on a machine without the browser.
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    // A throwaway profile keeps the run apart from any existing browser data.
    TempTree profile;
    const std::string dom = run_output("timeout 90 chromium --headless --no-sandbox --disable-gpu --no-first-run "
                                       "--user-data-dir='" + profile.root().string() + "' --dump-dom '" + page +
                                       "' 2>/dev/null");
    // The attribute exists only if the script ran. The colour shows that the stylesheet applied, 1
    // is the PNG's width and 7 is the width declared in the SVG.
    EXPECT_NE(dom.find("data-seen=\"rgb(1, 2, 3)|1|7\""), std::string::npos) << dom;
}

// Follows one URL through methods, headers, paths and Host values, then changes the tree beneath
// it to see whether the answer follows.
TEST_F(Preview, AnswersOverHttp) {
    tree.file("index.html", "<p>home</p>");
    tree.file("docs/index.html", "<p>docs</p>");
    tree.file("docs/PAGE.HTML", "<p>caps</p>");
    tree.file("docs/LICENSE", "terms");
    tree.file("docs/a b#c \xc3\xa9t\xc3\xa9.txt", "odd");
    tree.file(".env", "TOKEN=1");
    tree.file("node_modules/lib/x.js", "x");
    TempTree outside;
    outside.file("secret.txt", "outside");
    tree.link("out", outside.root());

    const std::string page = url("docs/PAGE.HTML");
    const std::string base = page.substr(0, page.size() - std::string("docs/PAGE.HTML").size());
    const std::string port = base.substr(17, base.find('/', 17) - 17);

    const Reply got = curl(page);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "<p>caps</p>");
    EXPECT_EQ(got.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(got.header("cache-control"), "no-store");
    EXPECT_EQ(got.header("x-content-type-options"), "nosniff");
    // "<p>caps</p>" is 3 + 4 + 4 = 11 bytes.
    EXPECT_EQ(got.header("content-length"), "11");

    // -I sends HEAD and would also print the headers as output. Sending that copy to /dev/null
    // leaves only the -D one, so the parsed body is truly empty.
    const Reply head = curl(page, "-I -o /dev/null");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "11");
    EXPECT_EQ(head.body, "");

    const Reply post = curl(page, "-X POST --data x=1");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, "method not allowed");
    EXPECT_EQ(post.header("content-type"), "text/plain; charset=UTF-8");

    struct Case {
        std::string target;
        int status;
        std::string body;
    } cases[] = {
        {"docs/LICENSE", 200, "terms"},
        {"docs/", 200, "<p>docs</p>"},
        {"docs", 200, "<p>docs</p>"},
        {"", 200, "<p>home</p>"},
        {"docs/PAGE.HTML?cache=1", 200, "<p>caps</p>"},
        {".env", 404, "not found"},
        {"node_modules/lib/x.js", 404, "not found"},
        {"docs/../.env", 404, "not found"},
        {"docs/%2e%2e/index.html", 404, "not found"},
        {"out/secret.txt", 404, "not found"},
        {"node_modules/", 404, "not found"},
    };
    // --path-as-is stops curl from collapsing "docs/../.env" to ".env" before sending.
    // "docs/%2e%2e/index.html" gets 404 although index.html exists at the root: climbing is
    // refused even when it would stay inside.
    for (const auto& c : cases) {
        const Reply r = curl(base + c.target, "--path-as-is");
        EXPECT_EQ(r.status, c.status) << c.target << r.body;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    // The port is right and only the name is foreign, so the name alone must cause the 404;
    // localhost with the same port is accepted.
    EXPECT_EQ(curl(page, "-H 'Host: evil.example:" + port + "'").status, 404);
    EXPECT_EQ(curl(page, "-H 'Host: localhost:" + port + "'").status, 200);
    EXPECT_EQ(curl(base.substr(0, base.size() - 33) + "/0123456789abcdef0123456789abcdef/index.html").status, 404);

    // Spaces, "#", non-ASCII and backslashes survive the trip.
    const std::string odd = url("docs\\a b#c \xc3\xa9t\xc3\xa9.txt");
    // The backslash becomes a slash, the space %20, "#" %23, and each byte of the two-byte letter
    // its own escape, %C3%A9.
    EXPECT_EQ(odd, base + "docs/a%20b%23c%20%C3%A9t%C3%A9.txt");
    EXPECT_EQ(url("/docs/a b#c \xc3\xa9t\xc3\xa9.txt"), odd);
    EXPECT_EQ(curl(odd).body, "odd");

    // A file an agent links out of the root afterwards is refused at once.
    fs::remove(tree / "docs/LICENSE");
    // The same URL answered 200 earlier in this test, so the check has to happen on each request
    // and not just when the URL is handed out.
    fs::create_symlink(outside / "secret.txt", tree / "docs/LICENSE");
    EXPECT_EQ(curl(base + "docs/LICENSE").status, 404);
}

TEST_F(Preview, RemovingTheRootWithdrawsItsUrls) {
    tree.file("index.html", "<p>home</p>");
    // Trimmed, this path is the root itself, which is a folder and has no file URL.
    EXPECT_EQ(refused("agent_preview_url", {{"rootId", root_id}, {"path", " / "}}), "not_a_file");
    EXPECT_FALSE(app.app().try_state<ac::preview::Preview>()->port());  // nothing started for it
    EXPECT_EQ(refused("agent_preview_url", {{"rootId", "nope"}, {"path", "index.html"}}), "unknown_project_folder");

    const std::string page = url("index.html");
    // Asking again gives the same URL, so the token is reused while the root stays registered.
    EXPECT_EQ(url("index.html"), page);
    EXPECT_EQ(curl(page).status, 200);
    ok("agent_code_root_remove", {{"id", root_id}});
    // A 404, not a failed connection: the server keeps running and only the root's token stops
    // working.
    EXPECT_EQ(curl(page).status, 404);
    EXPECT_EQ(refused("agent_preview_url", {{"rootId", root_id}, {"path", "index.html"}}), "unknown_project_folder");
}

// Takes one file through create, edit and two undos, passing along the edit_id that each change
// returns.
TEST_F(Preview, WriteEditAndUndoThroughTheCommands) {
    Json w = ok("agent_file_write", {{"rootId", root_id}, {"path", "src/a.txt"}, {"content", "one\ntwo\n"}});
    EXPECT_EQ(w["path"], "src/a.txt");
    Json e = ok("agent_file_edit",
                {{"rootId", root_id}, {"path", "src/a.txt"}, {"oldString", "two"}, {"newString", "2"}});
    EXPECT_EQ(e["line"], 2);
    // After the edit the file is "one\n2\n", which holds two newlines, so replacing a single one
    // is ambiguous and is refused.
    EXPECT_EQ(refused("agent_file_edit", {{"rootId", root_id},
                                          {"path", "src/a.txt"},
                                          {"oldString", "\n"},
                                          {"newString", "\r\n"},
                                          {"replaceAll", false}}),
              "old_string_not_unique: it occurs 2 times; add surrounding lines or set replace_all");
    EXPECT_EQ(refused("agent_file_write", {{"rootId", "nope"}, {"path", "a.txt"}, {"content", ""}}),
              "unknown_project_folder");
    // Undone newest first, since the edit was made on top of the write. Undoing the write that
    // created the file removes it.
    ok("agent_file_undo", {{"editId", e["edit_id"]}});
    ok("agent_file_undo", {{"editId", w["edit_id"]}});
    EXPECT_FALSE(fs::exists(tree / "src/a.txt"));
    // An edit id works once; a second undo no longer finds the change.
    EXPECT_EQ(refused("agent_file_undo", {{"editId", w["edit_id"]}}), "unknown_change");
}

}  // namespace
