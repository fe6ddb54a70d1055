// Interactive and agent terminal tabs against sshd.
#include "ssh_app.hpp"

namespace quorvy::ssh_term::test {
namespace {

class Tabs : public SshApp {
protected:
    void SetUp() override {
        SshApp::SetUp();
        trust_peer();
        conn = save_connection(peer().port());
    }
    std::string open() {
        auto r = shell->invoke("ssh_term_open", {{"connId", conn}, {"cols", 100}, {"rows", 30}});
        EXPECT_TRUE(r.ok) << r.value.dump();
        return r.value["termId"];
    }
    Json write(const std::string& id, const std::string& data) {
        return shell->invoke("ssh_term_write", {{"termId", id}, {"data", data}}).value;
    }
    std::string output_of(const std::string& id) {
        std::string all;
        for (const Json& e : events_named("ssh-term-output"))
            if (e["id"] == id) all += e["data"].get<std::string>();
        return all;
    }
    std::vector<Json> exits_of(const std::string& id) {
        std::vector<Json> out;
        for (const Json& e : events_named("ssh-term-exit"))
            if (e["id"] == id) out.push_back(e);
        return out;
    }
    std::string conn;
};

TEST_F(Tabs, AShellTabTakesInputEvenALargePasteAndEndsOnce) {
    const std::string id = open();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(write(id, "echo one''two\n").is_null());
    EXPECT_TRUE(wait_for([&] { return output_of(id).find("onetwo") != std::string::npos; }));
    EXPECT_TRUE(shell->invoke("ssh_term_resize", {{"termId", id}, {"cols", 0}, {"rows", 5}}).ok);
    EXPECT_TRUE(shell->invoke("ssh_term_resize", {{"termId", id}, {"cols", 77}, {"rows", 5}}).ok);
    EXPECT_TRUE(write(id, "stty size\n").is_null());
    EXPECT_TRUE(wait_for([&] { return output_of(id).find("5 77") != std::string::npos; })) << output_of(id);
    EXPECT_EQ(shell->invoke("ssh_term_attach", {{"termId", id}}).value, "") << "a plain tab keeps no replay";

    // 400 KB in lines a terminal takes, far more than one channel window. The
    // terminal reads it raw: in line mode with echo off the server answers each
    // write with an ignore packet as large as the input, which libssh2 refuses
    // past 40,000 bytes.
    std::string paste;
    for (int i = 0; paste.size() < 400000; ++i) paste += "line " + std::to_string(i) + std::string(90, 'p') + "\n";
    const std::string file = "/tmp/quorvy-paste-" + std::to_string(peer().port());
    EXPECT_TRUE(write(id, "stty -echo -icanon; head -c " + std::to_string(paste.size()) + " > " + file + "\n").is_null());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(write(id, paste).is_null());
    EXPECT_TRUE(write(id, "stty sane; sha256sum < " + file + "; rm " + file + "\n").is_null());
    const std::string digest = sha256_hex(paste);
    EXPECT_TRUE(wait_for([&] { return output_of(id).find(digest) != std::string::npos; }, 20s)) << "the paste arrived whole";

    EXPECT_TRUE(write(id, "exit\n").is_null());
    ASSERT_TRUE(wait_for([&] { return !exits_of(id).empty(); }));
    EXPECT_EQ(exits_of(id)[0].dump(), Json({{"id", id}, {"error", nullptr}}).dump());
    EXPECT_EQ(write(id, "x"), "terminal not found: " + id);
    EXPECT_EQ(shell->invoke("ssh_term_resize", {{"termId", id}, {"cols", 1}, {"rows", 1}}).value,
              "terminal not found: " + id);
}

TEST_F(Tabs, ClosingIsQuietAndEmitsOneExit) {
    const std::string id = open();
    EXPECT_TRUE(shell->invoke("ssh_term_close", {{"termId", id}}).value.is_null());
    EXPECT_TRUE(shell->invoke("ssh_term_close", {{"termId", id}}).value.is_null());
    EXPECT_TRUE(shell->invoke("ssh_term_close", {{"termId", "unknown"}}).value.is_null());
    EXPECT_EQ(shell->invoke("ssh_term_attach", {{"termId", id}}).value, "terminal not found: " + id);
    ASSERT_TRUE(wait_for([&] { return !exits_of(id).empty(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(exits_of(id).size(), 1u);
    EXPECT_TRUE(exits_of(id)[0]["error"].is_null());
}

TEST_F(Tabs, AgentCommandsRunInOneVisibleTabThatTakesOnlyCtrlC) {
    auto first = run_in_ai_tab(app(), conn, "echo visible; (exit 4)", 10s);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->out, "visible\n");
    EXPECT_EQ(first->exit_code, 4);
    const auto sessions = events_named("mcp:terminal_ai_session");
    ASSERT_EQ(sessions.size(), 1u);
    const std::string term = sessions[0]["termId"];
    EXPECT_EQ(sessions[0].dump(), Json({{"connId", conn}, {"termId", term}}).dump());

    EXPECT_EQ(write(term, "ls\n"), "this terminal runs approved commands only; use your own tab to type");
    EXPECT_EQ(write(term, "\x03x"), "this terminal runs approved commands only; use your own tab to type");
    EXPECT_TRUE(write(term, "\x03").is_null());
    // The shell answers the interrupt with a fresh prompt, which the replay shows.
    auto prompts = [&] {
        const std::string replay = shell->invoke("ssh_term_attach", {{"termId", term}}).value;
        std::size_t n = 0;
        for (auto at = replay.find("quorvy$ "); at != std::string::npos; at = replay.find("quorvy$ ", at + 1)) ++n;
        return n;
    };
    const std::size_t before = prompts();
    EXPECT_GE(before, 1u);
    EXPECT_TRUE(wait_for([&] { return prompts() > before; }));

    // Two at once: one runs, the other is refused.
    auto busy = std::async(std::launch::async, [&] { return run_in_ai_tab(app(), conn, "sleep 1; echo done", 10s); });
    // The tab writes a command only once it has taken it as its run: wait for its echo.
    EXPECT_TRUE(wait_for([&] {
        return shell->invoke("ssh_term_attach", {{"termId", term}}).value.get<std::string>().find("sleep 1; echo done") !=
               std::string::npos;
    }));
    EXPECT_EQ(run_in_ai_tab(app(), conn, "true", 10s).error(), "a command is already running");
    auto done = busy.get();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->out, "done\n");

    // Past its limit a command gets one Ctrl-C; one that ignores it answers -1 two seconds later.
    const auto started = std::chrono::steady_clock::now();
    auto stubborn = run_in_ai_tab(app(), conn, "trap '' INT; echo waiting; sleep 30", 1s);
    ASSERT_TRUE(stubborn.has_value()) << stubborn.error();
    EXPECT_EQ(stubborn->exit_code, -1);
    EXPECT_EQ(stubborn->out.substr(0, 8), "waiting\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    for (const Json& e : events_named("mcp:terminal_ai_session")) EXPECT_EQ(e["termId"], term) << "the tab is reused";

    // Removing the host's key closes the agent tab but not the user's own.
    const std::string own = open();
    ASSERT_TRUE(shell->invoke("ssh_known_hosts_remove", {{"host", "127.0.0.1"}, {"port", peer().port()}}).ok);
    EXPECT_TRUE(wait_for([&] { return !exits_of(term).empty(); }));
    EXPECT_TRUE(write(own, "echo still-here\n").is_null());
    EXPECT_TRUE(wait_for([&] { return output_of(own).find("still-here") != std::string::npos; }));
    EXPECT_TRUE(run_in_ai_tab(app(), conn, "true", 1s).error().starts_with("HOST_KEY_UNTRUSTED: "));
    shell->invoke("ssh_term_close", {{"termId", own}});
}

}  // namespace
}  // namespace quorvy::ssh_term::test
