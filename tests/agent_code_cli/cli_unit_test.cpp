// The agent program pieces that start nothing: kind words, id rules, the
// program search, the attachment's words and texts, the one-shot summary and
// the quick answer's reading.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "agent_code/cli/app_mcp.hpp"
#include "agent_code/cli/chat_cli.hpp"
#include "agent_code/cli/delegate.hpp"
#include "agent_code/cli/quick_answer.hpp"
#include "agent_code/cli/spawn.hpp"
#include "terminal/env_guard.hpp"

namespace fs = std::filesystem;
namespace cc = quorvy::agent_code::chat_cli;
namespace dg = quorvy::agent_code::delegate;
namespace mcp = quorvy::agent_code::app_mcp;
namespace qa = quorvy::agent_code::quick_answer;
using cc::ChatCli;
using quorvy::common::json::Json;
using quorvy::testing::EnvGuard;

namespace {

// Matching is by exact bytes: a capital, a leading space or an added hyphen is refused, not
// repaired. Short words such as "claude", "grok" and "agy" share a kind with the longer ones. A
// program name is not automatically a kind word: "cursor-agent" is refused although it is what
// Cursor runs as.
TEST(Kinds, WordsParseByExactBytes) {
    const std::pair<std::string, std::optional<ChatCli>> cases[] = {
        {"claudecode", ChatCli::ClaudeCode}, {"claude", ChatCli::ClaudeCode}, {"codex", ChatCli::Codex},
        {"cursor", ChatCli::Cursor},         {"grokcli", ChatCli::GrokCli},   {"grok", ChatCli::GrokCli},
        {"copilot", ChatCli::Copilot},       {"antigravity", ChatCli::Antigravity}, {"agy", ChatCli::Antigravity},
        {"Codex", std::nullopt},             {" codex", std::nullopt},        {"claude-code", std::nullopt},
        {"", std::nullopt},                  {"cursor-agent", std::nullopt},
    };
    // A row without a kind must be refused, and with one fixed sentence that names the six main
    // words but not the aliases.
    for (const auto& [text, kind] : cases) {
        auto parsed = cc::parse(text);
        if (kind)
            EXPECT_EQ(parsed.value(), *kind) << text;
        else
            EXPECT_EQ(parsed.error(), "cli is claudecode, codex, cursor, grokcli, copilot or antigravity") << text;
    }
    // Joining over kAll pins the order of the kinds as well as their texts, so adding or moving a
    // kind changes all three strings.
    std::string words, names, programs;
    for (ChatCli k : cc::kAll) {
        words += std::string(cc::word(k)) + ",";
        names += std::string(cc::display_name(k)) + ",";
        programs += std::string(cc::program_name(k)) + ",";
    }
    EXPECT_EQ(words, "claudecode,codex,cursor,grokcli,copilot,antigravity,");
    EXPECT_EQ(names, "Claude Code,Codex,Cursor,Grok Build,GitHub Copilot,Gemini (Antigravity),");
    EXPECT_EQ(programs, "claude,codex,cursor-agent,grok,copilot,agy,");
}

// The length limit for both ids is 80 bytes: 80 times "m" passes and 81 is refused. An empty model
// is accepted, while an empty session is an error; a run without a session passes nullopt. Claude
// Code sessions also need the 36-byte form, and 36 dashes have the length but still fail.
TEST(Args, BadIdsAreRefusedBeforeAnyWord) {
    const std::string uuid = "0b7e7a36-3f7b-4c1e-9d2a-5a6b7c8d9e0f";
    // An empty error marks a row that must be accepted.
    struct Case {
        ChatCli kind;
        std::string model;
        std::optional<std::string> session;
        std::string error;
    } cases[] = {
        {ChatCli::Codex, std::string(81, 'm'), std::nullopt, "bad model id"},
        {ChatCli::Cursor, "a/b", std::nullopt, "bad model id"},
        {ChatCli::Copilot, "gpt 5", std::nullopt, "bad model id"},
        {ChatCli::ClaudeCode, "opus", std::nullopt, ""},
        // An option can never pass for an id.
        {ChatCli::Codex, "--full-auto", std::nullopt, "bad model id"},
        {ChatCli::Antigravity, "", std::string("-c"), "bad session id"},
        {ChatCli::Codex, "", std::string(""), "bad session id"},
        {ChatCli::Codex, "", std::string(81, 's'), "bad session id"},
        {ChatCli::Codex, "bad model", std::string("bad id"), "bad session id"},  // the session id first
        {ChatCli::ClaudeCode, "", std::string("abc"), "bad session id"},         // not the 36-byte form
        {ChatCli::ClaudeCode, "", uuid, ""},
        {ChatCli::ClaudeCode, "default", std::string(36, '-'), "bad session id"},
        {ChatCli::Codex, "", std::string("abc"), ""},
        {ChatCli::Codex, std::string(80, 'm') , std::string("a.b:c_d-e"), ""},
        {ChatCli::GrokCli, "", std::nullopt, "Grok needs its prompt file"},
    };
    // Each row gets the same mode and the same last two arguments, so only the kind and the two
    // ids decide the result. The Grok row has nothing wrong with its ids and fails because the
    // last argument is absent.
    for (const auto& c : cases) {
        auto words = cc::args(c.kind, "manual", c.model, c.session, {}, std::nullopt);
        if (c.error.empty())
            EXPECT_TRUE(words) << cc::word(c.kind) << " " << c.model << ": " << words.error();
        else
            EXPECT_EQ(words.error(), c.error) << cc::word(c.kind) << " " << c.model;
    }
    // Claude Code passes only its three aliases on.
    auto custom = cc::args(ChatCli::ClaudeCode, "auto", "custom-model-1", std::nullopt, {}, std::nullopt);
    // An id that is well formed but not an alias is no error: the call succeeds and the model
    // option is left out.
    EXPECT_EQ(std::find(custom->begin(), custom->end(), "--model"), custom->end());
    auto codex_default = cc::args(ChatCli::Codex, "auto", "default", std::nullopt, {}, std::nullopt);
    // The word "default" passes the id check but is never handed to Codex as a model; the option
    // is dropped instead.
    EXPECT_EQ(std::find(codex_default->begin(), codex_default->end(), "-m"), codex_default->end());
}

// A newline ends the record, so the only raw one may be the last byte. A newline inside the prompt
// has to become backslash and n, or the reader would see two broken records.
TEST(Args, StreamJsonPromptIsOneEscapedLine) {
    EXPECT_EQ(cc::stream_json_prompt("abc"), "{\"event\":\"user\",\"message\":{\"content\":\"abc\"}}\n");
    EXPECT_EQ(cc::stream_json_prompt("say \"hi\"\nthen go"),
              "{\"event\":\"user\",\"message\":{\"content\":\"say \\\"hi\\\"\\nthen go\"}}\n");
}

// Gives each test its own empty folder tree, so the search results depend on files the test made
// and variables it set.
class Find : public ::testing::Test {
protected:
    // Declared before root, so it is destroyed after it. The destructor body removes the folder
    // while both members still exist.
    EnvGuard env;
    // mkdtemp writes the final name into its argument, so the template must be a writable array
    // and not a string literal. The path copies the name before the array goes out of scope.
    fs::path root = [] {
        char tmpl[] = "/tmp/quorvy-find-XXXXXX";
        return fs::path(::mkdtemp(tmpl));
    }();
    // The error_code form is used because the throwing one would end the whole test program if
    // removal failed inside a destructor.
    ~Find() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path file(const fs::path& p) {
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its mode is changed.
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), 0644);  // not executable: still found
        return p;
    }
};

// One test changes the variables and files several times and expects a new answer each time. A
// search that remembered an earlier hit or miss would fail here.
TEST_F(Find, FoldersInOrderWithoutCaching) {
    // Both are cleared first so that values from the machine running the test cannot add folders
    // to the search.
    env.set("APPDATA", std::nullopt);
    env.set("LOCALAPPDATA", std::nullopt);
    fs::create_directories(root / "a/codex");  // a folder named like the program is skipped
    file(root / "b/codex");
    file(root / "home/.local/bin/codex");
    // PATH offers only the folder named codex, so the search goes on to the home folders.
    env.set("PATH", (root / "a").string());
    env.set("HOME", (root / "home").string());
    EXPECT_EQ(cc::find(ChatCli::Codex), root / "home/.local/bin/codex");
    // With a real file on PATH the same program in the home folder loses: PATH comes first.
    env.set("PATH", (root / "a").string() + ":" + (root / "b").string());
    EXPECT_EQ(cc::find(ChatCli::Codex), root / "b/codex");
    // The delegate's search agrees with the chat's for the same program.
    EXPECT_EQ(dg::find(dg::Agent::Codex), root / "b/codex");
    EXPECT_FALSE(cc::find(ChatCli::ClaudeCode));

    // An unset PATH is not a failure; the home folders are still searched.
    env.set("PATH", std::nullopt);
    EXPECT_EQ(cc::find(ChatCli::Codex), root / "home/.local/bin/codex");
    file(root / "home/.grok/bin/grok");
    EXPECT_EQ(cc::find(ChatCli::GrokCli), root / "home/.grok/bin/grok");
    // The miss comes before the file is made and the hit after it, so a failed search must not be
    // remembered either.
    EXPECT_FALSE(dg::find(dg::Agent::ClaudeCode));
    file(root / "home/.claude/local/claude");
    EXPECT_EQ(dg::find(dg::Agent::ClaudeCode), root / "home/.claude/local/claude");
    env.set("LOCALAPPDATA", (root / "local").string());
    file(root / "local/agy/bin/agy");
    EXPECT_EQ(cc::find(ChatCli::Antigravity), root / "local/agy/bin/agy");

    // The files are all still on disk. Without PATH, HOME and LOCALAPPDATA there is no folder left
    // that leads to them.
    env.set("HOME", std::nullopt);
    env.set("LOCALAPPDATA", std::nullopt);
    EXPECT_FALSE(cc::find(ChatCli::Codex));
    // The dump is compared as text, so the keys must also keep the order of kAll.
    EXPECT_EQ(cc::availability().dump(),
              R"({"claudecode":false,"codex":false,"cursor":false,"grokcli":false,"copilot":false,"antigravity":false})");
}

TEST(Delegate, WordsAndAgents) {
    EXPECT_EQ(dg::args(dg::Agent::Codex, true),
              (std::vector<std::string>{"exec", "-s", "workspace-write", "--skip-git-repo-check", "--json", "-"}));
    // The tool list is one comma-joined word, not one word per tool. That is why allowing commands
    // below extends the last word with ",Bash" and adds no new one.
    const std::string tools =
        "mcp__quorvy__boards_list,mcp__quorvy__board_read,mcp__quorvy__documents_tree,mcp__quorvy__document_read";
    EXPECT_EQ(dg::args(dg::Agent::ClaudeCode, false),
              (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose", "--permission-mode",
                                        "acceptEdits", "--allowedTools", tools}));
    EXPECT_EQ(dg::args(dg::Agent::ClaudeCode, true).back(), tools + ",Bash");
    EXPECT_EQ(dg::parse("claude_code").value(), dg::Agent::ClaudeCode);
    // The two parsers have different vocabularies: "claudecode" is a chat kind but is refused
    // here, where "claude_code" is accepted.
    for (const char* bad : {"Claude", "claudecode", " codex", ""}) EXPECT_EQ(dg::parse(bad).error(), "agent is claude or codex");
    const auto line = dg::command("/opt/x/codex", dg::Agent::Codex, false);
    EXPECT_EQ(line.program, "/opt/x/codex");
    EXPECT_TRUE(line.new_group);
    EXPECT_FALSE(line.env);
}

// The fixed part ends in a comma, so fields must hold at least one member, without braces. The
// closing newline makes it one full output line.
std::string result_line(const std::string& fields) { return R"({"type":"result",)" + fields + "}\n"; }

// The last result line wins whole: in the third row "first" is not carried over and the result is
// null. Values of the wrong kind are dropped or read as false, such as -1 or 2.5 turns and "yes"
// for is_error. Cost is rounded to cents, 0.0456 to 0.05 and 0.125 to 0.13. A non-zero exit or a
// true is_error each makes the run failed; a missing exit code does not.
TEST(Summary, ClaudeCodeResultLines) {
    struct Case {
        std::string output;
        std::optional<std::int32_t> exit;
        std::string want;
    } cases[] = {
        {"noise\n" + result_line(R"("result":"ok","is_error":false,"num_turns":3,"total_cost_usd":0.0456)"), 0,
         R"({"agent":"Claude Code","result":"ok","is_error":false,"turns":3,"cost_usd_equivalent":0.05,"status":"done"})"},
        {result_line(R"("result":"ok","total_cost_usd":0.125,"num_turns":-1)"), std::nullopt,
         R"({"agent":"Claude Code","result":"ok","is_error":false,"cost_usd_equivalent":0.13,"status":"done"})"},
        {result_line(R"("result":"first")") + "  " + result_line(R"("num_turns":2.5,"is_error":"yes")") + "\r\n", 0,
         R"({"agent":"Claude Code","result":null,"is_error":false,"status":"done"})"},
        {result_line(R"("result":"ok","is_error":false)"), 1,
         R"({"agent":"Claude Code","result":"ok","is_error":false,"status":"failed","error":"PLACEHOLDER"})"},
        {"Error: Not logged in · Please run /login\n", 1,
         R"({"agent":"Claude Code","status":"failed","error":"Claude Code is not signed in on this computer. Ask the user to run `claude` once in a terminal and sign in."})"},
        // A task about authentication does not read as a sign-in failure.
        {"fixing the authentication module\n" + result_line(R"("result":"done","is_error":true)"), 0,
         R"({"agent":"Claude Code","result":"done","is_error":true,"status":"failed","error":"PLACEHOLDER"})"},
    };
    for (auto& c : cases) {
        Json want = Json::parse(c.want);
        // These failed rows expect the whole output back as the error. Assigning to the key that
        // is already there keeps its place, which the text comparison needs.
        if (want.contains("error") && want["error"] == "PLACEHOLDER") want["error"] = c.output;
        EXPECT_EQ(dg::summarize(dg::Agent::ClaudeCode, c.output, c.exit, false).dump(), want.dump()) << c.output;
    }
    // While the run goes on, the status stays still_running even though a result line has already
    // arrived.
    EXPECT_EQ(dg::summarize(dg::Agent::ClaudeCode, result_line(R"("result":"x")"), std::nullopt, true).dump(),
              R"({"agent":"Claude Code","result":"x","is_error":false,"status":"still_running","note":"It is still working; read it later with process_output, stop it with process_stop."})");
}

TEST(Summary, CodexLinesAndTheOutputTail) {
    // Only agent_message items supply the result. The reasoning item comes later in the first row
    // and must not replace "T".
    const std::string msg = R"({"type":"item.completed","item":{"type":"agent_message","text":"T"}})";
    const std::string other = R"({"type":"item.completed","item":{"type":"reasoning","text":"R"}})";
    const std::string failed = R"({"type":"turn.failed","error":{"message":"boom"}})";
    struct Case {
        std::string output;
        std::optional<std::int32_t> exit;
        std::string want;
    } cases[] = {
        {msg + "\n" + other + "\n", 0, R"({"agent":"Codex","result":"T","status":"done"})"},
        {R"({"type":"item.completed","item":{"type":"agent_message","text":"old"}})" "\n" + msg + "\n", std::nullopt,
         R"({"agent":"Codex","result":"T","status":"done"})"},
        {failed + "\n", 1, R"({"agent":"Codex","is_error":true,"error":"boom","status":"failed"})"},
        {R"({"type":"turn.failed","error":{"message":"401 Unauthorized: Invalid API key"}})" "\n", 1,
         R"({"agent":"Codex","is_error":true,"error":"Codex is not signed in on this computer. Ask the user to run `codex login` in a terminal.","status":"failed"})"},
        {R"({"type":"turn.failed"})" "\n", 1, R"({"agent":"Codex","is_error":true,"error":null,"status":"failed"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dg::summarize(dg::Agent::Codex, c.output, c.exit, false).dump(), c.want) << c.output;

    // No JSON at all: the tail of the output, with the count of what it leaves out.
    const std::string plain = std::string(2000, 'a') + "\nend";
    // Exit code 0 is not enough for success: output without a single JSON event is reported as
    // failed.
    const Json s = dg::summarize(dg::Agent::Codex, plain, 0, false);
    EXPECT_EQ(s["status"], "failed");
    EXPECT_EQ(s["error"], quorvy::agent_code::exec::tail(plain, 1500));
    // The text is 2000 + 1 + 3 = 2004 bytes and the tail keeps 1500, which leaves 504 to report.
    EXPECT_TRUE(s["error"].get<std::string>().starts_with("[… 504 earlier characters not shown]\n"));
}

// Lines that are not JSON objects, such as "[1]" or plain text, are passed over. The last line
// that opens an object decides, even when it is blank or cut short: an earlier good answer is
// never used instead.
TEST(QuickAnswer, ReadingTheLastJsonLine) {
    const std::string long_error(1000, 'e');
    // A leading "=" marks an expected answer; other rows name the expected error. The zero byte is
    // added as its own string because a literal would end there. An error text is cut to 300
    // bytes, and one that is blank or not a string gives the general sentence.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"result\":\"  hello\\nworld \"}\n", "=hello\nworld"},
        {"{\"result\":\"json\"}\r\nplain text after\n", "=json"},
        {"{\"result\":\"first\"}\n{\"result\":\"  \"}\n", "empty answer"},
        {"{\"result\":\"first\"}\n   {\"result\": \"cut", "unreadable answer: "},
        {"{\"is_error\":true,\"result\":\"" + long_error + "\"}", std::string(300, 'e')},
        {"{\"is_error\":true,\"result\":7}", "Claude Code answered with an error"},
        {"{\"is_error\":true,\"result\":\"\"}\nomob\x8c" + std::string(1, '\0') + "\x92Mxt\n", "Claude Code answered with an error"},
        {"{\"is_error\":true,\"result\":\" \\n \"}", "Claude Code answered with an error"},
        {"{\"is_error\":false}", "empty answer"},
        {"[1]\nno json here\n", "no answer"},
        {"", "no answer"},
    };
    for (const auto& [output, want] : cases) {
        auto read = qa::read_answer(output);
        // For unreadable output only the start of the message is compared, and success is ruled
        // out before error() is read.
        if (want.starts_with("="))
            EXPECT_EQ(read.value(), want.substr(1)) << output;
        else if (want == "unreadable answer: ")
            EXPECT_TRUE(!read && read.error().starts_with(want)) << output;
        else
            EXPECT_EQ(read.error(), want) << output;
    }
}

// Unlike the chat arguments, a bad model id here is no error: it falls back to "haiku". Time-outs
// are held between 5 and 120, so 4 becomes 5, 1000 becomes 120 and 60 stays; without a value it is
// 30.
TEST(QuickAnswer, ModelAndTimeOut) {
    EXPECT_EQ(qa::model_of(std::string("claude-sonnet-4.5:v1_x")), "claude-sonnet-4.5:v1_x");
    EXPECT_EQ(qa::model_of(std::string(80, 'm')), std::string(80, 'm'));
    for (const std::string& bad : {std::string(81, 'm'), std::string("a b"), std::string("a/b"), std::string(""),
                                  std::string("caf\xc3\xa9"), std::string("--tools")})
        EXPECT_EQ(qa::model_of(bad), "haiku") << bad;
    EXPECT_EQ(qa::model_of(std::nullopt), "haiku");
    EXPECT_EQ(qa::timeout_of(std::nullopt).count(), 30);
    EXPECT_EQ(qa::timeout_of(0).count(), 5);
    EXPECT_EQ(qa::timeout_of(4).count(), 5);
    EXPECT_EQ(qa::timeout_of(60).count(), 60);
    EXPECT_EQ(qa::timeout_of(1000).count(), 120);
}

// Entries keep the order of the names, which the preamble's text depends on.
std::vector<mcp::Passthrough> servers(std::initializer_list<const char*> names) {
    std::vector<mcp::Passthrough> out;
    for (const char* n : names)
        out.push_back({n, std::string("https://") + n + ".example/mcp", quorvy::common::SecretBytes(std::string_view("tok"))});
    return out;
}

TEST(Attachment, PreambleAndRefusedTools) {
    const std::string base = mcp::preamble({});
    // The exact length guards the whole text, so any edit to the preamble needs a new number here.
    EXPECT_EQ(base.size(), 1579u);
    EXPECT_TRUE(base.starts_with("[Quorvy note: you run inside Quorvy, the user's workspace. "));
    EXPECT_TRUE(base.ends_with("unless the user names that.]\n\n"));
    // Underscores turn into spaces in the readable name but stay in the tool pattern. The second
    // note follows the unchanged base text.
    EXPECT_EQ(mcp::preamble(servers({"google_drive", "my_server"})),
              base + "[Quorvy note: the user connected these integrations: google drive (mcp__google_drive__*), my "
                     "server (mcp__my_server__*). For those services use these tools first; use Quorvy's Browser "
                     "only for what they cannot do or when they fail.]\n\n");
    EXPECT_EQ(mcp::disallowed_tools({}).size(), 9u);
    // Three servers add only two names: slack has no counterpart to refuse. Gmail comes before
    // Google Drive although it was given second, so the order is not the caller's.
    const auto more = mcp::disallowed_tools(servers({"google_drive", "gmail", "slack"}));
    // Stops the test on a wrong size, because the next two lines index up to 10.
    ASSERT_EQ(more.size(), 11u);
    EXPECT_EQ(more[9], "mcp__claude_ai_Gmail");
    EXPECT_EQ(more[10], "mcp__claude_ai_Google_Drive");

    // The server name is rewritten inside the joined tool list, while "mcp__quorvyx", which only
    // begins alike, stays as it is. The nine refused tools follow as one comma-joined word.
    const auto words = mcp::attached_words({"-p", std::string(cc::kPlanTools), "mcp__quorvyx"}, "/c/claude-9.json", {});
    EXPECT_EQ(words, (std::vector<std::string>{
                         "-p",
                         "mcp__quorvy_app__boards_list,mcp__quorvy_app__board_read,mcp__quorvy_app__documents_tree,"
                         "mcp__quorvy_app__document_read",
                         "mcp__quorvyx", "--mcp-config", "/c/claude-9.json", "--disallowedTools",
                         "mcp__claude_ai_Claude_Docs,mcp__quorvy,CronCreate,CronDelete,CronList,RemoteTrigger,"
                         "ScheduleWakeup,Skill(schedule),Skill(loop)"}));
}

TEST(Attachment, PlainPathsNoticesAndNotes) {
    const std::pair<std::string, bool> paths[] = {
        {"/home/u/.local/share/mcp/claude-1.json", true}, {"", false},      {"/a b/c", false},
        {"/a%b", false}, {"/a^b", false}, {"/a(b)", false}, {"/x&y", false}, {"/q\"", false},
        {"/h\xc3\xa9/x", true},  {"/a!b", false}, {"/a|b", false},
    };
    // Spaces, quotes and shell signs such as %, ^, & and | make a path unusable, and so does an
    // empty one. Letters outside ASCII are fine.
    for (const auto& [path, plain] : paths) EXPECT_EQ(mcp::plain_path(path).has_value(), plain) << path;
    // A byte that is not valid UTF-8 does not refuse the path; it comes back as the three-byte
    // replacement character U+FFFD.
    EXPECT_EQ(*mcp::plain_path("/bad\xff"), "/bad\xef\xbf\xbd");

    EXPECT_EQ(mcp::codex_notice("Sign in to Quorvy to use the MCP server."),
              "Quorvy's tools (boards, documents, the Browser) aren't connected to Codex. Sign in to Quorvy to use the "
              "MCP server.");
    // The reason is inserted as a complete sentence, so the caller supplies its full stop.
    EXPECT_EQ(quorvy::agent_code::turn_note("N."),
              "[Quorvy note for this turn: N. Your quorvy_app tools are not available. Another Quorvy connection you "
              "may have is a different Quorvy app. If the user asks for Quorvy's tools or its Browser, tell them this "
              "reason in one sentence; do not guess another cause.]\n\n");
    // The prefix is 11 bytes long, which leaves 36 of the 47 for the rest. Two calls with the same
    // prefix must still give different keys.
    const std::string a = quorvy::agent_code::run_key("claude-run:"), b = quorvy::agent_code::run_key("claude-run:");
    EXPECT_EQ(a.size(), 47u);
    EXPECT_NE(a, b);
}

}  // namespace
