// Interactive and agent terminal tabs against sshd.
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "common/text.hpp"
#include "ssh_app.hpp"
#include "support/hostile_row.hpp"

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

// What a tab's output events brought, counted as they are emitted and not kept.
// The marks looked for are found as the output passes, which may be faster
// than a test can look.
struct Flow {
    std::mutex lock;
    std::size_t bytes = 0, events = 0, largest = 0;
    std::string tail;  // the last bytes, where the marks are looked for
    std::vector<std::string> marks;
    std::set<std::string> found;
    void take(const std::string& data) {
        std::lock_guard g(lock);
        bytes += data.size();
        ++events;
        largest = std::max(largest, data.size());
        tail += data;
        for (const auto& m : marks)
            if (tail.find(m) != std::string::npos) found.insert(m);
        if (tail.size() > 256) tail.erase(0, tail.size() - 256);
    }
    void watch(const std::string& mark) {
        std::lock_guard g(lock);
        marks.push_back(mark);
    }
    bool has(const std::string& mark) {
        std::lock_guard g(lock);
        return found.contains(mark);
    }
    std::size_t seen() {
        std::lock_guard g(lock);
        return bytes;
    }
    std::string last() {
        std::lock_guard g(lock);
        return Json(common::utf8_lossy(tail)).dump();
    }
};

// The server's side of a tab played hostile by its own shell: output without
// end (one that ignores Ctrl-C too), a huge burst, silence and a drip. While
// it runs, what is typed still reaches the server: a Ctrl-C (a Ctrl-Z for the
// one that ignores it) gives the shell back, which runs the next line typed;
// closing ends the tab within a second; memory stays within the row's bound
// and no event carries more than one read, whatever the server sends.
TEST_F(Tabs, AHostileShellsOutputLeavesTheTabResponsiveAndBounded) {
    namespace qt = quorvy::testing;
    std::mutex flows_lock;
    std::map<std::string, std::shared_ptr<Flow>> flows;
    shell->set_event_tap([&](const std::string& name, const Json& payload) {
        if (name != "ssh-term-output") return true;
        std::shared_ptr<Flow> flow;
        {
            std::lock_guard g(flows_lock);
            auto it = flows.find(payload["id"].get<std::string>());
            if (it == flows.end()) return true;
            flow = it->second;
        }
        flow->take(payload["data"].get_ref<const std::string&>());
        return false;
    });
    const struct {
        const char* what;
        const char* command;
        std::size_t before;  // bytes the server sends before the row types
        const char* key;     // typed to give the shell back
    } cases[] = {
        {"shell tab: endless output", "yes", 8u << 20, "\x03"},
        {"shell tab: endless output that ignores Ctrl-C", "trap '' INT; yes xxxxxxxxxxxxxxxx", 8u << 20, "\x1a"},
        {"shell tab: a 64 MB burst", "head -c 64000000 /dev/zero | tr '\\0' z", 16u << 20, "\x03"},
        {"shell tab: silence", "sleep 60", 0, "\x03"},
        {"shell tab: a byte each 20 ms", "sh -c 'while :; do printf .; sleep 0.02; done'", 40, "\x03"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = open();
        auto flow = std::make_shared<Flow>();
        {
            std::lock_guard g(flows_lock);
            flows[id] = flow;
        }
        // Typed, the mark is echoed as "echo ma''rkN"; run, it prints "markN".
        const std::string mark = "mark" + std::to_string(n++);
        const std::string typed = "echo " + mark.substr(0, 2) + "''" + mark.substr(2);
        flow->watch(mark + "\r\n");
        auto got = qt::run_row(c.what, 120s, [&]() -> std::string {
            // The greeting and the prompt first.
            std::size_t prompt = 0;
            for (int quiet = 0; quiet < 6; std::this_thread::sleep_for(50ms))
                quiet = flow->seen() == std::exchange(prompt, flow->seen()) ? quiet + 1 : 0;
            if (!write(id, std::string(c.command) + "\n").is_null()) return "the command was not taken";
            if (!wait_for([&] { return flow->seen() >= prompt + std::strlen(c.command) + c.before; }, 30s))
                return "the server sent " + std::to_string(flow->seen()) + " bytes";
            // Typed while the server sends: the key stops the command, the shell runs the mark.
            if (!write(id, c.key).is_null()) return "the key was refused";
            std::this_thread::sleep_for(200ms);
            if (!write(id, typed + "\n").is_null()) return "typing was refused";
            if (!wait_for([&] { return flow->has(mark + "\r\n"); }, 10s))
            {
                std::printf("    the output ends %s\n", flow->last().c_str());
                return "the shell did not come back";
            }
            const auto closing = std::chrono::steady_clock::now();
            shell->invoke("ssh_term_close", {{"termId", id}});
            if (!wait_for([&] { return !exits_of(id).empty(); }, 10s)) return "the tab did not end";
            const auto took = std::chrono::steady_clock::now() - closing;
            if (took > qt::scaled(1s))
                return "the tab ended " +
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                       " ms after its close";
            return "";
        });
        qt::expect_row(c.what, got, "", 40s);
        std::lock_guard g(flow->lock);
        EXPECT_LE(flow->largest, 8192u) << c.what;
        std::printf("    %zu bytes in %zu events\n", flow->bytes, flow->events);
    }
    shell->set_event_tap({});
}

}  // namespace
}  // namespace quorvy::ssh_term::test
