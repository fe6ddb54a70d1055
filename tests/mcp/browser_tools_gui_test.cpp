// The browser tools in real tab web views under Xvfb: fixture pages on two
// loopback origins, the editors from npm, calls through the tool host as the
// MCP server makes them and as the in-app agent's call makes them, questions
// answered by a stand-in front end, and a real vault for the login tools.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent_code/orchestrate/orchestrate_cmds.hpp"
#include "browser/agent_gate.hpp"
#include "browser/agent_tabs.hpp"
#include "browser/browser.hpp"
#include "browser/tabs.hpp"
#include "framework/framework.hpp"
#include "command/command_table.hpp"
#include "local_http_server.hpp"
#include "mcp/host/app_bus.hpp"
#include "mcp_browser/mcp_browser.hpp"
#include "mcp/server/client_agent.hpp"
#include "mcp/server/launch_tokens.hpp"
#include "mcp/server/settings.hpp"
#include "mcp/server/subscriptions.hpp"
#include "mcp/server/transport.hpp"
#include "support/gui_run.hpp"
#include "support/hostile_row.hpp"
#include "sync/db/startup.hpp"
#include "vault/commands.hpp"
#include "vault/kdf_costs.hpp"
#include "vault/state.hpp"
#include "xvfb_session.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fw = quorvy::framework;
namespace browser = quorvy::browser;
namespace agent = quorvy::browser::agent;
namespace bt = quorvy::mcp::browser_tools;
using quorvy::browser::owner::Owner;
using quorvy::mcp::ToolCaller;
using json = quorvy::common::json::Json;
using namespace std::chrono_literals;

namespace {

// Nothing here assigns this but the GUI run that main hands it to, so it is null until the app
// exists. The helpers below dereference it without a check and may be called only from the run's
// ready hook and the tests, not from main before the run.
fw::App* g_app = nullptr;
// Two servers on the same loopback address differ in port, and a different port is a different
// origin to a web view. That is what makes the second frame of the form page a foreign one. Both
// are created before the GUI run, because serving that page through the first needs the second's
// origin.
std::unique_ptr<quorvy::test::LocalHttpServer> g_a, g_b;
// The tests run command handlers straight from this table through call(), since the invoke handler
// given to the builder turns every request down. A command used in a test has to be registered
// here in main first.
std::shared_ptr<quorvy::command::CommandTable> g_table;

class Assets final : public fw::AssetSource {
public:
    std::optional<std::string> get(std::string_view key) const override {
        // The main window needs just this one document; any other key is answered with nothing,
        // and the page loads no script of its own. The questions are therefore answered in C++ by
        // the listener set up in main.
        if (key == "/index.html") return "<!doctype html><html><head><title>front end</title></head><body></body></html>";
        return std::nullopt;
    }
    std::vector<std::pair<std::string_view, std::string_view>> entries() const override { return {}; }
    std::vector<std::string> hashes(std::string_view) const override { return {}; }
} g_assets;

// The stand-in front end: answers each question of the gate as told.
struct FrontEnd {
    // Guards the three fields below, which the tests write and the question listener reads or
    // appends to. Tests hold it in short blocks and let go before a tool call that may raise a
    // question, because the listener needs it to record that question.
    std::mutex mutex;
    std::optional<bool> answer;  // none: leave the question unanswered
    // Questions in the order they came, including those left unanswered. SetUp empties the list,
    // so a test can compare its size with the number of questions it expects to have caused.
    std::vector<json> asked;
    // Copied under the mutex and run after it is released, on the answering thread, just before
    // the answer is sent. It may therefore call commands itself, as the vault test does to lock
    // the vault between question and answer.
    std::function<void()> before_answer;  // what the user does while the question is shown
} g_front;

// Joins the lines without a trailing newline, so doc_lines(2) is "row 1\nrow 2". With a final
// newline the editors would count 2001 lines for 2000 rows and the line checks would be off by
// one.
std::string doc_lines(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += (i > 1 ? "\n" : "") + std::string("row ") + std::to_string(i);
    return out;
}

std::string page(const std::string& head, const std::string& body) {
    return "<!doctype html><html><head><meta charset=utf-8><title>t</title>" + head + "</head><body>" + body +
           "</body></html>";
}

// The marker text is added to the page by script after the editor has been created, and open()
// waits for it. Reading the page earlier could find an empty host element instead of an editor.
std::string editor_page(const std::string& kind) {
    // Dumping the text as JSON gives a quoted literal with its newlines escaped, which can be
    // pasted into a script. Raw newlines inside a quoted JavaScript string would be a syntax error
    // and no editor would appear.
    const std::string doc = json(doc_lines(2000)).dump();
    const std::string done = "document.body.appendChild(document.createTextNode('EDITOR READY'));";
    if (kind == "cm5")
        return page("<link rel=stylesheet href=/node_modules/codemirror/lib/codemirror.css>"
                    "<script src=/node_modules/codemirror/lib/codemirror.js></script>",
                    "<div id=host></div><script>CodeMirror(document.getElementById('host'), {value: " + doc + "});" +
                        done + "</script>");
    // These packages import each other by bare names such as "style-mod", which a browser cannot
    // resolve without an import map. A new dependency of the editor needs its own entry here, or
    // the module fails to load and the marker never shows. The fixed height leaves most of the
    // 2000 lines outside the view, so there is something to scroll.
    if (kind == "cm6")
        return page(R"(<script type="importmap">{"imports": {
            "@codemirror/state": "/node_modules/@codemirror/state/dist/index.js",
            "@codemirror/view": "/node_modules/@codemirror/view/dist/index.js",
            "style-mod": "/node_modules/style-mod/src/style-mod.js",
            "w3c-keyname": "/node_modules/w3c-keyname/index.js",
            "crelt": "/node_modules/crelt/index.js",
            "@marijn/find-cluster-break": "/node_modules/@marijn/find-cluster-break/src/index.js"}}</script>)",
                    "<div id=host style='height:300px;overflow:auto'></div><script type=module>"
                    "import {EditorView} from '@codemirror/view';"
                    "const v = new EditorView({doc: " +
                        doc + ", parent: document.getElementById('host')});" +
                        "v.scrollDOM.style.height = '300px';" + done + "</script>");
    // The -1 puts the cursor at the start of the document after the text is set, so the editor
    // does not begin with the whole text selected.
    if (kind == "ace")
        return page("<script src=/node_modules/ace-builds/src-min-noconflict/ace.js></script>",
                    "<div id=host style='height:300px;width:600px'></div><script>var ed = ace.edit('host');"
                    "ed.setValue(" +
                        doc + ", -1);" + done + "</script>");
    // The loader fetches the editor asynchronously, so both the creation and the ready marker sit
    // inside the require callback. The callback's module stands in for window.monaco when no such
    // global has been set.
    if (kind == "monaco")
        return page("<link rel=stylesheet href=/node_modules/monaco-editor/min/vs/editor/editor.main.css>"
                    "<script src=/node_modules/monaco-editor/min/vs/loader.js></script>",
                    "<div id=host style='height:300px;width:600px'></div><script>"
                    "require.config({paths: {vs: '/node_modules/monaco-editor/min/vs'}});"
                    "require(['vs/editor/editor.main'], function (m) { window.monaco = window.monaco || m;"
                    "monaco.editor.create(document.getElementById('host'), {value: " +
                        doc + ", language: 'plaintext'});" + done + "});</script>");
    // Here the rows are element text rather than a script literal, so they go in as they are, with
    // real newlines.
    if (kind == "textarea") return page("", "<textarea id=host rows=10 cols=40>" + doc_lines(2000) + "</textarea>"
                                            "<script>" + done + "</script>");
    // Any name not matched above ends here. The editable region test asks for /ed/contenteditable,
    // and a misspelt editor name would get this page too and then fail on the reported kind.
    return page("", "<div id=host contenteditable=true>hello world</div><script>" + done + "</script>");
}

// CROSS is a placeholder that serve() replaces with the second server's origin. Calling draw(n)
// throws the Delete buttons away and builds n new ones that look alike, which makes earlier refs
// stale; clicking one stores its index in window.deleted. The tests find elements by their labels,
// so renaming a label here breaks them.
constexpr const char* kForm = R"HTML(<label for=name>Name</label><input id=name value="Ann">
<input type=password id=pw value=hunter2 aria-label="Password">
<input type=hidden id=hid value=x>
<input id=card autocomplete=cc-number aria-label="Card" value="4111111111111111">
<input id=off disabled aria-label="Off">
<input id=ro readonly aria-label="Fixed" value="keep">
<select aria-label="Colour"><option>Red</option><option value=g>Green</option><option>Blue sky</option></select>
<textarea aria-label="Notes">token=abcdefghijklmnopqrstuvwxyz0123456789
second line</textarea>
<div id=list></div>
<button id=al onclick="alert('hello')">Alert</button>
<button id=co onclick="window.confirmed = confirm('sure?')">Confirm</button>
<button id=pr onclick="window.prompted = prompt('name?', 'dflt')">Prompt</button>
<iframe src="/inner.html"></iframe>
<iframe src="CROSS/inner.html"></iframe>
<script>
function draw(n) {
  var l = document.getElementById('list'); l.innerHTML = '';
  for (var i = 0; i < n; i++) { var b = document.createElement('button'); b.textContent = 'Delete';
    b.onclick = (function (k) { return function () { window.deleted = k; }; })(i); l.appendChild(b); }
}
draw(3);
</script>)HTML";

// A tall page that notes how far it was scrolled and whether ref badges appeared.
constexpr const char* kShotPage = R"HTML(<div style="height:5000px;position:relative">
<button style="position:absolute;top:100px">Top</button><button style="position:absolute;top:1200px">Middle</button>
<button style="position:absolute;top:4000px">Low</button></div>
<script>
window.maxY = 0; window.badged = false;
// Noted at each scroll call: a busy renderer may fire one scroll event, or none, for a quick scroll and back.
(function () { var to = window.scrollTo;
  window.scrollTo = function () { to.apply(window, arguments); window.maxY = Math.max(window.maxY, scrollY); }; })();
addEventListener('scroll', function () { window.maxY = Math.max(window.maxY, scrollY); });
new MutationObserver(function (records) {
  records.forEach(function (r) { r.addedNodes.forEach(function (n) {
    if (n.nodeType === 1 && n.hasAttribute('data-quorvy-labels')) window.badged = true; }); });
}).observe(document.documentElement, {childList: true, subtree: true});
</script>)HTML";

// Two file inputs: one named by a label elsewhere, one three levels above a drop zone.
constexpr const char* kUploadPage = R"HTML(<label for=photo><button type=button>Choose photo</button></label>
<p>text</p><input type=file id=photo accept="image/*">
<section><div id=wrap><input type=file id=docs multiple>
<div><div><span role=button>Drop files here</span></div></div></div></section>
<button type=button>Unrelated</button>)HTML";

// Submitting sets a flag and returns false, so the page stays where it is. A test can then tell
// whether a form was submitted without losing the document it wants to look at.
constexpr const char* kSignIn = R"HTML(<form onsubmit="window.submitted = true; return false">
<input name=username autocomplete=username aria-label="User"><input type=password name=password aria-label="Pass">
<button>Sign in</button></form>)HTML";

// Both servers run this one function, and the flag changes nothing but the inner frame page. Paths
// with no fixture get a 404, so a typing error in a test's address shows up as a missing page.
quorvy::test::HttpResponse serve(const quorvy::test::HttpRequest& req, bool second) {
    using R = quorvy::test::HttpResponse;
    // When there is no question mark, find gives npos and substr keeps the whole path, so
    // /form.html and /form.html?x=1 lead to the same fixture.
    const auto path = req.path.substr(0, req.path.find('?'));
    // Paths with two dots in them are left out, so a request cannot climb above the node_modules
    // folder.
    if (path.starts_with("/node_modules/") && path.find("..") == std::string::npos) {
        // The leading slash is cut off because joining an absolute path to a filesystem path would
        // drop the part before it. QUORVY_SOURCE_DIR has to be set in the environment, and the npm
        // packages have to be installed under its tests folder.
        std::ifstream in(std::filesystem::path(std::getenv("QUORVY_SOURCE_DIR")) / "tests" / path.substr(1),
                         std::ios::binary);
        if (!in) return R{404, "text/plain", "missing", {}};
        std::stringstream s;
        s << in.rdbuf();
        // Browsers refuse to run a module script that is not served with a JavaScript type, so
        // everything that is not a style sheet goes out as one.
        const bool css = path.ends_with(".css");
        return R{200, css ? "text/css" : "text/javascript", s.str(), {}};
    }
    // The two variants let a test tell the frames apart: "Inside" and "framed text" have to turn
    // up in a page read, while "Foreign" and "secret-b" must not.
    if (path == "/inner.html")
        return R{200, "text/html", page("", second ? "<button>Foreign</button>secret-b" : "<button>Inside</button>framed text"), {}};
    if (path == "/form.html") {
        std::string body = kForm;
        // The 5 is the length of CROSS, and the word occurs once in the form. "CROSS/inner.html"
        // becomes the second server's origin followed by "/inner.html".
        body.replace(body.find("CROSS"), 5, g_b->origin());
        return R{200, "text/html", page("", body), {}};
    }
    if (path == "/many.html") {
        std::string body;
        // 250 buttons are 50 more than the 200 elements a read is expected to list, so the cut and
        // its flag can both be seen.
        for (int i = 0; i < 250; ++i) body += "<button>b" + std::to_string(i) + "</button>";
        return R{200, "text/html", page("", body), {}};
    }
    if (path == "/quill.html")
        return R{200, "text/html",
                 page("<link rel=stylesheet href=/node_modules/quill/dist/quill.snow.css>"
                      "<script src=/node_modules/quill/dist/quill.js></script>",
                      "<form id=f onsubmit='window.submitted = true; return false'><div id=host></div></form>"
                      "<script>window.q = new Quill('#host', {theme: 'snow'});"
                      "document.body.appendChild(document.createTextNode('EDITOR READY'));</script>"),
                 {}};
    // The prefix is four characters long, so "/ed/cm5" gives the kind "cm5".
    if (path.starts_with("/ed/")) return R{200, "text/html", editor_page(path.substr(4)), {}};
    if (path == "/shot.html") return R{200, "text/html", page("", kShotPage), {}};
    if (path == "/upload.html") return R{200, "text/html", page("", kUploadPage), {}};
    if (path == "/signin.html") return R{200, "text/html", page("", kSignIn), {}};
    return R{404, "text/plain", "not found", {}};
}

// A front-end command through the browser's own command table.
json call(const std::string& cmd, json args = json::object()) {
    fw::InvokeRequest req;
    req.cmd = cmd;
    req.args = std::move(args);
    // Both labels name the one window that main configures, so the command sees a request that
    // comes from the main window.
    req.webview_label = req.window_label = "main";
    quorvy::command::Call c(*g_app, req);
    auto r = (*g_table->handler(req.cmd))(c);
    // An error is returned as JSON as well, not reported as a failure. Callers tell the two apart
    // by shape: unlocking the vault has to give an object, and committing its bootstrap has to
    // give null.
    return r ? *r : json(r.error());
}

// One tool call as the MCP server makes it: ok with the answer, or the error as "code: message".
struct Answer {
    bool ok = false;
    json value;
    std::string error;
};

Answer tool(const std::string& name, json args, std::optional<std::string> session = "s-chat",
            std::optional<std::string> client = std::nullopt) {
    // A new host is made for each call, so nothing can be carried from one call to the next inside
    // it. Refs and tabs that outlast a call, as the first test expects, have to live elsewhere in
    // the browser. The default session is the one SetUp ties to chat c1, and no session at all
    // means the user's own browser.
    bt::BrowserTools host(*g_app);
    auto r = host.call_from(name, std::move(args), ToolCaller{std::move(session), std::move(client)});
    if (r) return {true, *r, ""};
    // This has to come before the last line, which dereferences the error's code. A call the host
    // does not take ends as the bare word not_ready, without a code and message.
    if (r.error().is_not_ready()) return {false, nullptr, "not_ready"};
    return {false, nullptr, *r.error().code + ": " + r.error().message};
}

// A success comes out as "ok " and the JSON. An expectation for an error then fails with the whole
// answer in view, and a test table can hold successes and errors side by side.
std::string error_of(const Answer& a) { return a.ok ? "ok " + a.value.dump() : a.error; }

const Owner kChat = Owner::chat("c1");

// Opens the address in the chat's browser and waits for `ready` text.
std::string open(const std::string& url, const std::string& ready = "") {
    // A failed navigation is recorded as a test failure and an empty id is returned. A test that
    // uses the id to get at the web view should check it first.
    auto nav = tool("browser_navigate", {{"url", url}});
    EXPECT_TRUE(nav.ok) << nav.error;
    if (!nav.ok) return "";
    json w = {{"timeout_ms", 30000}, {"tab_id", nav.value["tab_id"]}};
    // Without a text the wait asks for no particular content, and the address check in the loop
    // below is what shows that the right page has arrived.
    if (!ready.empty()) w["text"] = ready;
    // The page before the navigation may still answer the first waits.
    for (int i = 0; i < 600; ++i) {
        auto waited = tool("browser_wait", w);
        EXPECT_TRUE(waited.ok) << waited.error;
        // Leaves the loop once the answer comes from the address that was navigated to, or at the
        // first wait that fails. A redirect would never match; after 600 rounds with a 100 ms
        // sleep each, at least a minute, the loop just ends and the id is still returned.
        if (!waited.ok || waited.value["url"] == nav.value["url"]) break;
        std::this_thread::sleep_for(100ms);
    }
    return nav.value["tab_id"].get<std::string>();
}

json elements() {
    // No tab is named, so the tools choose the tab from the calling chat. After a failed read the
    // caller gets an empty array, its search loop finds nothing, and its check for an empty ref
    // then stops the test.
    auto r = tool("browser_read_page", json::object());
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? r.value["elements"] : json::array();
}

std::string ref_where(const json& els, const std::string& key, const std::string& value) {
    // The first match wins, so this suits names that occur once on the page; the three Delete
    // buttons are collected by hand instead. Without a match the failure is recorded with the
    // whole list and "e0" lets the caller go on.
    for (const auto& e : els)
        if (e.contains(key) && e[key] == value) return e["ref"].get<std::string>();
    ADD_FAILURE() << "no element with " << key << " = " << value << " in " << els.dump();
    return "e0";
}

std::shared_ptr<fw::Webview> tab_view(const std::string& id) { return browser::view_of(*g_app, id); }

json page_value(const std::string& tab, const std::string& expr) {
    // Runs in the page directly, past the tool host and its gate, so a test can look at the page
    // after the tools were refused. The wrapper is needed because eval_json accepts nothing but
    // JSON text. An expression without a value, like draw(3), gives no text, so callers that want
    // just its effect ignore the result.
    auto r = bt::eval_json(*tab_view(tab), "JSON.stringify(" + expr + ")");
    return r ? *r : json("eval failed");
}

class BrowserTools : public ::testing::Test {
protected:
    void SetUp() override {
        call("browser_agent_signed_in");
        browser::owner::remember_session("s-chat", kChat);
        agent::set_auto(kChat.key(), 3600);
        std::lock_guard lock(g_front.mutex);
        g_front.answer = true;
        g_front.asked.clear();
        g_front.before_answer = nullptr;
    }
    void TearDown() override {
        // Goes through every agent owner, not just c1, because tests also work as other chats.
        // Tabs made with browser_new_tab belong to the user, and the tests that make them close
        // them themselves. One left open would break the tests that count the user's tabs.
        for (const auto& [owner, used] : browser::tabs::TABS().lock_ignoring_poison()->agent_owners())
            browser::agent_tabs::close_owner(*g_app, owner, false, "closed");
        // The auto-allow windows and the gate are shared by the whole process, so what one test
        // allowed or left waiting must not reach the next.
        agent::clear_auto();
        agent::GATE().stop(std::nullopt);
    }
};

TEST_F(BrowserTools, RefsStayAcrossReadsAndRedrawnButtonsAreFoundAgain) {
    const auto tab = open(g_a->origin() + "/form.html");
    auto first = tool("browser_read_page", json::object());
    ASSERT_TRUE(first.ok) << first.error;
    // The first read leaves the tab to the tools and the second names it. Equal element lists show
    // that both reached the same tab and that reading again hands out the same refs.
    auto again = tool("browser_read_page", {{"tab_id", tab}});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(first.value["elements"], again.value["elements"]);
    EXPECT_EQ(again.value["tab_id"], tab);
    const json& els = again.value["elements"];
    // Values never leave the page; the same-origin frame's text and button come in, the foreign one's do not.
    EXPECT_EQ(els.dump().find("hunter2"), std::string::npos);
    EXPECT_EQ(els.dump().find("Ann"), std::string::npos);
    EXPECT_NE(again.value["text"].get<std::string>().find(" [frame] "), std::string::npos);
    EXPECT_EQ(again.value["text"].get<std::string>().find("secret-b"), std::string::npos);
    EXPECT_EQ(els.dump().find("Foreign"), std::string::npos);
    bool framed = false;
    // The flag is set only when the framed button is listed and also marked as being in a frame,
    // so a missing button fails the check just as a missing mark does.
    for (const auto& e : els)
        if (e["name"] == "Inside") framed = e.value("in_frame", false);
    EXPECT_TRUE(framed);
    for (const auto& e : els)
        if (e["name"] == "Colour") {
            // The choices of a dropdown are listed so that the agent can pick one, but which of
            // them is selected now counts as a value and is left out.
            EXPECT_EQ(e["options"], (json{"Red", "Green", "Blue sky"}));
            EXPECT_FALSE(e.contains("value"));
        }

    std::vector<std::string> deletes;
    for (const auto& e : els)
        if (e["name"] == "Delete") deletes.push_back(e["ref"]);
    ASSERT_EQ(deletes.size(), 3u);
    // Three new buttons replace the three old ones, so the refs point at elements that are gone.
    // The same number in the same order still lets the second be found by its place, and index 1
    // in window.deleted proves that the right one was clicked.
    page_value(tab, "draw(3)");
    auto clicked = tool("browser_click", {{"ref", deletes[1]}});
    ASSERT_TRUE(clicked.ok) << clicked.error;
    EXPECT_EQ(page_value(tab, "window.deleted"), 1);
    EXPECT_EQ(clicked.value["note"],
              "The page had changed; the same element was found again. Refs from before may be stale: read the page "
              "again before the next steps.");
    // With two buttons left where there were three, the place of the old third one no longer says
    // which is meant. The tool has to refuse here, since a guess could press the wrong Delete.
    page_value(tab, "draw(2)");
    auto lost = tool("browser_click", {{"ref", deletes[2]}});
    EXPECT_EQ(lost.error,
              "ref_not_found: The page changed and several elements now look like that one. Call browser_read_page "
              "again for fresh refs.");
}

TEST_F(BrowserTools, ManyCandidatesStopAtTwoHundred) {
    open(g_a->origin() + "/many.html");
    auto r = tool("browser_read_page", {{"max_chars", 100}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["elements"].size(), 200u);
    EXPECT_EQ(r.value["more_elements"], true);
    // Refs count from 1 and the array from 0, so the last of the 200 listed elements is e200. The
    // number also relies on the tab starting its count afresh.
    EXPECT_EQ(r.value["elements"][199]["ref"], "e200");
    EXPECT_LE(r.value["text"].get<std::string>().size(), 500u);
}

TEST_F(BrowserTools, EditorsAreReadEditedAndScrolledThroughTheirOwnInterfaces) {
    // The key is both the fixture's name in the address and the trace label; the value is the kind
    // the tools report for it.
    const std::map<std::string, std::string> kinds = {
        {"cm5", "codemirror5"}, {"cm6", "codemirror6"}, {"ace", "ace"}, {"monaco", "monaco"}, {"textarea", "textarea"}};
    for (const auto& [kind, reported] : kinds) {
        SCOPED_TRACE(kind);
        open(g_a->origin() + "/ed/" + kind, "EDITOR READY");
        const json els = elements();
        std::string ref;
        // Which tag stands for the field depends on the editor, so three are accepted, and the
        // last match on the page wins.
        for (const auto& e : els)
            if (e["tag"] == "editor" || e["tag"] == "textarea" || e["tag"] == "div") ref = e["ref"];
        ASSERT_FALSE(ref.empty()) << els.dump();

        // Lines count from 1 and both ends are included, so 2 to 3 gives two rows.
        auto part = tool("browser_read_field", {{"ref", ref}, {"from_line", 2}, {"to_line", 3}});
        ASSERT_TRUE(part.ok) << part.error;
        EXPECT_EQ(part.value["kind"], reported);
        EXPECT_EQ(part.value["text"], "row 2\nrow 3");
        EXPECT_EQ(part.value["lines"], 2000);
        // The limit is far above the text. The rows take 8000 characters for "row " and 6893 for
        // the digits, and 1999 newlines bring the total to 16892. The whole text must come back,
        // with the truncated flag false.
        auto whole = tool("browser_read_field", {{"ref", ref}, {"max_chars", 200000}});
        ASSERT_TRUE(whole.ok) << whole.error;
        EXPECT_EQ(whole.value["text"], doc_lines(2000));
        EXPECT_EQ(whole.value["truncated"], false);

        // Two lines take the place of two, so the count stays at 2000. The read that follows
        // covers a line on either side, to show that the neighbours were not touched.
        auto lines = tool("browser_edit_field", {{"ref", ref}, {"from_line", 2}, {"to_line", 3}, {"text", "two\nthree"}});
        ASSERT_TRUE(lines.ok) << lines.error;
        EXPECT_EQ(lines.value["lines"], 2000);
        EXPECT_EQ(tool("browser_read_field", {{"ref", ref}, {"from_line", 1}, {"to_line", 4}}).value["text"],
                  "row 1\ntwo\nthree\nrow 4");
        // The edits build on one another, so their order matters. "row 1999" occurs once and can
        // be replaced without `all`, while "row 1" is also the start of row 10, row 100 and many
        // more and has to be refused.
        EXPECT_TRUE(tool("browser_edit_field", {{"ref", ref}, {"find", "row 1999"}, {"replace", "penultimate"}}).ok);
        EXPECT_EQ(error_of(tool("browser_edit_field", {{"ref", ref}, {"find", "row 1"}, {"replace", "x"}})),
                  "find_ambiguous: The `find` text occurs more than once; add surrounding lines so it is unique, or "
                  "pass all: true.");
        auto all = tool("browser_edit_field", {{"ref", ref}, {"find", "row "}, {"replace", "R"}, {"all", true}});
        ASSERT_TRUE(all.ok) << all.error;
        // Of 2000 rows, the second, the third and the 1999th no longer hold "row ", which leaves
        // 1997. Changing the order or the number of the edits above changes this figure.
        EXPECT_EQ(all.value["replaced"], 1997);
        // With no end line the read goes on to the end of the text, here the last two lines.
        EXPECT_EQ(tool("browser_read_field", {{"ref", ref}, {"from_line", 1999}}).value["text"], "penultimate\nR2000");

        // Bottom comes first because the editor starts out at the top, where a scroll to the top
        // would have no distance to cover. The reported kind shows that the editor was recognised
        // and scrolled as itself.
        for (std::string to : {"bottom", "top"}) {
            auto s = tool("browser_scroll", {{"ref", ref}, {"to", to}});
            ASSERT_TRUE(s.ok) << s.error;
            EXPECT_EQ(s.value["kind"], reported);
        }
    }
}

TEST_F(BrowserTools, EditableRegionsAreEditedAsText) {
    const auto tab = open(g_a->origin() + "/ed/contenteditable", "EDITOR READY");
    std::string ref;
    for (const auto& e : elements())
        if (e["tag"] == "div") ref = e["ref"];
    ASSERT_FALSE(ref.empty());
    auto edited = tool("browser_edit_field", {{"ref", ref}, {"find", "world"}, {"replace", "there"}});
    ASSERT_TRUE(edited.ok) << edited.error;
    EXPECT_EQ(edited.value["kind"], "contenteditable");
    EXPECT_EQ(tool("browser_read_field", {{"ref", ref}}).value["text"], "hello there");
    EXPECT_EQ(error_of(tool("browser_edit_field", {{"ref", ref}, {"from_line", 3}, {"text", "x"}})),
              "bad_lines: Those lines are not in the field; read it first to see how many lines it has.");
    EXPECT_EQ(error_of(tool("browser_edit_field", {{"ref", ref}})),
              "invalid_arguments: Give `text`, or `from_line` (+ `to_line`) with `text`, or `find` + `replace`.");
}

TEST_F(BrowserTools, SecretFieldsAndMarkersAreRefusedAndReadsAreScrubbed) {
    const auto tab = open(g_a->origin() + "/form.html");
    const json els = elements();
    for (std::string name : {"Password", "Card"})
        EXPECT_EQ(error_of(tool("browser_read_field", {{"ref", ref_where(els, "name", name)}})),
                  "secret_field: That is a password, hidden or card field; Quorvy never reads or writes it.");
    // Scrolling to a password field is allowed, because it neither reads nor changes the value.
    EXPECT_TRUE(tool("browser_scroll", {{"ref", ref_where(els, "name", "Password")}, {"to", "down"}}).ok);
    const auto notes = ref_where(els, "name", "Notes");
    auto read = tool("browser_read_field", {{"ref", notes}});
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.value["text"].get<std::string>().find("abcdefghijklmnop"), std::string::npos);
    EXPECT_TRUE(read.value.contains("note"));
    // The text read above has a marker where the token was. Writing it back would replace the real
    // token in the page with that marker, so the edit is refused. The prefix "redacted_marker:" is
    // 16 characters long, and the rest of the message is left open.
    EXPECT_EQ(error_of(tool("browser_edit_field", {{"ref", notes}, {"text", read.value["text"]}})).substr(0, 16),
              "redacted_marker:");
    // Looks at the page itself: the token is still in the field, so the scrubbing changed the
    // answer and not the document.
    EXPECT_EQ(page_value(tab, "document.querySelector('textarea').value.indexOf('abcdefghij') > 0"), true);

    // Text inside a frame: scrolling finds it, waiting on the top page does not.
    auto found = tool("browser_scroll", {{"to", "text"}, {"text", "framed text"}, {"ref", "e99999"}});
    ASSERT_TRUE(found.ok) << found.error;
    EXPECT_EQ(found.value["found"], true);
    EXPECT_TRUE(found.value["page"].contains("more_below"));
    EXPECT_EQ(error_of(tool("browser_scroll", {{"to", "text"}, {"text", "nowhere at all"}})),
              "text_not_found: That text is not on the page (or its frames).");
    EXPECT_EQ(error_of(tool("browser_wait", {{"text", "framed text"}, {"timeout_ms", 100}})),
              "wait_timeout: The text did not appear in time.");
    auto ready = tool("browser_wait", {{"text", ""}});
    ASSERT_TRUE(ready.ok) << ready.error;
    EXPECT_EQ(ready.value["tab_id"], tab);
    EXPECT_EQ(ready.value["url"], g_a->origin() + "/form.html");
    auto down = tool("browser_scroll", json::object());
    ASSERT_TRUE(down.ok) << down.error;
    EXPECT_TRUE(down.value["scroll"].contains("view"));
}

TEST_F(BrowserTools, DialogsAndDropdownsAndRichText) {
    const auto tab = open(g_a->origin() + "/form.html");
    const json els = elements();
    // No word is said about the dialog, so the confirm box is answered with no. The answer lists
    // the dialog and carries a note, so the agent learns why the click had no effect.
    auto cancel = tool("browser_click", {{"ref", ref_where(els, "name", "Confirm")}});
    ASSERT_TRUE(cancel.ok) << cancel.error;
    EXPECT_EQ(cancel.value["dialogs"], (json::array({{{"type", "confirm"}, {"message", "sure?"}, {"answer", false}}})));
    // The compared opening is exactly 40 characters long, the space at its end included, which
    // leaves the advice after it free to change.
    EXPECT_EQ(cancel.value["note"].get<std::string>().substr(0, 40), "The click opened a dialog (see dialogs) ");
    EXPECT_EQ(page_value(tab, "window.confirmed"), false);
    auto yes = tool("browser_click", {{"ref", ref_where(els, "name", "Confirm")}, {"dialog", {{"accept", true}}}});
    ASSERT_TRUE(yes.ok) << yes.error;
    EXPECT_FALSE(yes.value.contains("note"));
    EXPECT_EQ(page_value(tab, "window.confirmed"), true);
    // Accepting a prompt without giving a text returns the default the page offered, so the page
    // gets "dflt" and not an empty answer.
    EXPECT_TRUE(tool("browser_click", {{"ref", ref_where(els, "name", "Prompt")}, {"dialog", {{"accept", true}}}}).ok);
    EXPECT_EQ(page_value(tab, "window.prompted"), "dflt");
    // An alert has no choice to make. It is listed among the dialogs, but there is no answer to
    // explain and so no note.
    auto alert = tool("browser_click", {{"ref", ref_where(els, "name", "Alert")}});
    EXPECT_FALSE(alert.value.contains("note"));
    EXPECT_EQ(alert.value["dialogs"][0]["type"], "alert");

    const auto colour = ref_where(els, "name", "Colour");
    // The text is matched without regard to outer spaces and case, and a part of the option is
    // enough: " blue " selects "Blue sky". That option has no value attribute, so its text is also
    // the value the page reports.
    EXPECT_TRUE(tool("browser_type", {{"ref", colour}, {"text", " blue "}}).ok);
    EXPECT_EQ(page_value(tab, "document.querySelector('select').value"), "Blue sky");
    EXPECT_EQ(error_of(tool("browser_type", {{"ref", colour}, {"text", "purple"}})),
              "action_failed: That dropdown has no such option. Its options: Red | Green | Blue sky");
    // One field is disabled and the other read-only. Both are listed with a ref, so the refusal
    // has to come when the text is typed.
    for (std::string name : {"Off", "Fixed"})
        EXPECT_EQ(error_of(tool("browser_type", {{"ref", ref_where(els, "name", name)}, {"text", "x"}})),
                  "action_failed: That element does not take text.");
    EXPECT_TRUE(tool("browser_type", {{"ref", ref_where(els, "name", "Name")}, {"text", "Bob"}}).ok);
    EXPECT_EQ(page_value(tab, "document.getElementById('name').value"), "Bob");

    const auto quill = open(g_a->origin() + "/quill.html", "EDITOR READY");
    // The elements have to be read again because the chat has moved on to another page, and the
    // refs of the form page say nothing about this one.
    const json qels = elements();
    std::string editor;
    for (const auto& e : qels)
        if (e["tag"] == "div") editor = e["ref"];
    auto typed = tool("browser_type", {{"ref", editor}, {"text", "Hello rich world"}, {"submit", true}});
    ASSERT_TRUE(typed.ok) << typed.error;
    EXPECT_EQ(typed.value["note"],
              "submit is ignored in a rich text editor (Enter there starts a new line); click the form's button instead");
    // Quill ends its text with a newline of its own, so the one seen here is not the result of the
    // ignored submit.
    EXPECT_EQ(page_value(quill, "window.q.getText()"), "Hello rich world\n");
    // The double negation turns an undefined flag into false. Without it JSON.stringify would give
    // no text and the comparison would fail for the wrong reason.
    EXPECT_EQ(page_value(quill, "!!window.submitted"), false);
}

TEST_F(BrowserTools, OwnersAndQuestions) {
    const auto chat_tab = open(g_a->origin() + "/form.html");
    // The user's browser has no tab in this test window.
    struct Case {
        std::optional<std::string> session;
        json args;
        std::string want;
    } cases[] = {
        {std::nullopt, json::object(), "ok {\"tabs\":[]}"},
        {"child-run:1", json::object(),
         "no_browser: This sub-agent has no browser of its own. Ask the agent that started you to do the browser part."},
        {"nobody", json::object(), "no_browser: This session has no browser of its own in Quorvy."},
    };
    // The first case has no session and reaches the user's browser. Its empty list holds as long
    // as the tests that open user tabs close them again. The other two sessions belong to a
    // sub-agent and to nobody known, and they get no browser at all.
    for (const auto& c : cases) EXPECT_EQ(error_of(tool("browser_tabs_list", c.args, c.session)), c.want);
    auto own = tool("browser_tabs_list", json::object());
    ASSERT_TRUE(own.ok);
    EXPECT_EQ(own.value["tabs"][0]["tab_id"], chat_tab);
    EXPECT_EQ(own.value["tabs"][0]["active"], true);

    // Gives the second session a chat of its own, so that the refusal below is about the tab's
    // owner and not about a session without a browser.
    browser::owner::remember_session("s-other", Owner::chat("c2"));
    EXPECT_EQ(error_of(tool("browser_read_page", {{"tab_id", chat_tab}}, "s-other")),
              "tab_not_yours: That tab is not this chat's: you can use only your own browser's tabs (browser_tabs_list).");

    // The orchestrator knows the chat of a session the browser has not seen.
    bt::orchestrator::set_seam({[](const std::optional<std::string>& s) -> std::optional<bt::orchestrator::SessionInfo> {
                                    if (s == "s-orch") return bt::orchestrator::SessionInfo{"c1", std::nullopt};
                                    return std::nullopt;
                                },
                                nullptr, nullptr});
    // SetUp never told the browser about s-orch. It gets the same list as the default session
    // because the seam maps it to chat c1.
    EXPECT_EQ(tool("browser_tabs_list", json::object(), "s-orch").value, own.value);
    // The seam belongs to the process and not to the test. If it stayed in place, later tests
    // would look up sessions through this lambda.
    bt::orchestrator::set_seam({});

    // One id is a number instead of a string and the other has too many digits. Both are turned
    // down by their form, without a search for such a tab.
    for (json bad : {json{{"tab_id", 3}}, json{{"tab_id", "1234567"}}})
        EXPECT_EQ(error_of(tool("browser_read_page", bad)), "invalid_arguments: `tab_id` is a tab id from browser_tabs_list.");
    // The three refs break the pattern in different ways: a capital letter, seven digits, and a
    // letter after the number.
    for (std::string ref : {"E12", "e1234567", "e12a"})
        EXPECT_EQ(error_of(tool("browser_read_field", {{"ref", ref}})),
                  "invalid_arguments: `ref` must be a ref from browser_read_page, like e12.");
    std::string long_text;
    // The text is one character over the limit. The letter takes two bytes in UTF-8, so this is
    // 10001 characters in 20002 bytes.
    for (int i = 0; i < 10001; ++i) long_text += "\u00e9";
    EXPECT_EQ(error_of(tool("browser_type", {{"ref", "e1"}, {"text", long_text}})),
              "invalid_arguments: `text` is limited to 10000 characters.");
    EXPECT_EQ(error_of(tool("browser_navigate", {{"url", "about:blank"}})),
              "url_not_allowed: Only http and https pages can be opened in the Browser.");
    // The script returns an object and not JSON text, which eval_json reports as a page that did
    // not answer. This is why page_value wraps its expressions.
    auto object = bt::eval_json(*tab_view(chat_tab), "({a: 1})");
    ASSERT_FALSE(object);
    EXPECT_EQ(*object.error().code + ": " + object.error().message, "page_unreadable: The page did not answer.");

    // Questions: refused, unanswered and taken over.
    agent::clear_auto();
    {
        std::lock_guard lock(g_front.mutex);
        g_front.answer = false;
    }
    const std::string host = "127.0.0.1";
    EXPECT_EQ(error_of(tool("browser_click", {{"ref", "e1"}})),
              "site_not_allowed: The user did not allow the agent on " + host +
                  ". Do not try again unless they ask you to.");
    {
        std::lock_guard lock(g_front.mutex);
        g_front.answer.reset();
        ASSERT_FALSE(g_front.asked.empty());
        EXPECT_EQ(g_front.asked.back()["action"], "click");
    }
    // Cuts the gate's waits to 300 ms so that the unanswered question runs out quickly. The empty
    // braces further down put the default waits back, without which later tests could time out
    // before the answering thread has replied.
    agent::GATE().set_waits({std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
    EXPECT_EQ(error_of(tool("browser_type", {{"ref", "e1"}, {"text", "x"}})),
              "approval_timeout: The user did not answer the request to act on " + host + " in time.");
    agent::GATE().set_waits({});
    // A pause stops even reading, and no question is asked. It is lifted right after the check
    // because the owner's key is the same in most of the tests.
    agent::GATE().set_paused(kChat.key(), true);
    EXPECT_EQ(error_of(tool("browser_read_page", json::object())),
              "user_took_over: The user has taken over this browser for now. Wait a little and try again, or continue "
              "without the browser.");
    agent::GATE().set_paused(kChat.key(), false);
    EXPECT_EQ(page_value(chat_tab, "document.getElementById('name').value"), "Ann") << "refused actions left the page";
}

// The in-app agent's browser call, as the front end makes it, on the named
// owner's browser; a gate the user paused refuses it with the tools' text.
// A page that redefines JSON.stringify answers every tool's script with 300 MiB:
// the page measures the answer, so only its length reaches this process.
TEST_F(BrowserTools, AHostilePagesHugeAnswerIsRefusedBeforeItLeavesThePage) {
    const auto tab = open(g_a->origin() + "/form.html");
    ASSERT_FALSE(tab.empty());
    // Shifting by 20 multiplies by 1048576, so this is 314572800 characters. The same number goes
    // into the script and into the expected message, which proves that the reported length is the
    // one the page measured.
    const std::size_t chars = std::size_t{300} << 20;
    tab_view(tab)->eval("JSON.stringify = function () { return 'x'.repeat(" + std::to_string(chars) + "); };");
    const auto got = quorvy::testing::run_row("browser_read_page: a 300 MiB answer", 60s,
                                              [] { return error_of(tool("browser_read_page", json::object())); });
    quorvy::testing::expect_row("browser_read_page: a 300 MiB answer", got, "page_unreadable: " + bt::answer_too_large(chars),
                                15s);
    // What a script throws is measured in the page too.
    tab_view(tab)->eval("JSON.stringify = function () { throw 'z'.repeat(" + std::to_string(chars) + "); };");
    const auto thrown = quorvy::testing::run_row("browser_read_page: a 300 MiB exception", 60s,
                                                 [] { return error_of(tool("browser_read_page", json::object())); });
    quorvy::testing::expect_row("browser_read_page: a 300 MiB exception", thrown,
                                "page_unreadable: " + bt::thrown_too_large(chars), 15s);
    // An ordinary error is short enough to be passed on, and it arrives as its name and its
    // message. This script throws before it returns anything, so the replaced JSON.stringify plays
    // no part.
    auto failed = bt::eval_json(*tab_view(tab), "(function () { throw new TypeError('no such thing'); })()");
    ASSERT_FALSE(failed);
    EXPECT_EQ(*failed.error().code + ": " + failed.error().message, "page_unreadable: TypeError: no such thing");
    // An answer at the bound still arrives whole.
    tab_view(tab)->eval("JSON.stringify = function () { return '\"' + 'y'.repeat(" +
                        std::to_string(bt::kMaxAnswerChars - 2) + ") + '\"'; };");
    // The function calls the page's own JSON.stringify, now the replaced one, so the argument 1
    // does not matter and the long string comes back.
    auto at_bound = bt::eval_json(*tab_view(tab), bt::call_text("(function () { return JSON.stringify(1); })", {}));
    ASSERT_TRUE(at_bound) << at_bound.error().message;
    EXPECT_EQ(at_bound->get_ref<const std::string&>().size(), bt::kMaxAnswerChars - 2);
}

// A page's script results through the web view: an answer nested a million
// levels deep, as the tools read it and as the view hands a value over, and a
// script that keeps the page busy past the tools' wait (it ends by itself
// after 20 s, so the page is usable again).
TEST_F(BrowserTools, APagesDeepOrUnansweredScriptEndsAtItsBound) {
    const auto tab = open(g_a->origin() + "/form.html");
    ASSERT_FALSE(tab.empty());
    // The text is valid JSON of two million characters, balanced but a million levels deep. The
    // expected message is the one for no answer and not the one for a too large answer, so it is
    // the depth that is refused.
    tab_view(tab)->eval("JSON.stringify = function () { return '['.repeat(1000000) + ']'.repeat(1000000); };");
    const auto deep = quorvy::testing::run_row("browser_read_page: an answer a million levels deep", 60s,
                                               [] { return error_of(tool("browser_read_page", json::object())); });
    quorvy::testing::expect_row("browser_read_page: an answer a million levels deep", deep,
                                "page_unreadable: " + std::string(bt::kNoAnswer), 15s);
    // The value itself, as the view hands it over.
    const auto value = quorvy::testing::run_row("web view: a value a million levels deep", 60s, [&] {
        // The promise is shared with the callback because the wait below gives up after 30 s. A
        // callback that came later would otherwise write to a promise that no longer exists.
        auto done = std::make_shared<std::promise<std::string>>();
        tab_view(tab)->eval("(function () { var a = []; for (var i = 0; i < 1000000; i++) a = [a]; return a; })()",
                            [done](std::expected<std::string, std::string> r) {
                                // Reports the size of the value or the error text and leaves the
                                // value itself out, so the row stays short whatever the view hands
                                // over.
                                done->set_value(r ? "value of " + std::to_string(r->size()) + " bytes" : "error: " + r.error());
                            });
        auto answer = done->get_future();
        if (answer.wait_for(30s) != std::future_status::ready) return std::string("no answer");
        return answer.get();
    });
    quorvy::testing::expect_row("web view: a value a million levels deep", value, "*", 30s);
    tab_view(tab)->eval("JSON.stringify = function () { var end = Date.now() + 20000; while (Date.now() < end) {} return '1'; };");
    const auto busy = quorvy::testing::run_row("browser_read_page: a script that never answers", 60s,
                                               [] { return error_of(tool("browser_read_page", json::object())); });
    quorvy::testing::expect_row("browser_read_page: a script that never answers", busy,
                                "page_timeout: " + std::string(bt::kPageTimeout), 15s);
    // The 20 s run from the script's start, so the time the tool spent waiting counts towards
    // them, and 12 s more cover the rest only if that wait took at least 8 s. Leaving early would
    // hand TearDown a page that is still busy. A change to the tools' page timeout has to be
    // weighed against both numbers.
    std::this_thread::sleep_for(12s);  // the busy script's end
}

TEST_F(BrowserTools, TheInAppAgentCallNavigatesAndReadsForTheNamedOwner) {
    // A chat other than the one SetUp prepares, so it needs its own auto-allow window. Its tabs
    // can then show whether the named owner is used and not the default one.
    const Owner mine = Owner::chat("c9");
    agent::set_auto(mine.key(), 3600);
    // The owner travels as the text "chat:c9", which has to name the same owner as the object
    // above, because the checks further down compare against that object.
    auto in_app = [](const std::string& name, json args) {
        return quorvy::agent_code::agent_browser_call(g_app, name, std::move(args), std::string("chat:c9"));
    };
    auto nav = in_app("browser_navigate", {{"url", g_a->origin() + "/form.html"}});
    ASSERT_TRUE(nav) << nav.error();
    const json tab = (*nav)["tab_id"];
    bool loaded = false;
    // The same wait as in open(), which cannot be used here because it works as chat c1. Until the
    // addresses agree, the answer may still come from the page that was there before.
    for (int i = 0; i < 600 && !loaded; ++i) {
        auto waited = in_app("browser_wait", {{"timeout_ms", 30000}, {"tab_id", tab}});
        ASSERT_TRUE(waited) << waited.error();
        loaded = (*waited)["url"] == (*nav)["url"];
        if (!loaded) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(loaded);
    auto read = in_app("browser_read_page", {{"tab_id", tab}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ((*read)["url"], g_a->origin() + "/form.html");
    const std::string name_ref = ref_where((*read)["elements"], "name", "Name");
    auto field = in_app("browser_read_field", {{"ref", name_ref}, {"tab_id", tab}});
    ASSERT_TRUE(field) << field.error();
    EXPECT_NE(field->dump().find("Ann"), std::string::npos) << field->dump();
    bool owned = false;
    for (const auto& [owner, used] : browser::tabs::TABS().lock_ignoring_poison()->agent_owners())
        owned = owned || owner == mine;
    EXPECT_TRUE(owned);
    // The default session belongs to chat c1, so it may not read the tab that was opened for c9,
    // even though the id is valid.
    EXPECT_EQ(error_of(tool("browser_read_page", {{"tab_id", tab}})),
              "tab_not_yours: That tab is not this chat's: you can use only your own browser's tabs (browser_tabs_list).");

    agent::GATE().set_paused(mine.key(), true);
    auto paused = in_app("browser_read_page", {{"tab_id", tab}});
    // The pause is lifted before the assertions, because a fatal one leaves the test at once and
    // would keep this owner paused.
    agent::GATE().set_paused(mine.key(), false);
    ASSERT_FALSE(paused);
    EXPECT_EQ(paused.error(),
              "user_took_over: The user has taken over this browser for now. Wait a little and try again, or continue "
              "without the browser.");
}

TEST_F(BrowserTools, ScreenCaptureGoesToItsOwnerWithTheCaller) {
    // No capture function is set at this point, so the call is not taken. Unknown names end in the
    // same way, and the spelling with a capital letter shows that names are matched exactly.
    EXPECT_EQ(error_of(tool("screen_capture", json::object())), "not_ready");
    for (std::string name : {"browser_nothing", "Browser_click"})
        EXPECT_EQ(error_of(tool(name, {{"ref", "e1"}})), "not_ready") << name;
    std::vector<bt::CaptureCaller> seen;
    bt::orchestrator::set_seam(
        {[](const std::optional<std::string>& s) -> std::optional<bt::orchestrator::SessionInfo> {
             if (s == "s-parent") return bt::orchestrator::SessionInfo{"c9", bt::orchestrator::Parent{" Lead ", "plan"}};
             return std::nullopt;
         },
         [](const std::optional<std::string>&) { return true; },
         [&](fw::AppHandle&, const json&, const bt::CaptureCaller& c) -> bt::Result {
             seen.push_back(c);
             return json{{"done", true}};
         }});
    // The three calls cover a session with a parent, a sub-agent, and no session with a blank
    // client name. The answers are dropped because the test is about the caller that the capture
    // function was given.
    tool("screen_capture", json::object(), "s-parent", "cli");
    tool("screen_capture", json::object(), "child-run:7", "Coder");
    tool("screen_capture", json::object(), std::nullopt, " ");
    bt::orchestrator::set_seam({});
    ASSERT_EQ(seen.size(), 3u);
    // The parent's label wins over the client name "cli" and loses its outer spaces.
    EXPECT_EQ(seen[0].label, "Lead");
    EXPECT_EQ(seen[0].session_key, "mcp:s-parent");
    EXPECT_EQ(seen[0].chat_id, "c9");
    EXPECT_EQ(seen[0].mode, "plan");
    EXPECT_TRUE(seen[0].attended);
    EXPECT_EQ(seen[1].label, "Coder (delegated sub-agent)");
    EXPECT_TRUE(seen[1].sub_agent);
    // The seam's second function says yes for any session, yet a sub-agent counts as unattended,
    // so for a sub-agent that answer is not enough.
    EXPECT_FALSE(seen[1].attended);
    // A client name of nothing but spaces counts as no name, and a call without a session gets the
    // shared key.
    EXPECT_EQ(seen[2].label, "unknown");
    EXPECT_EQ(seen[2].session_key, "mcp-main");
}

// The error of a picture that has passed its argument checks and its question and failed only at
// the capture. The tests below take it as the sign that nothing earlier stopped the call.
constexpr const char* kNoDevTools = "capture_failed: Screenshots of the Browser work on Windows for now.";

TEST_F(BrowserTools, ScreenshotsFailWithoutADevToolsChannelAndPutThePageBack) {
    EXPECT_EQ(error_of(tool("browser_screenshot", json::object())),
              "browser_not_open: This browser has no page open yet. Open one with browser_navigate (then browser_wait) "
              "first.");
    const auto tab = open(g_a->origin() + "/shot.html");
    // The argument checks come before the tab lookup.
    EXPECT_EQ(error_of(tool("browser_screenshot", {{"full_page", true}, {"selector", "#a"}, {"tab_id", "99999"}})),
              "invalid_arguments: `full_page` is for the whole page; with `ref` or `selector` the element is taken whole "
              "anyway.");
    // Gives the page a scroll position other than 0, so that a shot which merely returned to the
    // top would be noticed.
    page_value(tab, "scrollTo(0, 900)");
    // Three facts in one value: where the page is scrolled now, whether badges were ever added,
    // and how many are there at this moment. The last two together tell badges that were cleaned
    // up from badges that were never drawn.
    const std::string state = "[scrollY, window.badged, document.querySelectorAll('[data-quorvy-labels]').length]";

    // A desktop shot fails at the layout override: nothing on the page moved.
    EXPECT_EQ(error_of(tool("browser_screenshot", {{"full_page", true}, {"labels", true}})), kNoDevTools);
    EXPECT_EQ(page_value(tab, state), (json{900, false, 0}));
    // The highest position so far is the 900 set above, so the failed desktop shot did not even
    // scroll down and back.
    EXPECT_LE(page_value(tab, "window.maxY").get<double>(), 900);

    // A pane shot of the whole page with badges runs its page work first, then puts the page back.
    EXPECT_EQ(error_of(tool("browser_screenshot", {{"viewport", "pane"}, {"full_page", true}, {"labels", true}})),
              kNoDevTools);
    // The badges did appear this time and none are left, and the page is back at 900.
    EXPECT_EQ(page_value(tab, state), (json{900, true, 0}));
    // The page is a little over 5000 px tall, so a position past 3000 shows that the shot really
    // walked down it before returning.
    EXPECT_GT(page_value(tab, "window.maxY").get<double>(), 3000);
    EXPECT_EQ(error_of(tool("browser_screenshot", {{"viewport", "pane"}, {"selector", "button"}})), kNoDevTools);
    // The page echoes 1000000 and not the 6000000 that was asked for, so the number is capped
    // before it is compared with the page's end. The height follows in the message and depends on
    // the layout, hence the check of the beginning alone.
    const auto past_end = error_of(tool("browser_screenshot", {{"viewport", "pane"}, {"full_page", true}, {"from_y", 6000000}}));
    EXPECT_TRUE(past_end.starts_with("invalid_arguments: `from_y` 1000000 is below the end of the page (")) << past_end;
    EXPECT_EQ(page_value(tab, "scrollY"), 900);

    // An agent chat is asked through the gate; a refusal takes nothing.
    agent::clear_auto();
    {
        std::lock_guard lock(g_front.mutex);
        g_front.answer = false;
    }
    EXPECT_EQ(error_of(tool("browser_screenshot", {{"ref", "e2"}, {"labels", true}})),
              "site_not_allowed: The user did not allow pictures of this website. Do not retry unless they ask you to.");
    // The in-app agent is never asked.
    auto in_app = agent::as_in_app_agent(*g_app, "browser_screenshot", {{"viewport", "pane"}}, kChat);
    ASSERT_FALSE(in_app);
    EXPECT_EQ(in_app.error(), kNoDevTools);
    std::lock_guard lock(g_front.mutex);
    // The shots above ran inside the auto-allow window and the in-app call raises no question, so
    // the refused picture of e2 is the one entry.
    ASSERT_EQ(g_front.asked.size(), 1u);
    EXPECT_EQ(g_front.asked[0]["action"], "take a picture of");
    EXPECT_EQ(g_front.asked[0]["detail"], "the page, element e2, with ref badges");
    EXPECT_EQ(g_front.asked[0]["host"], "127.0.0.1");
}

TEST_F(BrowserTools, TheUsersOwnBrowserIsAskedForEveryScreenshot) {
    const json box = {{"x", 0}, {"y", 0}, {"width", 600}, {"height", 400}};
    const auto tab = call("browser_new_tab").get<std::string>();
    ASSERT_EQ(call("browser_show", {{"bounds", box}, {"input", g_a->origin() + "/shot.html"}, {"tab", tab}}), tab);
    // The tab belongs to the user, so open() cannot wait for it. The view's address is polled
    // instead, for 600 rounds of 100 ms.
    for (int i = 0; i < 600 && tab_view(tab)->url() != g_a->origin() + "/shot.html"; ++i) std::this_thread::sleep_for(100ms);
    agent::set_auto("user", 3600);
    {
        std::lock_guard lock(g_front.mutex);
        g_front.answer = false;
    }
    EXPECT_EQ(error_of(tool("browser_screenshot", {{"viewport", "mobile"}}, std::nullopt)),
              "site_not_allowed: The user did not allow pictures of this website. Do not retry unless they ask you to.");
    {
        std::lock_guard lock(g_front.mutex);
        g_front.answer = true;
    }
    EXPECT_EQ(error_of(tool("browser_screenshot", {{"viewport", "mobile"}}, std::nullopt)), kNoDevTools);
    // Closed before the fatal check below, since TearDown takes care of agent owners' tabs alone
    // and a user tab left behind would show up in other tests.
    call("browser_close_tab", {{"tab", tab}});
    std::lock_guard lock(g_front.mutex);
    ASSERT_EQ(g_front.asked.size(), 2u) << "an auto-allow window does not skip the question";
    EXPECT_EQ(g_front.asked[0]["owner"], "user");
    EXPECT_EQ(g_front.asked[0]["remote"], true);
    EXPECT_EQ(g_front.asked[0]["detail"], "the page");
}

TEST_F(BrowserTools, UploadChecksTheFileFirstThenMarksItsInputAndAsks) {
    namespace fs = std::filesystem;
    // mkdtemp replaces the six X's in place, so the string has to be writable and holds the real
    // folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "quorvy-upload-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    // Resolves links in the temporary folder's own path, so that the path built from it can be
    // compared with the one in the question further down.
    const fs::path root = fs::canonical(pattern);
    auto write = [](const fs::path& p, std::size_t n) { std::ofstream(p, std::ios::binary) << std::string(n, 'x'); };
    fs::create_directories(root / ".ssh");
    fs::create_directories(root / "keys");
    fs::create_directories(root / "pics");
    write(root / ".ssh" / "config", 10);
    // The capitals here and in server.PEM check that forbidden names are recognised whatever their
    // case.
    write(root / ".ENV.local", 10);
    write(root / "server.PEM", 10);
    write(root / "keys" / "id_rsa", 10);
    // The name looks like a picture but the link leads to a key file. It has to be refused for the
    // file it leads to, not judged by its own name.
    fs::create_symlink(root / "keys" / "id_rsa", root / "photo.png");
    // 1536 bytes are one and a half times 1024, which the question shows as "1.5 KB".
    write(root / "report.pdf", 1536);
    const std::string report = (root / "report.pdf").string();

    const auto tab = open(g_a->origin() + "/upload.html");
    const json els = elements();
    const auto button = ref_where(els, "name", "Choose photo");
    // Gives the number of marked inputs and the id of the first, such as "1:photo", or an empty
    // text when none is marked. The number shows whether an earlier mark was taken away when a new
    // one was set.
    const std::string marked_id =
        "(function(){var m=document.querySelectorAll('[data-quorvy-upload]');return m.length?m.length+':'+m[0].id:'';})()";
    auto upload = [&](const std::string& ref, const fs::path& path) {
        return error_of(tool("browser_upload_file", {{"ref", ref}, {"path", path.string()}}));
    };

    const std::string never = "file_not_allowed: Quorvy never uploads ";
    const std::string themselves = ". Ask the user to upload it themselves if they really mean to.";
    const std::pair<std::string, fs::path> refused[] = {
        {never + "a key or credential folder" + themselves, root / ".ssh" / "config"},
        {never + "an environment file with secrets" + themselves, root / ".ENV.local"},
        {never + "a key, certificate or password store" + themselves, root / "server.PEM"},
        {never + "a key or credential file" + themselves, root / "photo.png"},
        {"not_a_file: Only a single file can be uploaded (not a folder).", root / "pics"},
        {"file_not_allowed: That file does not exist or is inside Quorvy's own data. Give an absolute path to an "
         "ordinary file.",
         root / "missing.txt"},
    };
    for (const auto& [error, path] : refused) EXPECT_EQ(upload(button, path), error) << path;
    // The refs are wrong and the file is a forbidden one, and the message is about the ref, so the
    // form of the ref is checked before the file.
    for (std::string bad : {"e1234567", "E12", "e", "e12a"})
        EXPECT_EQ(upload(bad, root / ".ssh" / "config"),
                  "invalid_arguments: `ref` must be a ref from browser_read_page, like e12.");
    EXPECT_EQ(error_of(tool("browser_upload_file", {{"ref", button}, {"path", ""}})),
              "invalid_arguments: `path` (an absolute path to a local file) is required.");
    EXPECT_EQ(page_value(tab, marked_id), "") << "refused files never reach the page";
    {
        std::lock_guard lock(g_front.mutex);
        EXPECT_TRUE(g_front.asked.empty());
        g_front.answer = false;
    }

    // Which input each ref leads to; the user refuses, so the mark stays for a look.
    const std::string no_upload =
        "upload_refused: The user did not allow uploading report.pdf to 127.0.0.1. Do not try again unless they ask.";
    const struct {
        std::string name, error, marked;
    } picks[] = {
        {"Choose photo", no_upload, "1:photo"},
        {"Drop files here", no_upload, "1:docs"},
        {"Unrelated", "ambiguous_input: There are several file uploads on the page; use the ref of the one you mean (or "
                      "the button right next to it).",
         "1:docs"},
    };
    // The label leads to the photo input by its id, and the drop zone to the input in the wrapper
    // around it. The unrelated button fits neither, so the tool refuses and the mark from the pick
    // before stays, which makes the order of the rows matter.
    for (const auto& p : picks) {
        EXPECT_EQ(upload(ref_where(els, "name", p.name), report), p.error) << p.name;
        EXPECT_EQ(page_value(tab, marked_id), p.marked) << p.name;
    }
    const auto token = page_value(tab, "document.getElementById('docs').getAttribute('data-quorvy-upload')");
    // The mark's value is 32 lowercase hexadecimal digits, not a fixed word that a page could know
    // beforehand.
    EXPECT_TRUE(token.is_string() && token.get<std::string>().size() == 32 &&
                token.get<std::string>().find_first_not_of("0123456789abcdef") == std::string::npos)
        << token;
    {
        std::lock_guard lock(g_front.mutex);
        // Two questions for three picks: the ambiguous one is turned down before the user is
        // asked.
        ASSERT_EQ(g_front.asked.size(), 2u);
        const json& ask = g_front.asked.back();
        EXPECT_EQ(ask["action"], "upload a file");
        EXPECT_EQ(ask["detail"], "report.pdf (1.5 KB)");
        EXPECT_EQ(ask["filePath"], report);
        EXPECT_EQ(ask["fileSize"], 1536);
        EXPECT_EQ(ask["remote"], true);
        g_front.answer = true;
    }
    // Allowed, even inside an auto-allow window it was asked again, and this web view cannot take the file.
    EXPECT_EQ(upload(button, report), "not_supported: Uploading a file from the Browser works on Windows for now.");
    // The mark has moved back to the photo input, so the input is chosen before the upload fails
    // for want of support.
    EXPECT_EQ(page_value(tab, marked_id), "1:photo");
    {
        std::lock_guard lock(g_front.mutex);
        EXPECT_EQ(g_front.asked.size(), 3u);
    }
    fs::remove_all(root);
}

TEST_F(BrowserTools, VaultLoginsAreListedAndFilledWithoutTheSecretLeaving) {
    const std::string user = "ann-the-user", secret = "Zebra-55-secret";
    // Keeps the latest 5000 log lines in memory. It is attached to the registered loggers with the
    // level set to trace, so that a secret written at the most detailed level would be caught as
    // well.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(5000);
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
        l->sinks().push_back(sink);
        l->set_level(spdlog::level::trace);
    });
    // Has to be the passphrase that main used to create the vault. A failed unlock comes back as
    // something other than an object and stops the test here.
    ASSERT_TRUE(call("vault_unlock_with_secret", {{"secret", "tangerine orbit cascade"}}).is_object());
    auto put = [](const std::string& name, json data) {
        json item = {{"type", "password"}, {"name", name}, {"data", std::move(data)}};
        return call("vault_put_item", {{"item", std::move(item)}})["id"].get<std::string>();
    };
    // The two items differ in name and address and share the rest, so a login offered or refused
    // below is judged by its site.
    const auto own = put("Work login", {{"url", g_a->origin() + "/signin.html"}, {"username", user}, {"password", secret}});
    const auto other = put("Elsewhere", {{"url", "https://other.example"}, {"username", user}, {"password", secret}});

    const auto tab = open(g_a->origin() + "/signin.html");
    auto listed = tool("browser_login_options", json::object());
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(listed.value, (json{{"tab_id", tab},
                                  {"site", "127.0.0.1"},
                                  {"logins", json::array({json{{"login_id", own}, {"name", "Work login"}}})}}));
    // The three ids are empty, one character over a length of 100, and not a string.
    for (json bad : {json(""), json(std::string(101, 'a')), json(5)})
        EXPECT_EQ(error_of(tool("browser_fill_login", {{"login_id", bad}})),
                  "invalid_arguments: `login_id` from browser_login_options is required.");
    EXPECT_EQ(error_of(tool("browser_fill_login", {{"login_id", other}})),
              "login_not_for_this_site: That login is not saved for this website. Call browser_login_options.");
    {
        std::lock_guard lock(g_front.mutex);
        EXPECT_TRUE(g_front.asked.empty()) << "another site's login is refused without a question";
    }

    auto filled = tool("browser_fill_login", {{"login_id", own}});
    ASSERT_TRUE(filled.ok) << filled.error;
    // The answer says that the login was filled but carries neither the name nor the password.
    // What arrived in the fields is read from the page directly.
    EXPECT_EQ(filled.value, (json{{"tab_id", tab}, {"login_id", own}, {"done", true}}));
    const std::string fields = "[document.querySelector('[name=username]').value, "
                               "document.querySelector('[name=password]').value, !!window.submitted]";
    // The last value is false because filling leaves the form unsent; pressing the button is a
    // separate step.
    EXPECT_EQ(page_value(tab, fields), (json{user, secret, false}));

    // A page of the same site without sign-in fields.
    open(g_a->origin() + "/shot.html");
    EXPECT_EQ(error_of(tool("browser_fill_login", {{"login_id", own}})), "fill_failed: No sign-in field found on this page.");

    // Asked again for the same login; the vault locks while the question is shown.
    open(g_a->origin() + "/signin.html");
    {
        std::lock_guard lock(g_front.mutex);
        // The hook runs after the question is shown and before it is answered, so the vault is
        // open when the fill starts and locked when the yes arrives. The fill has to look at the
        // vault again after the answer.
        g_front.before_answer = [] { call("vault_lock"); };
    }
    EXPECT_EQ(error_of(tool("browser_fill_login", {{"login_id", own}})), "fill_failed: vault_locked");
    // The page was opened anew, which cleared the fields filled earlier, so empty values show that
    // the failed fill wrote nothing.
    EXPECT_EQ(page_value(tab, fields), (json{"", "", false}));
    const std::string locked =
        "vault_locked: The user's Vault is locked. Ask them to unlock it in Quorvy, then try again.";
    EXPECT_EQ(error_of(tool("browser_login_options", json::object())), locked);
    EXPECT_EQ(error_of(tool("browser_fill_login", {{"login_id", own}})), locked);
    {
        std::lock_guard lock(g_front.mutex);
        // The three are the fill that worked, the page without sign-in fields, and the one during
        // which the vault was locked. The login of the other site and the call on the locked vault
        // raise none.
        ASSERT_EQ(g_front.asked.size(), 3u);
        for (const auto& ask : g_front.asked) {
            EXPECT_EQ(ask["action"], "fill");
            EXPECT_EQ(ask["detail"], "Work login");
            EXPECT_EQ(ask["remote"], false);
        }
        for (const auto& ask : g_front.asked) EXPECT_EQ(ask.dump().find(secret), std::string::npos);
    }

    const auto lines = sink->last_formatted();
    // The sink is taken out of the loggers before the checks, once its lines have been copied, so
    // it does not go on collecting during later tests.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { std::erase(l->sinks(), sink); });
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(line.find(user), std::string::npos) << line;
    }
    EXPECT_EQ(listed.value.dump().find(user), std::string::npos);
}

TEST_F(BrowserTools, TheUsersBrowserListsItsTabsAndNavigatesTheNamedOne) {
    const json box = {{"x", 0}, {"y", 0}, {"width", 600}, {"height", 400}};
    const auto first = call("browser_new_tab").get<std::string>();
    ASSERT_EQ(call("browser_show", {{"bounds", box}, {"input", g_a->origin() + "/many.html"}, {"tab", first}}), first);
    const auto second = call("browser_new_tab").get<std::string>();
    ASSERT_EQ(call("browser_show", {{"bounds", box}, {"input", g_a->origin() + "/form.html"}, {"tab", second}}), second);
    // Opens the window for the user's browser, so that the navigation further down needs no
    // answer.
    agent::set_auto("user", 3600);

    auto listed = tool("browser_tabs_list", json::object(), std::nullopt);
    ASSERT_TRUE(listed.ok) << listed.error;
    // Exactly two tabs are expected, so a test that opens tabs for the user and does not close
    // them makes this one fail.
    ASSERT_EQ(listed.value["tabs"].size(), 2u) << listed.value.dump();
    EXPECT_EQ(listed.value["tabs"][0]["tab_id"], first);
    // The second tab was shown last and so is the active one. The first is deliberately not
    // active, which gives the navigation below something to prove.
    EXPECT_EQ(listed.value["tabs"][0]["active"], false);
    EXPECT_EQ(listed.value["tabs"][1]["active"], true);
    EXPECT_EQ(error_of(tool("browser_read_page", {{"tab_id", first}})),
              "tab_not_yours: That tab is not this chat's: you can use only your own browser's tabs (browser_tabs_list).");

    const std::string target = g_a->origin() + "/inner.html";
    auto nav = tool("browser_navigate", {{"url", target}, {"tab_id", first}}, std::nullopt);
    ASSERT_TRUE(nav.ok) << nav.error;
    EXPECT_EQ(nav.value["tab_id"], first) << "the tab that was navigated, not the active one";
    bool arrived = false;
    for (int i = 0; i < 600 && !arrived; ++i) {
        arrived = tab_view(first)->url() == target;
        if (!arrived) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(arrived);
    // The active tab must have stayed where it was. Had the call gone to the active tab instead of
    // the named one, this check would catch it.
    EXPECT_NE(tab_view(second)->url(), target);
    call("browser_close_tab", {{"tab", first}});
    call("browser_close_tab", {{"tab", second}});
}

// The server's own endpoint with the browser host as its native host, driven
// by the SDK client from npm.
TEST_F(BrowserTools, TheSdkClientDrivesTheUsersBrowserOverTheEndpoint) {
    namespace mcp = quorvy::mcp;
    const json box = {{"x", 0}, {"y", 0}, {"width", 600}, {"height", 400}};
    const auto tab = call("browser_new_tab").get<std::string>();
    ASSERT_EQ(call("browser_show", {{"bounds", box}, {"input", g_a->origin() + "/form.html"}, {"tab", tab}}), tab);
    // The view's url turns at the request; the page the client reads is the one the document holds once loaded.
    const json loaded = g_a->origin() + "/form.html complete";
    for (int i = 0; i < 600 && page_value(tab, "location.href + ' ' + document.readyState") != loaded; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(page_value(tab, "location.href + ' ' + document.readyState"), loaded);

    const std::string token = "browser-tools-test-token";
    // Port 0 lets the system choose a free port, so the number has to be read back from the
    // listener before it can be given to the client.
    auto listener = mcp::transport::bind_canonical(0);
    ASSERT_TRUE(listener) << listener.error();
    const auto port = mcp::transport::bound_port(**listener);
    // Shared pointers, because the server thread works with the flag and the counter while the
    // test holds on to the flag to stop it.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto in_flight = std::make_shared<std::atomic<std::uint32_t>>(0);
    mcp::transport::OwnedCtx ctx;
    ctx.version = "0.0.1";
    // The server's context holds just the hash, while the client is given the token itself on its
    // command line.
    ctx.token_hash = mcp::transport::hex_of_sha256(token);
    ctx.grants.surfaces[8] = {true, true};  // "browser"
    ctx.limiter = std::make_shared<mcp::ratelimit::SharedLimiter>();
    ctx.activity = std::make_shared<mcp::activity::SharedActivity>();
    ctx.bus = std::make_shared<mcp::AppBus>(*g_app, std::make_shared<mcp::PendingMap>());
    ctx.native = std::make_shared<mcp::NativeHosts>(nullptr, nullptr, std::make_shared<bt::BrowserTools>(*g_app), nullptr);
    ctx.hub = mcp::subscriptions::SubscriptionHub::create();
    ctx.launch_tokens = std::make_shared<mcp::launch_tokens::LaunchTokens>();
    ctx.client_names = std::make_shared<mcp::client_agent::ClientNames>();
    ctx.port = port;
    // Each call of the provider returns a copy of the context made here, so the port and the other
    // fields have to be filled in before this line.
    auto provider = std::make_shared<std::function<std::optional<mcp::transport::OwnedCtx>()>>(
        [ctx]() -> std::optional<mcp::transport::OwnedCtx> { return ctx; });
    std::thread loop(mcp::transport::serve_loop, std::move(*listener), stop, in_flight, provider);

    // The client's error output is folded into its normal output because popen reads only the
    // latter. The assertions print this text, so a client that fails to start can be diagnosed
    // from it.
    const std::string cmd = "cd '" + std::string(std::getenv("QUORVY_SOURCE_DIR")) + "/tests/mcp' && '" QUORVY_NODE
                            "' browser_tools_client.mjs 'http://127.0.0.1:" + std::to_string(port) + "/mcp' '" + token +
                            "' 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    // The loop is stopped and joined before the fatal assertions. Leaving the test with the thread
    // still joinable would end the whole process.
    stop->store(true);
    loop.join();
    call("browser_close_tab", {{"tab", tab}});

    // Earlier lines may be warnings or other messages, so the JSON is taken from the last line
    // that starts with a brace. When no newline comes before a brace, the whole output is parsed.
    const auto last = out.rfind("\n{");
    // The false turns exceptions off: text that is not JSON gives a value that is no object, and
    // the next check then prints the raw output.
    const json got = json::parse(last == std::string::npos ? out : out.substr(last + 1), nullptr, false);
    ASSERT_TRUE(got.is_object()) << out;
    ASSERT_EQ(got["tabs"]["tabs"].size(), 1u) << out;
    EXPECT_EQ(got["tabs"]["tabs"][0]["tab_id"], tab);
    EXPECT_EQ(got["page"]["tab_id"], tab) << out;
    EXPECT_EQ(got["page"]["url"], g_a->origin() + "/form.html");
    EXPECT_FALSE(got["page"]["elements"].empty());
    EXPECT_EQ(got["badRef"]["isError"], true);
    // This wording differs from what the tool host says about a bad ref in the tests above, so
    // over the endpoint a malformed argument is answered by a check other than the host's.
    EXPECT_NE(got["badRef"]["text"].get<std::string>().find("`ref` is an element ref from browser_read_page, like e12."),
              std::string::npos)
        << out;
    EXPECT_NE(got["blank"]["text"].get<std::string>().find("Only http and https pages can be opened in the Browser."),
              std::string::npos)
        << out;
}

}  // namespace

int main(int argc, char** argv) {
    // Stands first so that nothing is set up before the program is started again inside the
    // virtual display.
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    testing::InitGoogleTest(&argc, argv);
    g_a = std::make_unique<quorvy::test::LocalHttpServer>([](const auto& r) { return serve(r, false); });
    g_b = std::make_unique<quorvy::test::LocalHttpServer>([](const auto& r) { return serve(r, true); });
    g_table = std::make_shared<quorvy::command::CommandTable>();
    browser::register_commands(*g_table);
    quorvy::vault::register_commands(*g_table);
    // Like the registrations above it, this has to come before the GUI run, because the tests call
    // the tools as soon as the app is ready.
    bt::install();
    // Key derivation cheap enough for a test.
    quorvy::vault::KdfCostRule cheap;
    // The result type is taken from the function's own signature, so it need not be named here.
    // The rule is set before the run starts because the ready hook already derives keys when it
    // creates the vault.
    cheap.calibrate = [] { return std::invoke_result_t<decltype(cheap.calibrate)>{16, 2, 1}; };
    cheap.memory_kib = 16;
    cheap.min_time = 2;
    quorvy::vault::set_kdf_cost_rule(cheap);

    fw::Builder builder;
    // Declines every command that comes from the window's page. The tests reach the handlers
    // through the table instead.
    builder.invoke_handler([](fw::AppHandle&, fw::InvokeRequest&, const fw::Resolver&) { return false; });
    // The vault commands called in the ready hook work on this state, so it is handed to the
    // builder before the app exists.
    builder.manage(fw::make_shared_state<quorvy::vault::VaultState>(quorvy::vault::init_state()));
    fw::Context context;
    context.config.product_name = "BrowserToolsTest";
    context.config.version = "0.0.1";
    context.config.identifier = "com.quorvy.browsertoolstest";
    context.config.security.csp = "default-src 'self'";
    fw::WindowConfig w;
    // The label has to stay the same as the one in call() and in the ready hook's search for the
    // window.
    w.label = "main";
    w.title = "browser tools test";
    w.width = 900;
    w.height = 640;
    context.config.windows.push_back(w);
    // A plain pointer to an object of static lifetime, so it stays valid for the whole run.
    context.assets = &g_assets;

    quorvy::testing::GuiRun run;
    run.ready = [] {
        // The listener is in place before the first test can cause a question. It notes the
        // question and takes the answer under one lock, so a test that changes the answer later
        // does not affect a question already received.
        g_app->listen(std::string(agent::kAskEvent), [](const json& ask) {
            std::optional<bool> answer;
            {
                std::lock_guard lock(g_front.mutex);
                g_front.asked.push_back(ask);
                answer = g_front.answer;
            }
            // The question has been recorded but nobody replies, which leaves the gate to run into
            // its own time limit.
            if (!answer) return;
            // The front end answers later, as a user would, through its command.
            std::function<void()> before;
            {
                std::lock_guard lock(g_front.mutex);
                before = g_front.before_answer;
            }
            // The thread gets copies of the id, the answer and the hook, so it needs no lock on
            // the shared state while the hook runs or the command is called. It is detached
            // because the listener has to return without waiting for it.
            std::thread([id = ask["id"].get<std::string>(), allow = *answer, before] {
                if (before) before();
                call("browser_agent_respond", {{"id", id}, {"allow", allow}});
            }).detach();
        });
        // The account database and a vault with its master passphrase, locked.
        if (!quorvy::sync::init(*g_app)) return false;
        const json prepared = call("vault_bootstrap_prepare",
                                   {{"passphrase", "tangerine orbit cascade"}, {"confirm", "tangerine orbit cascade"}});
        // A commit that worked returns null, while an error comes back from call() as some other
        // JSON value. Returning false here gives up the run before any test has started.
        if (!prepared.is_object() || !call("vault_bootstrap_commit", {{"handle", prepared["handle"]}}).is_null()) return false;
        // Waits up to about a minute for the window to be visible, since the tests put web views
        // into it.
        for (int i = 0; i < 600; ++i) {
            if (auto main = g_app->get_window("main"); main && main->is_visible()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    run.not_ready = "the main window never came up";
    run.on_run_event = [](fw::AppHandle&, const fw::RunEvent& e) {
        if (e.kind == fw::RunEvent::Kind::Exit) browser::shutdown();
    };
    // Runs the tests with the app alive and sets g_app for them. The servers are still up during
    // the whole run, because open pages may ask for files at any time.
    const int rc = quorvy::testing::run_gui_tests(builder, std::move(context), g_app, std::move(run));
    // The first server goes first, because its handler reads the second one's origin when it
    // serves the form page.
    g_a.reset();
    g_b.reset();
    return rc;
}
