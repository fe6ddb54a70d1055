// The terminal tools in the real shell: connections resolved from the account
// database, commands and file writes run over OpenSSH's sshd, and a stand-in
// front end answering approval events through mcp_terminal_respond.
#include <filesystem>
#include <cstdio>
#include <fstream>

#include "mcp/mcp.hpp"
#include "mcp/server/settings.hpp"
#include "mcp_terminal/mcp_terminal.hpp"
#include "mcp_terminal/terminal_approval.hpp"
#include "mcp_terminal/terminal_audit.hpp"
#include "mcp_terminal/terminal_tools.hpp"
#include "ssh_app.hpp"

namespace quorvy::ssh_term::test {
namespace {

namespace fs = std::filesystem;
using mcp::terminal_approval::Approvals;
using mcp::terminal_conn::ResolveError;
using mcp::terminal_conn::resolve_target;
using mcp::terminal_conn::Target;

class Terminal : public SshApp {
protected:
    void SetUp() override {
        SshApp::SetUp();
        trust_peer();
        conn = save_connection(peer().port());
    }
    void TearDown() override {
        if (book) book->shut_down();
        SshApp::TearDown();
    }

    // A saved connection whose search index is then replaced as given.
    std::string item_with_index(const std::string& idx, const std::string& type = "sftp") {
        const std::string id = type == "sftp" ? save_connection(peer().port())
                                              : ok("vault_put_item", vault::test::args({{"item", Json{{"type", type},
                                                                                        {"name", "other"},
                                                                                        {"data", Json::object()}}}}))["id"]
                                                    .get<std::string>();
        sql("UPDATE vault_items SET idx = '" + idx + "' WHERE id = '" + id + "'");
        return id;
    }

    // The server's book and tool host as a server start makes them, kept in the MCP state.
    void start_tools() {
        book = Approvals::create(std::make_shared<mcp::terminal_prompt::AppApprovalUi>(app()),
                                 std::make_shared<mcp::terminal_audit::AppAudit>(app()),
                                 std::make_shared<mcp::terminal_conn::SshRunner>(app()), 8762);
        tools = std::make_shared<mcp::terminal_tools::TerminalTools>(
            std::make_shared<mcp::terminal_tools::AppTerminalEnv>(app()), book);
        auto state = mcp::state_of(app());
        ASSERT_TRUE(state);
        (*mcp::lock(*state))->approvals = book;
    }
    void allow(const std::string& id) {
        auto r = shell->invoke("mcp_terminal_allowlist_set",
                               {{"connections", Json::array({Json{{"id", id}, {"name", "Peer"}}})}});
        ASSERT_TRUE(r.ok) << r.value.dump();
    }
    Json call(const std::string& tool, Json args) {
        auto r = tools->call(tool, std::move(args));
        if (!r) return Json{{"error", r.error().code.value_or("not_ready")}};
        return *r;
    }
    // The front end's answer to the newest approval card.
    std::string answer_card(bool approve, bool visible, bool grant = false) {
        EXPECT_TRUE(wait_events("mcp:terminal_approval", ++cards));
        const std::string id = events_named("mcp:terminal_approval").back()["approvalId"];
        auto r = shell->invoke("mcp_terminal_respond",
                               {{"approvalId", id}, {"approve", approve}, {"visible", visible}, {"grantSession", grant}});
        EXPECT_TRUE(r.ok) << r.value.dump();
        return id;
    }
    // Polls as an agent does, though faster than every 5 s, and within the 60 polls a proposal allows.
    Json result_of(const std::string& id) {
        Json last;
        for (int poll = 0; poll < 60; ++poll) {
            last = call("terminal_command_result", {{"approvalId", id}});
            if (last.value("status", "") != "pending") return last;
            std::this_thread::sleep_for(1s);
        }
        ADD_FAILURE() << "still pending: " << last.dump();
        return last;
    }
    Json run(const std::string& command, int timeout, bool visible) {
        const Json proposed = call("terminal_run_command", {{"connId", conn}, {"command", command}, {"timeoutSeconds", timeout}});
        EXPECT_EQ(proposed["status"], "awaiting_approval") << proposed.dump();
        answer_card(true, visible);
        return result_of(proposed["approvalId"]);
    }
    std::vector<mcp::terminal_audit::AuditRecord> audit_entries() {
        auto r = shell->invoke("mcp_terminal_audit", Json::object());
        EXPECT_TRUE(r.ok);
        std::vector<mcp::terminal_audit::AuditRecord> out;
        for (const auto& line : r.value["entries"])
            out.push_back(*mcp::terminal_audit::AuditRecord::parse(line.dump()));
        return out;
    }

    std::string conn;
    std::size_t cards = 0;
    std::shared_ptr<Approvals> book;
    std::shared_ptr<mcp::terminal_tools::TerminalTools> tools;
};

TEST_F(Terminal, ResolutionTable) {
    struct Case {
        std::string name;
        std::string id;
        std::expected<Target, ResolveError> want;
    };
    std::vector<Case> cases = {
        {"saved", conn, Target{"peer", "127.0.0.1", "quorvy-key", peer().port()}},
        {"no protocol, port 2222",
         item_with_index(R"({"host":" h.example ","port":2222,"username":" me "})"), Target{"peer", "h.example", "me", 2222}},
        {"no port", item_with_index(R"({"protocol":"sftp","host":"h"})"), Target{"peer", "h", "", 22}},
        {"port 65558", item_with_index(R"({"host":"h","port":65558})"), Target{"peer", "h", "", 22}},
        {"port 0", item_with_index(R"({"host":"h","port":0})"), Target{"peer", "h", "", 22}},
        {"ftp protocol", item_with_index(R"({"protocol":"ftp","host":"h"})"), std::unexpected(ResolveError::Unavailable)},
        {"blank host", item_with_index(R"({"host":"   "})"), std::unexpected(ResolveError::Unavailable)},
        {"unparsable index", item_with_index("not json"), std::unexpected(ResolveError::Unavailable)},
        {"other item type", item_with_index(R"({"protocol":"sftp","host":"h"})", "password"),
         std::unexpected(ResolveError::Unavailable)},
        {"unknown", "no-such-item", std::unexpected(ResolveError::Unavailable)},
        {"team", "team:ws:item", std::unexpected(ResolveError::Unavailable)},
    };
    const std::string deleted = save_connection(peer().port());
    ok("vault_delete_item", vault::test::args({{"id", deleted}}));
    cases.push_back({"deleted", deleted, std::unexpected(ResolveError::Unavailable)});
    for (const auto& c : cases) EXPECT_EQ(resolve_target(app(), c.id), c.want) << c.name;

    ok("vault_lock");
    EXPECT_EQ(resolve_target(app(), conn), std::unexpected(ResolveError::VaultLocked));
    EXPECT_EQ(resolve_target(app(), "team:ws:item"), std::unexpected(ResolveError::Unavailable)) << "team before the lock";
    sql(R"(UPDATE vault_meta SET kdf = '{"v":3}')");
    EXPECT_EQ(resolve_target(app(), conn), std::unexpected(ResolveError::VaultUpdateRequired));
}

TEST_F(Terminal, ApprovedCommandsRunInTheBackgroundAndInTheVisibleTab) {
    start_tools();
    allow(conn);

    const Json listed = call("terminal_list_connections", Json::object());
    EXPECT_EQ(listed.dump(), Json({{"connections", Json::array({Json{{"connId", conn}, {"name", "Peer"}}})}}).dump());

    const Json big = run("seq 1 300000", 60, false);
    ASSERT_EQ(big.value("status", ""), "completed") << big.dump().substr(0, 200);
    EXPECT_EQ(big["exitCode"], 0);
    EXPECT_EQ(big["outputTruncated"], true);
    EXPECT_NE(big["stdout"].get<std::string>().find("characters omitted"), std::string::npos);

    const Json visible = run("printf '\\033]0;title\\007\\033[31mred\\033[0m\\r\\n'; (exit 3)", 30, true);
    ASSERT_EQ(visible.value("status", ""), "completed") << visible.dump();
    EXPECT_EQ(visible["exitCode"], 3);
    EXPECT_EQ(visible["stdout"], "red\n");
    EXPECT_EQ(visible["outputTruncated"], false);
    EXPECT_EQ(mcp::settings::load(app()).terminal_visible_tab, true) << "the last choice is remembered";

    const Json interrupted = run("sleep 400", 2, true);
    ASSERT_EQ(interrupted.value("status", ""), "completed") << interrupted.dump();
    EXPECT_EQ(interrupted["exitCode"], 130);

    const auto records = audit_entries();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].run_mode, "background");
    EXPECT_EQ(records[2].outcome, "completed");
    EXPECT_EQ(records[0].run_mode, "visible_tab");
    EXPECT_EQ(records[0].exit_code, 130);
    EXPECT_EQ(records[0].command, "sleep 400");
    const auto path = mcp::terminal_audit::audit_path(app());
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Terminal, AFileWriteLandsWithItsDigestAndARefusalIsFinal) {
    start_tools();
    allow(conn);
    const std::string remote = (fs::temp_directory_path() / ("mcp-put-" + std::to_string(::getpid()))).string();
    const Json proposed = call("terminal_put_file", {{"connId", conn}, {"path", remote}, {"content", "hello"}, {"mode", 0600}});
    ASSERT_EQ(proposed["status"], "awaiting_approval") << proposed.dump();
    EXPECT_TRUE(wait_events("mcp:terminal_approval", 1));
    const Json card = events_named("mcp:terminal_approval").back();
    EXPECT_EQ(card["file"]["preview"], "hello\n");
    EXPECT_EQ(card["file"]["bytes"], 5);
    answer_card(true, false, true);
    const Json done = result_of(proposed["approvalId"]);
    EXPECT_EQ(done["stdout"], "wrote 5 bytes to " + remote + "\nsha256 " + sha256_hex("hello")) << done.dump();
    std::ifstream in(remote);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "hello");
    fs::remove(remote);

    // The grant that approval made covers the next command, in the visible tab.
    const Json auto_run = call("terminal_run_command", {{"connId", conn}, {"command", "echo granted"}});
    const Json granted = result_of(auto_run["approvalId"]);
    EXPECT_EQ(granted["stdout"], "granted\n");
    EXPECT_EQ(events_named("mcp:terminal_auto_approved").size(), 1u);
    ASSERT_TRUE(shell->invoke("mcp_terminal_revoke_session_grant", {{"connId", nullptr}}).ok);
    EXPECT_EQ(shell->invoke("mcp_terminal_session_grant", Json::object()).value, Json::array());

    const Json refused = call("terminal_run_command", {{"connId", conn}, {"command", "rm -rf /tmp/x"}});
    const std::string rid = answer_card(false, false);
    EXPECT_EQ(rid, refused["approvalId"]);
    EXPECT_EQ(call("terminal_command_result", {{"approvalId", rid}})["error"], "refused");
    EXPECT_EQ(events_named("mcp:terminal_approval_cancelled").back()["approvalId"], rid);
}

TEST_F(Terminal, SteeringCommandsAnswerOnlyTheApplicationsOwnViews) {
    start_tools();
    framework::headless::CallOrigin child;
    child.webview_label = "quorvy-browser-1";
    child.from_window_webview = false;
    for (const auto& [cmd, args] : std::vector<std::pair<std::string, Json>>{
             {"mcp_terminal_allowlist_get", Json::object()},
             {"mcp_terminal_allowlist_set", {{"connections", Json::array()}}},
             {"mcp_terminal_session_grant", Json::object()},
             {"mcp_terminal_revoke_session_grant", Json::object()},
             {"mcp_terminal_respond", {{"approvalId", "x"}, {"approve", true}}}}) {
        auto r = shell->invoke(cmd, args, child);
        EXPECT_FALSE(r.ok) << cmd;
        EXPECT_EQ(r.value, mcp::terminal_commands::NOT_APP_VIEW) << cmd;
    }
    EXPECT_EQ(mcp::settings::load(app()).terminal_visible_tab, true) << "a refused answer remembers nothing";

    auto missing = shell->invoke("mcp_terminal_allowlist_set", {{"connections", Json::array({Json{{"name", "x"}}})}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value,
              "invalid args `connections` for command `mcp_terminal_allowlist_set`: missing field `id`");
    auto stored = shell->invoke("mcp_terminal_allowlist_set",
                                {{"connections", Json::array({Json{{"id", " a "}}, Json{{"id", "team:b"}}, Json{{"id", "a"}}})}});
    ASSERT_TRUE(stored.ok) << stored.value.dump();
    EXPECT_EQ(stored.value.dump(), R"([{"id":"a","name":"","grantedAt":null}])");
    EXPECT_EQ(shell->invoke("mcp_terminal_allowlist_get", Json::object()).value, stored.value);
    EXPECT_TRUE(shell->invoke("mcp_terminal_respond", {{"approvalId", "gone"}, {"approve", false}}).value.is_null());
}

}  // namespace
}  // namespace quorvy::ssh_term::test

namespace quorvy::ssh_term::test {
namespace {

std::string shell_out(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// The running MCP server of a signed-in account, driven by the SDK client.
class ThroughTheServer : public SshApp {
protected:
    void SetUp() override {
        SshApp::SetUp();
        auto a = shell->invoke("sync_set_auth", Json{{"token", "t"}, {"userId", "u1"}});
        ASSERT_TRUE(a.ok) << a.value.dump();
        if (locked()) {
            bootstrap();
            unlock_with(vault::test::kPass);
        }
        trust_peer();
        conn = save_connection(peer().port());
        port = static_cast<std::uint16_t>(free_port());
        ASSERT_TRUE(mcp::settings::update(app(), [&](mcp::settings::McpSettings& s) {
            s.port = port;
            s.capabilities = Json{{"terminal", Json{{"read", true}, {"write", true}}}};
            s.destructive = true;
            s.terminal.connections = {{conn, "Peer", std::nullopt}};
            s.terminal_visible_tab = false;
        }));
        auto t = shell->invoke("mcp_generate_token");
        ASSERT_TRUE(t.ok);
        token = t.value.get<std::string>();
        auto started = shell->invoke("mcp_start");
        ASSERT_TRUE(started.ok && started.value["running"] == true) << started.value.dump();
    }
    void TearDown() override {
        (void)shell->invoke("mcp_stop");
        SshApp::TearDown();
    }
    std::string conn, token;
    std::uint16_t port = 0;
};

TEST_F(ThroughTheServer, TheSdkClientProposesTheUserApprovesAndStopCancels) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    auto client = std::async(std::launch::async, [&] {
        return shell_out("cd " QUORVY_SOURCE_DIR "/tests/mcp_terminal && node terminal_client.mjs '" + url + "' '" +
                         token + "' '" + conn + "' 'echo via-mcp; hostname >/dev/null' 'echo second' 2>&1");
    });
    if (!wait_for([&] { return !events_named("mcp:terminal_approval").empty(); }, 60s)) {
        FAIL() << "no approval card; the client printed: " << client.get();
    }
    // The client's second proposal comes while the first still waits.
    ASSERT_TRUE(wait_for([&] {
        std::size_t proposals = 0;
        for (const auto& r : shell->invoke("mcp_activity", Json::object()).value)
            proposals += r["tool"] == "terminal_run_command";
        return proposals >= 2;
    }, 60s));
    const Json card = events_named("mcp:terminal_approval")[0];
    EXPECT_EQ(card["command"], "echo via-mcp; hostname >/dev/null");
    EXPECT_EQ(card["defaultVisible"], false);
    EXPECT_EQ(card["port"], peer().port());
    ASSERT_TRUE(shell->invoke("mcp_terminal_respond", {{"approvalId", card["approvalId"]}, {"approve", true}}).ok);

    const std::string printed = client.get();
    const Json out = Json::parse(printed, nullptr, false);
    ASSERT_FALSE(out.is_discarded()) << printed;
    EXPECT_EQ(out["list"].dump(), Json({{"connections", Json::array({Json{{"connId", conn}, {"name", "Peer"}}})}}).dump());
    EXPECT_EQ(out["proposed"]["approvalId"], card["approvalId"]);
    EXPECT_EQ(out["second"]["isError"], true);
    EXPECT_NE(out["second"]["text"].get<std::string>().find("Another command is already waiting"), std::string::npos)
        << out["second"].dump();
    EXPECT_EQ(out["result"].dump(), R"({"status":"completed","exitCode":0,"stdout":"via-mcp\n","stderr":"",)"
                                    R"("outputTruncated":false})");

    // One waiting at the server's stop: one cancelled record, one event.
    std::shared_ptr<mcp::terminal_approval::Approvals> book = (*mcp::lock(*mcp::state_of(app())))->approvals;
    ASSERT_TRUE(book);
    mcp::terminal_tools::TerminalTools tools(std::make_shared<mcp::terminal_tools::AppTerminalEnv>(app()), book);
    auto waiting = tools.call("terminal_run_command", {{"connId", conn}, {"command", "true"}});
    ASSERT_TRUE(waiting.has_value());
    ASSERT_TRUE(shell->invoke("mcp_stop").ok);
    const auto cancelled = events_named("mcp:terminal_approval_cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0]["approvalId"], (*waiting)["approvalId"]);
    auto page = shell->invoke("mcp_terminal_audit", Json::object()).value;
    std::size_t cancels = 0;
    for (const auto& e : page["entries"]) cancels += e["decision"] == "cancelled";
    EXPECT_EQ(cancels, 1u) << page.dump();
    EXPECT_EQ(page["entries"].back()["outcome"], "completed") << "the first decision merged with its outcome";
    EXPECT_TRUE(shell->invoke("mcp_terminal_session_grant", Json::object()).value == Json::array());
}

}  // namespace
}  // namespace quorvy::ssh_term::test
