// Terminal sessions through the real dispatcher, against real shells on a
// real pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include "browser/owner.hpp"
#include "env_guard.hpp"
#include "terminal/mcp_endpoint.hpp"
#include "terminal/terminal.hpp"
#include "terminals_app.hpp"

namespace fs = std::filesystem;
namespace term = quorvy::terminal;
using namespace std::chrono_literals;
using quorvy::testing::EnvGuard;
using quorvy::testing::Json;
using quorvy::testing::TerminalsApp;

namespace {

// zsh asks a new user to set it up when no start-up file exists.
void quiet_shell_start(const TerminalsApp&) {
    // HOME is read when the function is called, after the fixture's app member has been
    // constructed. It must be set, because a null pointer cannot become a path.
    const fs::path home = std::getenv("HOME");
    // Opening the stream creates the file or empties an old one. The temporary closes at the end
    // of the statement, so the file is in place before any shell starts.
    std::ofstream(home / ".zshrc") << "";
}

// GoogleTest builds a new fixture object for each test, so each test here starts with its own app.
// That is why a test can expect its first session to be term-1.
class Sessions : public ::testing::Test {
protected:
    void SetUp() override { quiet_shell_start(app); }
    TerminalsApp app;
};

TEST_F(Sessions, EveryShellGivesOneExitWithItsCodeAfterItsLastOutput) {
    // Four shells are given by bare name and one by path, so both ways of naming a shell are
    // covered. A shell that is not installed fails the test rather than being passed over.
    for (const char* shell : {"bash", "sh", "zsh", "fish", "/bin/dash"}) {
        const std::string id = app.create(Json{{"shell", shell}});
        app.write(id, "echo marker-out; exit 3\n");
        ASSERT_TRUE(app.wait_exit(id)) << shell << " output: " << app.output(id);
        // wait_exit returns at the first exit event. The pause gives a wrongly repeated event time
        // to arrive, so that the count of one below means something.
        std::this_thread::sleep_for(400ms);
        auto exits = app.exits(id);
        ASSERT_EQ(exits.size(), 1u) << shell;
        // Comparing the serialized text fixes the key order and rules out extra keys, for example
        // {"id":"term-1","code":3}.
        EXPECT_EQ(exits[0].dump(), R"({"id":")" + id + R"(","code":3})") << shell;
        EXPECT_NE(app.output(id).find("marker-out"), std::string::npos) << shell;
        EXPECT_TRUE(app.exit_after_output(id)) << shell;
    }
}

TEST_F(Sessions, IdsCountUpAndAFailedStartLeavesAGap) {
    const std::string first = app.create(Json::object());
    EXPECT_EQ(first, "term-1");
    // The refused start still uses up a number: term-1 is open, this attempt takes term-2, and the
    // next create therefore gets term-3.
    auto failed = app.invoke("terminal_create", Json{{"shell", "/no/such/shell"}});
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "Failed to spawn shell: No such file or directory");
    EXPECT_EQ(app.create(Json{{"killTree", false}}), "term-3");
    for (const char* id : {"term-1", "term-3"}) app.write(id, "exit\n");
    EXPECT_TRUE(app.wait_exit("term-1"));
    EXPECT_TRUE(app.wait_exit("term-3"));
}

TEST_F(Sessions, ASplitCharacterArrivesWhole) {
    const std::string id = app.create(Json{{"shell", "bash"}});
    // The shell's printf receives octal escapes for the bytes E2 82, then AC after 0.3 s, which
    // together are the euro sign. The terminal's echo of the typed line holds only the escapes as
    // text, so the finished character can come from printf alone.
    app.write(id, "printf '\\342\\202'; sleep 0.3; printf '\\254\\n'; exit 0\n");
    ASSERT_TRUE(app.wait_exit(id));
    const std::string out = app.output(id);
    EXPECT_NE(out.find("\xE2\x82\xAC"), std::string::npos) << out;
    // EF BF BD is U+FFFD, the replacement character. It would show up if the first two bytes had
    // been decoded on their own instead of being kept until the third came.
    EXPECT_EQ(out.find("\xEF\xBF\xBD"), std::string::npos) << out;
    for (const auto& [name, payload] : app.events()) {
        if (name != "terminal-output") continue;
        // A read that brings only the start of a character has nothing complete to send, and must
        // not give an event with empty text.
        EXPECT_FALSE(payload["data"].get<std::string>().empty());
    }
}

// Output of many reads, with characters split across them, arrives once and
// in order, each event with its own id and text, and in few events: far fewer
// than the reads of the terminal's 4 KiB at a time it took.
TEST_F(Sessions, ALongOutputArrivesWholeAndInOrder) {
    // text is what the file holds and shown is what the terminal should deliver: its output
    // processing turns each LF into CR LF.
    std::string text, shown;
    for (int i = 0; text.size() < 300'000; ++i) {
        // Each line has characters of two, three and four bytes, and the changing run of x shifts
        // the line length, so read boundaries fall at varying places inside characters. The
        // leading number makes a lost or swapped line visible.
        const std::string line = std::to_string(i) + " caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 " + std::string(i % 97, 'x');
        text += line + "\n";
        shown += line + "\r\n";
    }
    const fs::path file = fs::path(std::getenv("HOME")) / "long.txt";
    std::ofstream(file, std::ios::binary) << text;
    // Launching cat directly means that no typed command is echoed into the output.
    const std::string id =
        app.create(Json{{"launch", Json{{"program", "cat"}, {"args", Json::array({file.string()})}}}});
    ASSERT_TRUE(app.wait_exit(id, 30s));
    const std::string out = app.output(id);
    // Only the end is compared, so text ahead of the file's content is allowed, but nothing may be
    // missing, doubled or out of order within it.
    EXPECT_TRUE(out.ends_with(shown)) << out.size() << " bytes, expected " << shown.size();
    std::size_t outputs = 0;
    for (const auto& [name, payload] : app.events()) {
        if (name != "terminal-output" || payload["id"] != id) continue;
        ++outputs;
        EXPECT_TRUE(payload.dump().starts_with(R"({"id":")" + id + R"(","data":")"));
    }
    EXPECT_GT(outputs, 1u);
    // The shown text is about 304,000 bytes, which is 74 whole pieces of 4096, halved to 37. The
    // output must therefore come in at least 2 and at most 36 events.
    EXPECT_LT(outputs, shown.size() / 4096 / 2) << "a flood came in short pieces";
    EXPECT_TRUE(app.exit_after_output(id));
}

TEST_F(Sessions, SizesHaveFloorsAndDefaults) {
    const std::string plain = app.create(Json{{"shell", "bash"}});
    app.write(plain, "stty size; exit\n");
    // stty prints rows before columns, so this is the default of 24 rows by 80 columns.
    EXPECT_TRUE(app.wait_output(plain, "24 80")) << app.output(plain);

    const std::string small = app.create(Json{{"shell", "bash"}, {"rows", 0}, {"cols", 3}});
    app.write(small, "stty size\n");
    // Zero rows are raised to 5 and 3 columns to 20. Waiting for the text also makes sure that
    // stty has run before the size changes again.
    EXPECT_TRUE(app.wait_output(small, "5 20")) << app.output(small);
    ASSERT_TRUE(app.invoke("terminal_resize", Json{{"id", small}, {"cols", 132}, {"rows", 50}}).ok);
    app.write(small, "stty size\n");
    EXPECT_TRUE(app.wait_output(small, "50 132")) << app.output(small);
    ASSERT_TRUE(app.invoke("terminal_resize", Json{{"id", small}, {"cols", 3}, {"rows", 0}}).ok);
    app.write(small, "stty size; exit\n");
    // "5 20" is already in the output from the first stty, so finding it is not enough: its last
    // occurrence must lie after "50 132". Until that text exists, find returns npos and the
    // comparison stays false.
    EXPECT_TRUE(app.wait_until([&] { return app.output(small).rfind("5 20") > app.output(small).find("50 132"); }, 10s));
    EXPECT_TRUE(app.wait_exit(small));
}

TEST_F(Sessions, UnknownSessionsAndBadArguments) {
    auto w = app.invoke("terminal_write", Json{{"id", "term-99"}, {"data", "x"}});
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.value, "Terminal session not found: term-99");
    auto r = app.invoke("terminal_resize", Json{{"id", "term-99"}, {"cols", 80}, {"rows", 24}});
    EXPECT_EQ(r.value, "Terminal session not found: term-99");
    // Killing an unknown session succeeds with null, unlike write and resize, so a caller may kill
    // a session that has already ended.
    auto k = app.invoke("terminal_kill", Json{{"id", "term-99"}});
    EXPECT_TRUE(k.ok);
    EXPECT_TRUE(k.value.is_null());
    // 70000 is above 65535, the most that a terminal's 16-bit size fields can hold. It is refused,
    // whereas sizes that are too small are raised to the floor.
    EXPECT_FALSE(app.invoke("terminal_create", Json{{"cols", 70000}}).ok);
    EXPECT_FALSE(app.invoke("terminal_resize", Json{{"id", "term-1"}, {"cols", 80}}).ok);

    const std::string id = app.create(Json{{"shell", "bash"}});
    auto empty = app.invoke("terminal_write", Json{{"id", id}, {"data", ""}});
    EXPECT_TRUE(empty.ok);
    EXPECT_TRUE(empty.value.is_null());
    app.write(id, "exit 0\n");
    EXPECT_TRUE(app.wait_exit(id));
}

TEST_F(Sessions, KillEndsATermIgnoringGroupAtTheGracePeriod) {
    const std::string id = app.create(Json{{"shell", "bash"}, {"killTree", true}});
    // The empty traps make the shell ignore TERM and HUP, and the sleeps it starts inherit that.
    // The echoed command shows $((6*7)) unevaluated, so "ready-42" appears only once the shell has
    // run the line and the traps are set.
    app.write(id, "trap '' TERM HUP; echo ready-$((6*7)); while :; do sleep 0.05; done\n");
    ASSERT_TRUE(app.wait_output(id, "ready-42"));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.invoke("terminal_kill", Json{{"id", id}}).ok);
    ASSERT_TRUE(app.wait_exit(id, 10s));
    const auto took = std::chrono::steady_clock::now() - start;
    // The bounds bracket a grace period of about five seconds: an earlier exit would mean the
    // group was cut short, a later one that the forced end was delayed.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 7000ms);
    EXPECT_EQ(app.exits(id)[0]["code"], 1);
    // The session is gone: a second kill and a write find nothing.
    EXPECT_TRUE(app.invoke("terminal_kill", Json{{"id", id}}).ok);
    EXPECT_EQ(app.invoke("terminal_write", Json{{"id", id}, {"data", "x"}}).value,
              "Terminal session not found: " + id);
}

TEST_F(Sessions, KillOfAGroupThatEndsOnTermDoesNotWait) {
    const std::string id = app.create(Json{{"shell", "bash"}, {"killTree", true}});
    app.write(id, "echo go-$((2+2)); sleep 30\n");
    ASSERT_TRUE(app.wait_output(id, "go-4"));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.invoke("terminal_kill", Json{{"id", id}}).ok);
    ASSERT_TRUE(app.wait_exit(id, 10s));
    // Two seconds is well under the grace period measured in the test above, so the kill must
    // return to the group's end and not sit out a fixed wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(app.exits(id).size(), 1u);
}

TEST_F(Sessions, StopAllTreesTakesEverySessionOut) {
    EXPECT_EQ(term::stop_all_trees(app.app()), 0u);
    // A program that ends on SIGTERM (an interactive shell would ignore it and
    // hold the stop up for the grace period), and a shell without a tree.
    const std::string a = app.create(Json{
        {"killTree", true},
        {"launch", Json{{"program", "sh"}, {"args", Json::array({"-c", "echo a-$((1+1)); exec sleep 30"})}}}});
    const std::string b = app.create(Json{{"shell", "bash"}});
    ASSERT_TRUE(app.wait_output(a, "a-2"));
    const auto start = std::chrono::steady_clock::now();
    // The result counts sessions, including the one opened without killTree. The program of the
    // first used exec, so sleep replaced sh and takes the signal itself.
    EXPECT_EQ(term::stop_all_trees(app.app()), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(app.wait_exit(a));
    EXPECT_TRUE(app.wait_exit(b));
    // Sessions that were stopped are no longer counted, so a second call finds none.
    EXPECT_EQ(term::stop_all_trees(app.app()), 0u);
}

TEST_F(Sessions, AChildThatClosesItsTerminalIsReportedByTheReader) {
    // The program closes every handle of the terminal and lives on.
    const std::string id = app.create(
        Json{{"launch", Json{{"program", "/bin/sh"}, {"args", Json::array({"-c", "exec </dev/null >/dev/null 2>&1; sleep 2.6"})}}}});
    ASSERT_TRUE(app.wait_exit(id, 10s));
    // With its three standard handles moved to /dev/null, the program leaves the terminal without
    // a user while it still sleeps. The exit is then reported before any exit status exists, hence
    // a null code.
    EXPECT_TRUE(app.exits(id)[0]["code"].is_null());
    // The watcher's report when the child ends is not sent a second time.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(app.exits(id).size(), 1u);
}

// ---- launch plans ------------------------------------------------------------------

TEST_F(Sessions, ALaunchThroughAFishLoginShellStarts) {
    EnvGuard env;
    env.set("SHELL", "/usr/bin/fish");
    auto answer = app.invoke(
        "terminal_create",
        Json{{"shell", "zsh"},
             {"launch", Json{{"program", "bash"},
                             {"args", Json::array({"-c", "echo \"launched-$((1+2)) $0 [$1]\"; exit 4", "zero", "a b"})},
                             {"env", Json::array({Json::array({"MY_VAR", "v1"})})}}}});
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_FALSE(answer.value.contains("mcp"));
    const std::string id = answer.value["id"];
    ASSERT_TRUE(app.wait_exit(id)) << app.output(id);
    // With bash -c, the argument after the script becomes $0 and the next one $1. The brackets
    // show that "a b" arrived as a single argument, with its space intact.
    EXPECT_NE(app.output(id).find("launched-3 zero [a b]"), std::string::npos) << app.output(id);
    EXPECT_EQ(app.exits(id)[0]["code"], 4);
}

TEST_F(Sessions, LaunchRefusalsAreAnsweredUnchanged) {
    auto missing = app.invoke("terminal_create", Json{{"launch", Json{{"program", "no-such-program-zz "}}}});
    // The trailing space in the program name comes back in the refusal, so the name is neither
    // trimmed nor rewritten.
    EXPECT_EQ(missing.value, "not_found:no-such-program-zz ");
    auto bad = app.invoke("terminal_create",
                          Json{{"launch", Json{{"program", "/bin/sh"}, {"env", Json::array({Json::array({"9x", "v"})})}}}});
    EXPECT_EQ(bad.value, "bad_env_name:9x");
    auto shape = app.invoke("terminal_create", Json{{"launch", Json{{"args", Json::array()}}}});
    EXPECT_FALSE(shape.ok);
    auto off = app.invoke("terminal_create",
                          Json{{"launch", Json{{"program", "/bin/sh"}, {"args", Json::array({"-c", "exit 0"})},
                                               {"mcpAttach", "codex"}}}});
    ASSERT_TRUE(off.ok) << off.value.dump();
    // An attach that cannot be made does not stop the launch: the program starts and the answer
    // says why it is not attached.
    EXPECT_EQ(off.value["mcp"], "server_off");
    auto capital = app.invoke("terminal_create",
                              Json{{"launch", Json{{"program", "/bin/sh"}, {"args", Json::array({"-c", "exit 0"})},
                                                   {"mcpAttach", "Claude"}}}});
    ASSERT_TRUE(capital.ok);
    // The attach name is case-sensitive. "Claude" is not matched, so the launch goes ahead as if
    // no attach had been asked for.
    EXPECT_FALSE(capital.value.contains("mcp"));
}

// A stand-in for the MCP server's launch-token table.
struct TokenTable {
    std::mutex mutex;
    std::multiset<std::string> live;
    // Grows with each mint and is not lowered by a revoke, so it also shows tokens that were made
    // and then withdrawn.
    int minted = 0;
};
// The mint and revoke lambdas capture nothing and reach the table through this global, which
// outlives the app that calls them.
TokenTable g_tokens;

quorvy::framework::Builder builder_with_tokens(const std::vector<std::string>& args) {
    auto b = quorvy::lib::make_builder(args);
    term::mcp_endpoint::McpLaunchTokens tokens;
    tokens.mint = [](std::string_view session) -> std::optional<term::mcp_endpoint::LaunchToken> {
        std::lock_guard lock(g_tokens.mutex);
        g_tokens.live.emplace(session);
        ++g_tokens.minted;
        // The fixed port and the 64 letters are what the launch test below looks for in the
        // program's arguments and environment.
        return term::mcp_endpoint::LaunchToken{8762, quorvy::common::SecretBytes(std::string(64, 'a'))};
    };
    tokens.revoke = [](std::string_view session) {
        std::lock_guard lock(g_tokens.mutex);
        g_tokens.live.erase(std::string(session));
    };
    b.manage(std::move(tokens));
    return b;
}

bool token_live(const std::string& id) {
    // Revokes can come from the app's exit watcher while the test polls, so reading the set needs
    // the lock too.
    std::lock_guard lock(g_tokens.mutex);
    return g_tokens.live.contains(id);
}

TEST(LaunchAttach, AttachedProgramsGetArgumentsAndTheTokenOnlyInTheirEnvironment) {
    TerminalsApp app({}, builder_with_tokens);
    // printf repeats its format for each argument, which puts every one in its own brackets. The
    // "x" after the script is taken as $0, so the list begins with the arguments added by the
    // attach.
    const std::string script = "printf '[%s]' \"$@\"; echo; echo \"tok=$QUORVY_MCP_TOKEN\"; sleep 0.2";
    auto codex = app.invoke("terminal_create",
                            Json{{"launch", Json{{"program", "bash"}, {"args", Json::array({"-c", script, "x"})},
                                                 {"mcpAttach", "codex"}}}});
    ASSERT_TRUE(codex.ok) << codex.value.dump();
    EXPECT_EQ(codex.value["mcp"], "attached");
    const std::string id = codex.value["id"];
    EXPECT_TRUE(quorvy::browser::owner::is_terminal_pane(id));
    ASSERT_TRUE(app.wait_exit(id));
    const std::string out = app.output(id);
    // The arguments carry the address and the name of the environment variable, not the token
    // itself, which the next check finds in the environment.
    EXPECT_NE(out.find("[-c][mcp_servers.quorvy_app.url=http://127.0.0.1:8762/mcp][-c]"
                       "[mcp_servers.quorvy_app.bearer_token_env_var=QUORVY_MCP_TOKEN]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("tok=" + std::string(64, 'a')), std::string::npos);
    // The exit watcher withdraws the token and forgets the pane.
    EXPECT_TRUE(app.wait_until([&] { return !token_live(id); }, 2s));
    EXPECT_FALSE(quorvy::browser::owner::is_terminal_pane(id));

    auto claude = app.invoke("terminal_create",
                             Json{{"launch", Json{{"program", "bash"}, {"args", Json::array({"-c", script, "x"})},
                                                  {"mcpAttach", "claude"}}}});
    ASSERT_TRUE(claude.ok) << claude.value.dump();
    EXPECT_EQ(claude.value["mcp"], "attached");
    const std::string cid = claude.value["id"];
    ASSERT_TRUE(app.wait_exit(cid));
    const fs::path file =
        fs::path(std::getenv("HOME")) / ".local/share/com.quorvy.app/users/_local/terminal/mcp/claude-8762.json";
    EXPECT_TRUE(fs::exists(file));
    EXPECT_NE(app.output(cid).find("[--mcp-config][" + file.string() + "]"), std::string::npos) << app.output(cid);

    // 64 arguments and the four of codex are too many: refused, token withdrawn.
    Json args = Json::array();
    for (int i = 0; i < 64; ++i) args.push_back("a");
    const int before = g_tokens.minted;
    auto many = app.invoke("terminal_create",
                           Json{{"launch", Json{{"program", "bash"}, {"args", args}, {"mcpAttach", "codex"}}}});
    EXPECT_EQ(many.value, "too_many");
    // The token is minted before the argument limit is checked, so the count goes up even for a
    // refused launch. The empty set below then proves that the refusal withdrew it.
    EXPECT_EQ(g_tokens.minted, before + 1);
    // Declared after app, the lock is released before app is destroyed, so a revoke during
    // shutdown would not block on it.
    std::lock_guard lock(g_tokens.mutex);
    EXPECT_TRUE(g_tokens.live.empty());
}

}  // namespace
