// The pure parts of the local terminals: text decoding, launch plans, WSL
// paths, agent attachment, the settings file format and the shell choice.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "env_guard.hpp"
#include "support/headless_app.hpp"
#include "terminal/config.hpp"
#include "terminal/detect.hpp"
#include "terminal/mcp_attach.hpp"
#include "terminal/terminal.hpp"
#include "terminal/wsl_path.hpp"

namespace fs = std::filesystem;
namespace term = quorvy::terminal;
namespace launch = quorvy::terminal::launch;
namespace wsl = quorvy::terminal::wsl_path;
using quorvy::common::json::Json;
using quorvy::testing::EnvGuard;
using quorvy::testing::TempHome;

namespace {

// U+FFFD, the replacement character, encoded in UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

// One carry serves the whole test, so each expectation also depends on the bytes the earlier
// pushes left behind. The order of the lines matters.
TEST(Utf8Carry, HoldsBackOnlyAnIncompleteCharacter) {
    term::Utf8Carry carry;
    EXPECT_EQ(carry.push("abc"), "abc");
    // The euro sign E2 82 AC split after two bytes, then after one.
    EXPECT_EQ(carry.push("x\xE2\x82"), "x");
    // The late byte AC completes the held E2 82, and the whole character comes out ahead of the
    // "!" that arrived with it.
    EXPECT_EQ(carry.push("\xAC!"), "\xE2\x82\xAC!");
    // A four-byte character in three pieces: F0, then 9F 98, then 80. Nothing comes out until the
    // last byte is there.
    EXPECT_EQ(carry.push("\xF0"), "");
    EXPECT_EQ(carry.push("\x9F\x98"), "");
    EXPECT_EQ(carry.push("\x80"), "\xF0\x9F\x98\x80");
    // Invalid bytes are replaced at once, not held back.
    EXPECT_EQ(carry.push("\xFF"), kReplacement);
    // Continuation bytes without a lead byte can never become a character, so each of the three
    // gets its own replacement.
    EXPECT_EQ(carry.push("\x80\x80\x80"), kReplacement + kReplacement + kReplacement);
    // Output that ends inside a character ends with U+FFFD.
    EXPECT_EQ(carry.push("a\xE2\x82"), "a");
    // The two held bytes E2 82 count as one broken character and give one U+FFFD. Finishing also
    // empties the carry, so a second call answers nothing.
    EXPECT_EQ(carry.finish(), kReplacement);
    EXPECT_EQ(carry.finish(), "");
}

// Long ASCII runs are skipped a word at a time: a character or a bad byte at
// any offset of a word, and a character split across two words, still count.
TEST(Utf8Carry, FindsEveryNonAsciiByteInLongRuns) {
    // The offsets 0 to 19 reach every position in an eight-byte word more than once. Stopping
    // before 20 keeps `after` at one byte or longer, so the cut-off character below always has a
    // follower in the same push.
    for (std::size_t at = 0; at < 20; ++at) {
        const std::string before(at, 'a'), after(20 - at, 'b');
        term::Utf8Carry carry;
        EXPECT_EQ(carry.push(before + "\xE2\x82\xAC" + after), before + "\xE2\x82\xAC" + after) << at;
        EXPECT_EQ(carry.push(before + "\xFF" + after), before + kReplacement + after) << at;
        // The 'b' after E2 82 proves that the character will not be completed: both bytes become
        // one replacement at once, and the 'b' itself is kept.
        EXPECT_EQ(carry.push(before + "\xE2\x82" + after), before + kReplacement + after) << at;
        // A lead byte at the very end may still be completed, so it is held back; the A9 of the
        // next push turns it into C3 A9.
        EXPECT_EQ(carry.push(before + "\xC3"), before) << at;
        EXPECT_EQ(carry.push("\xA9" + after), "\xC3\xA9" + after) << at;
    }
}

// A reader that fills one kept buffer in place gets what push answers for
// every split of the stream, also when a read brings nothing.
TEST(Utf8Carry, InPlaceFillingAnswersWhatPushAnswers) {
    // The literal is cut into pieces because a hex escape takes in every hex digit that follows:
    // "\xAC" directly before "bc" would be read as one long escape. The stream ends in a lone C3,
    // so finish has something to report too.
    const std::string stream = "a\xE2\x82\xAC" "bc\xF0\x9F\x98\x80" "\xFF" "d\xC3\xA9\xE2\x82" "e\x80\xC3";
    // Size 1 cuts every multi-byte character at each of its bytes; the larger sizes move the cuts
    // around. All of them fit in the 8 bytes asked of prepare.
    for (std::size_t size = 1; size <= 6; ++size) {
        term::Utf8Carry by_push, in_place;
        // Starts longer than any chunk, so old text that survives a commit would show up in the
        // comparison.
        std::string buffer = "left over from an earlier, longer text";
        for (std::size_t at = 0; at < stream.size(); at += size) {
            const std::string_view chunk = std::string_view(stream).substr(at, size);
            const std::string expected = by_push.push(chunk);
            // prepare hands out the place to write to, and commit then says how many bytes really
            // arrived. Both take the same buffer, which holds the decoded text afterwards.
            std::memcpy(in_place.prepare(buffer, 8), chunk.data(), chunk.size());
            in_place.commit(buffer, chunk.size());
            EXPECT_EQ(buffer, expected) << size << " at " << at;
            // A read of zero bytes must clear the text but keep the held bytes. With size 2 the
            // first chunk is "a" and E2: "a" comes out, the empty read gives "", and E2 still
            // waits for 82 AC.
            in_place.prepare(buffer, 8);
            in_place.commit(buffer, 0);
            EXPECT_EQ(buffer, "") << size << " at " << at;
            EXPECT_EQ(in_place.pending(), by_push.pending()) << size << " at " << at;
        }
        EXPECT_EQ(in_place.finish(), by_push.finish()) << size;
    }
}

// The dumped text is compared, so the key order counts as well. An unknown exit code stays in the
// object as null instead of being left out.
TEST(ExitPayload, KeysInOrderAndNullWhenUnknown) {
    EXPECT_EQ(term::exit_payload("term-1", 3).dump(), R"({"id":"term-1","code":3})");
    EXPECT_EQ(term::exit_payload("term-2", std::nullopt).dump(), R"({"id":"term-2","code":null})");
}

TEST(LocaleFallback, OnlyWhenNoLocaleIsSet) {
    EnvGuard env;
    // All three are cleared first, since the machine running the test may have any of them set.
    env.set("LC_ALL", std::nullopt);
    env.set("LC_CTYPE", std::nullopt);
    // A value of spaces only counts as not set.
    env.set("LANG", "  ");
    auto pair = term::shell_env::locale_fallback();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first, "LANG");
    EXPECT_EQ(pair->second, "en_US.UTF-8");
    // "C" is a real choice of locale, so it is left alone. Further down LC_CTYPE on its own is
    // enough to suppress the fallback too.
    env.set("LANG", "C");
    EXPECT_FALSE(term::shell_env::locale_fallback());
    env.set("LANG", std::nullopt);
    env.set("LC_CTYPE", "de_DE.UTF-8");
    EXPECT_FALSE(term::shell_env::locale_fallback());
}

launch::LaunchSpec spec_with(std::vector<std::string> args, std::vector<launch::EnvPair> env = {}) {
    launch::LaunchSpec spec;
    spec.program = "bash";
    spec.args = std::move(args);
    spec.env = std::move(env);
    return spec;
}

// Turns a plan into one comparable string: "ok", or the error text. That lets the table of cases
// below hold good and bad specs side by side.
std::string plan_error(const launch::LaunchSpec& spec) {
    auto planned = launch::plan_launch(spec, "/bin/bash", "/bin/bash");
    return planned ? "ok" : planned.error();
}

TEST(PlanLaunch, WrapsTheProgramInTheLoginShell) {
    auto planned = launch::plan_launch(spec_with({"--version", "a b"}), "/usr/bin/bash", "/bin/bash");
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->program, "/bin/bash");
    // After -c comes the script, then "quorvy" as $0, and the program and its arguments become $1
    // onwards. `exec "$@"` passes them on unsplit, so "a b" stays one argument without any
    // quoting, and the program takes the place of the shell process.
    const std::vector<std::string> args = {"-l", "-i", "-c", "exec \"$@\"", "quorvy", "/usr/bin/bash", "--version",
                                           "a b"};
    EXPECT_EQ(planned->args, args);
    // The spec brings no pairs of its own here, so these three are the fixed ones.
    ASSERT_EQ(planned->env.size(), 3u);
    EXPECT_EQ(planned->env[0], (std::pair<std::string, std::string>{"TERM", "xterm-256color"}));
    EXPECT_EQ(planned->env[2], (std::pair<std::string, std::string>{"TERM_PROGRAM", "Quorvy"}));
}

TEST(PlanLaunch, ShellsThatDoNotSpeakShGoThroughBash) {
    // Shells that understand `exec "$@"` are used as they are.
    for (const char* shell : {"/bin/sh", "/bin/bash", "/usr/bin/zsh", "/bin/dash"})
        EXPECT_EQ(launch::wrapper_shell(shell), shell);
    // A known name is not enough: /nonexistent/bash falls back as well, and so does an empty
    // string.
    for (const char* shell : {"/usr/bin/fish", "/bin/csh", "/nonexistent/bash", ""})
        EXPECT_EQ(launch::wrapper_shell(shell), "/bin/bash") << shell;
}

TEST(PlanLaunch, LimitsAndRefusals) {
    const std::string big(8192, 'a');
    // The NUL is appended by hand because building a string from a literal stops at the first NUL.
    std::string with_nul = "a";
    with_nul.push_back('\0');
    // 200 characters, refused for the leading digit. The error quotes only the first 64 of them,
    // so a huge name cannot blow up the message.
    const std::string long_name = "1" + std::string(199, 'X');
    struct Case {
        launch::LaunchSpec spec;
        std::string expected;
    };
    // Each limit is tried on both sides: 64 arguments pass and 65 fail, 8192 bytes pass and 8193
    // fail, for arguments and values alike. Names start with a letter or underscore and go on with
    // letters, digits and underscores. The reserved name is matched without regard to case, but
    // reported as it was written.
    std::vector<Case> cases = {
        {spec_with(std::vector<std::string>(64, "x")), "ok"},
        {spec_with(std::vector<std::string>(65, "x")), "too_many"},
        {spec_with({}, std::vector<launch::EnvPair>(65, {"A", "b"})), "too_many"},
        {spec_with({big}), "ok"},
        {spec_with({big + "a"}), "unsafe_arg"},
        {spec_with({"ok", with_nul}), "unsafe_arg"},
        {spec_with({}, {{"9LIVES", "x"}}), "bad_env_name:9LIVES"},
        {spec_with({}, {{long_name, "x"}}), "bad_env_name:" + long_name.substr(0, 64)},
        {spec_with({}, {{"", "x"}}), "bad_env_name:"},
        {spec_with({}, {{"A-B", "x"}}), "bad_env_name:A-B"},
        {spec_with({}, {{"quorvy_mcp_token", "x"}}), "reserved_env:quorvy_mcp_token"},
        {spec_with({}, {{"OK_1", big + "a"}}), "bad_env_value:OK_1"},
        {spec_with({}, {{"OK_1", with_nul}}), "bad_env_value:OK_1"},
        {spec_with({}, {{"_x", big}}), "ok"},
        // The first failing pair decides.
        {spec_with({}, {{"GOOD", with_nul}, {"1BAD", "x"}}), "bad_env_value:GOOD"},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_error(c.spec), c.expected);
}

TEST(PlanLaunch, AnEnvPairForTermWinsOverTheFixedOne) {
    auto planned = launch::plan_launch(spec_with({}, {{"TERM", "dumb"}}), "/bin/bash", "/bin/bash");
    ASSERT_TRUE(planned);
    // Counting whole entries shows that TERM is replaced, not added a second time. With two TERM
    // entries it would be up to the child which one it reads.
    auto env = term::child_environment(planned->env);
    EXPECT_EQ(std::count(env.begin(), env.end(), "TERM=dumb"), 1);
    EXPECT_EQ(std::count(env.begin(), env.end(), "TERM=xterm-256color"), 0);
}

TEST(LaunchSpec, ReadsBothPairFormsAndRefusesBadTypes) {
    // A pair may be an object with name and value or an array of two strings. A null mcpAttach
    // reads as absent, and the unknown key "other" is ignored.
    auto spec = quorvy::common::read_json<launch::LaunchSpec>(Json::parse(
        R"({"program":"x","args":["a"],"env":[{"name":"A","value":"1"},["B","2"]],"mcpAttach":null,"other":1})"));
    ASSERT_TRUE(spec) << spec.error();
    ASSERT_EQ(spec->env.size(), 2u);
    EXPECT_EQ(spec->env[1].name, "B");
    EXPECT_EQ(spec->env[1].value, "2");
    EXPECT_FALSE(spec->mcp_attach);
    EXPECT_EQ(quorvy::common::read_json<launch::LaunchSpec>(Json::parse(R"({"args":[]})")).error(),
              "missing field `program`");
    // Wrong shapes are errors and are not repaired: a bare string is not taken as a list of one,
    // and a pair without its value is not filled in.
    EXPECT_FALSE(quorvy::common::read_json<launch::LaunchSpec>(Json::parse(R"({"program":"x","args":"a"})")));
    EXPECT_FALSE(quorvy::common::read_json<launch::LaunchSpec>(Json::parse(R"({"program":"x","env":[["A"]]})")));
}

TEST(CmdSafeArg, RefusesShellMetacharacters) {
    // An empty argument is acceptable; what counts is that no refused character occurs.
    EXPECT_TRUE(launch::cmd_safe_arg(""));
    EXPECT_TRUE(launch::cmd_safe_arg("/home/me/.local/share/x/claude-1.json"));
    // One such character anywhere spoils the argument. Quotes do not help, since the quote itself
    // is on the list.
    for (const char* bad : {"a\nb", "a\rb", "a!", "\"", "50%", "a&b", "(x", "x)", "<", ">", "^", "|"})
        EXPECT_FALSE(launch::cmd_safe_arg(bad)) << bad;
}

TEST(ToCommand, UsesTheFolderOnlyWhenItIsAUsableFolder) {
    TempHome home;
    const std::string file = (home.path() / "f").string();
    std::ofstream(file) << "x";
    const std::string h = home.path().string();
    struct Case {
        std::optional<std::string> cwd;
        std::string expected;
    };
    // An unusable folder is no error: the command falls back to the home folder. "//tmp" and
    // "/\tmp" are refused although Linux would open the first as /tmp, because two leading
    // separators have the form of a network path. A missing value also ends up at home, so cwd is
    // filled in for every case.
    for (const Case& c : std::vector<Case>{{"/tmp", "/tmp"},
                                           {"//tmp", h},
                                           {"/\\tmp", h},
                                           {"   ", h},
                                           {file, h},
                                           {"/no/such/folder", h},
                                           {"tmp", h},
                                           {std::nullopt, h}}) {
        auto command = launch::to_command(launch::Planned{"/bin/sh", {}, {}}, c.cwd);
        EXPECT_EQ(command.cwd.value_or("<none>"), c.expected) << c.cwd.value_or("<none>");
    }
}

TEST(WslPath, ParsesOnlyWslPaths) {
    struct Case {
        std::string text;
        std::optional<wsl::WslPath> expected;
    };
    // Four spellings lead to this value: backslashes, mixed slashes, the other host name in
    // capitals with a trailing backslash, and the long \\?\UNC form.
    const wsl::WslPath home_me{"Ubuntu", "/home/me"};
    // The part after the host becomes the distribution and the rest a Linux path, with "/" when
    // nothing follows. Empty parts, "..", a colon and control characters make the whole path
    // invalid; nothing is tidied up. A distribution name may have up to 64 characters and must not
    // begin with a dash.
    std::vector<Case> cases = {
        {R"(\\wsl$\Ubuntu\home\me)", home_me},
        {R"(\\wsl$/Ubuntu/home/me)", home_me},
        {R"(\\WSL.LOCALHOST\Ubuntu\home\me\)", home_me},
        {R"(\\?\UNC\wsl.localhost\Ubuntu\home\me)", home_me},
        {R"(\\wsl$\Ubuntu)", wsl::WslPath{"Ubuntu", "/"}},
        {R"(\\wsl$\Ubuntu\)", wsl::WslPath{"Ubuntu", "/"}},
        {R"(\\wsl$\Ubuntu\home\\me)", std::nullopt},
        {R"(\\wsl$\Ubuntu\home\..\me)", std::nullopt},
        {R"(\\wsl$\Ubuntu\c:x)", std::nullopt},
        {"\\\\wsl$\\" + std::string(65, 'a'), std::nullopt},
        {"\\\\wsl$\\" + std::string(64, 'a'), wsl::WslPath{std::string(64, 'a'), "/"}},
        {R"(\\wsl$\-x\home)", std::nullopt},
        {R"(\\wsl$)", std::nullopt},
        {R"(\\wsl$\)", std::nullopt},
        {R"(\\server\share\x)", std::nullopt},
        {"/home/me", std::nullopt},
        {"\\\\wsl$\\Ubuntu\\a\tb", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(wsl::parse(c.text), c.expected) << c.text;
}

TEST(WslPath, PlainFormAndProjectFolders) {
    EXPECT_EQ(wsl::plain(R"(\\?\UNC\wsl$\Ubuntu\x)"), std::optional<std::string>(R"(\\wsl$\Ubuntu\x)"));
    EXPECT_EQ(wsl::plain(R"(\\wsl$\Ubuntu\x)"), std::optional<std::string>(R"(\\wsl$\Ubuntu\x)"));
    EXPECT_FALSE(wsl::plain("/tmp"));
    EXPECT_TRUE(wsl::usable_project_dir("/tmp"));
    EXPECT_TRUE(wsl::usable_project_dir("/"));
    // Stricter than "exists": a file, a relative path and a blank string fail, and so does a WSL
    // path, however well formed.
    for (const char* no : {"//tmp", "/\\tmp", "tmp", "", "  ", "/etc/passwd", "/no/such", R"(\\wsl$\Ubuntu\tmp)"})
        EXPECT_FALSE(wsl::usable_project_dir(no)) << no;
    // The path parses, yet no installed distribution is found for it on this system.
    EXPECT_FALSE(wsl::installed_path(R"(\\wsl$\Ubuntu\home)"));
}

TEST(WslPath, CommandsForWslExeFailToStartHere) {
    EnvGuard env;
    // Without SystemRoot the path to wsl.exe is built from C:\Windows.
    env.set("SystemRoot", std::nullopt);
    env.set("WSLENV", "KEEP");
    auto command = wsl::command_in("Ubuntu", std::string("/home/me"));
    EXPECT_EQ(command.program, "C:\\Windows\\System32\\wsl.exe");
    EXPECT_EQ(command.args, (std::vector<std::string>{"-d", "Ubuntu", "--cd", "/home/me"}));
    // Six arguments: the text at index 3 is the shell line, index 4 is its $0, and the names start
    // at index 5, where they become $1 and onwards.
    auto args = wsl::login_args("command -v -- \"$1\"", {"claude"});
    ASSERT_EQ(args.size(), 6u);
    // The text around the script has a fixed length of 171 - 7 = 164 characters. This script has
    // 18, which makes 182, so it is inserted once and nothing in it had to be escaped.
    EXPECT_EQ(args[3].size(), 171u - 7u + std::string("command -v -- \"$1\"").size());
    // Single quotes keep the outer shell from expanding $1. The inner shell gets "quorvy" as its
    // $0 and the outer arguments through "$@", so its $1 is "claude".
    EXPECT_NE(args[3].find("-c 'command -v -- \"$1\"' quorvy \"$@\""), std::string::npos);
    EXPECT_EQ(args[4], "quorvy-wsl");
    EXPECT_EQ(args[5], "claude");
    // The program path does not exist on Linux, so the start itself fails, and the caller gets the
    // system's text for that as an error.
    auto run = wsl::run_sh("Ubuntu", "true", {}, {{"A", "1"}});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "No such file or directory");
}

TEST(McpAttach, ArgumentsAndVariableNames) {
    // The command line names the variable that holds the token, not the token, which other users
    // could otherwise read in the process list.
    EXPECT_EQ(quorvy::terminal::mcp_attach::extra_args("codex", 8762, std::nullopt),
              (std::vector<std::string>{"-c", "mcp_servers.quorvy_app.url=http://127.0.0.1:8762/mcp", "-c",
                                        "mcp_servers.quorvy_app.bearer_token_env_var=QUORVY_MCP_TOKEN"}));
    EXPECT_EQ(quorvy::terminal::mcp_attach::extra_args("claude", 1, std::nullopt),
              (std::vector<std::string>{"--mcp-config", ""}));
    // The id is put in capitals behind the prefix; digits and the dash are kept.
    EXPECT_EQ(quorvy::terminal::mcp_attach::conn_token_env("my-db1"), "QUORVY_CONN_MY-DB1");
}

TEST(McpAttach, SipHashMatchesTheReferenceVectors) {
    // Values of another SipHash-1-3 implementation with the zero key.
    namespace attach = quorvy::terminal::mcp_attach;
    // The lengths cover the ways input can fill SipHash's eight-byte words: 3 bytes are less than
    // one word, 8 are exactly one, and 27 are three words with 3 bytes left over.
    EXPECT_EQ(attach::siphash13("abc"), 0xc03bc3a0042630f2ULL);
    EXPECT_EQ(attach::siphash13("12345678"), 0x3489982430560a87ULL);
    EXPECT_EQ(attach::siphash13("hello world, this is longer"), 0xcfa8d92e81d367b9ULL);
}

TEST(McpAttach, ConfigFileIsWrittenOnceAndOnlyChangedWhenItsContentChanges) {
    namespace attach = quorvy::terminal::mcp_attach;
    TempHome home;
    // None of these nested folders exist yet; the writer has to create them.
    const fs::path dir = home.path() / "acct/terminal/mcp";
    auto path = attach::write_claude_config_with(dir, 8762, {});
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->filename(), "claude-8762.json");
    std::ifstream in(*path);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // ${QUORVY_MCP_TOKEN} is written literally, so the file holds a reference to the variable and
    // no token.
    EXPECT_EQ(content,
              R"({"mcpServers":{"quorvy_app":{"type":"http","url":"http://127.0.0.1:8762/mcp","headers":)"
              R"({"Authorization":"Bearer ${QUORVY_MCP_TOKEN}"}}}})");
    struct stat before {};
    ::stat(path->c_str(), &before);
    // Long enough for a second write to get a different time stamp; without the pause an unwanted
    // rewrite could go unnoticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(attach::write_claude_config_with(dir, 8762, {}));
    struct stat after {};
    ::stat(path->c_str(), &after);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

    // A changed file is replaced whole by a new one (the umask's mode, not the
    // old file's), and no temporary file is left beside it.
    std::ofstream(*path, std::ios::trunc) << "{\"mcpServers\":{";
    ::chmod(path->c_str(), 0600);
    // Fixes the expected mode whatever the machine's setting: 0666 without 022 is 0644. The mask
    // belongs to the whole process, so it is put back right after the call, before an assertion
    // can leave the test.
    const mode_t old_mask = ::umask(022);
    auto rewritten = attach::write_claude_config_with(dir, 8762, {});
    ::umask(old_mask);
    ASSERT_TRUE(rewritten) << rewritten.error();
    // Opened anew, because the earlier stream still refers to the file that was replaced.
    std::ifstream again(*path);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), content);
    ::stat(path->c_str(), &after);
    // The mask 07777 cuts off the file type bits. A rewrite in place would have kept 0600.
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir)) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"claude-8762.json"});

    // Further servers: a hashed name, and a repeated name replaces in place.
    std::vector<attach::FurtherServer> servers = {{"db-a", "http://127.0.0.1:9/x"}, {"quorvy_app", "http://o"}};
    // The same list gives the same name on each call, so its file is found again; a different list
    // gives a different name and does not overwrite it.
    const std::string name = attach::config_file_name(8762, servers);
    EXPECT_TRUE(name.starts_with("claude-8762-"));
    EXPECT_EQ(name, attach::config_file_name(8762, servers));
    EXPECT_NE(name, attach::config_file_name(8762, {servers[0]}));
    auto json = Json::parse(attach::config_content(8762, servers));
    // Iteration follows insertion order. The second quorvy_app takes over the place of the
    // built-in entry, so it comes before db-a although it stands after it in the list.
    auto it = json["mcpServers"].begin();
    EXPECT_EQ(it.key(), "quorvy_app");
    EXPECT_EQ(it.value()["url"], "http://o");
    // The replacement brings its own token variable, derived from the server's name, in place of
    // the built-in one.
    EXPECT_EQ(it.value()["headers"]["Authorization"], "Bearer ${QUORVY_CONN_QUORVY_APP}");
    EXPECT_EQ((++it).key(), "db-a");

    EXPECT_FALSE(attach::cmd_safe_config_path("/home/a(b)/claude-1.json"));
    EXPECT_TRUE(attach::cmd_safe_config_path("/home/ab/claude-1.json"));
    // A file in the way of the folder.
    std::ofstream(home.path() / "blocker") << "x";
    // A regular file cannot have a folder below it, so creating the folder fails. Only the prefix
    // is compared, since the cause follows it.
    auto refused = attach::write_claude_config_with(home.path() / "blocker/mcp", 1, {});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("mcp_config_dir: ")) << refused.error();
}

TEST(SettingsFile, EncodeChecksShapeVersionAndSize) {
    namespace config = quorvy::terminal::config;
    struct Case {
        std::string json;
        std::string expected;
    };
    // The shape is checked before the version, so an array never reports a bad version. The
    // version has to be the integer 1 by type as well as by value: "1", 1.0 and 1e0 are all
    // refused.
    for (const auto& c : std::vector<Case>{{"[]", "config_not_object"},
                                           {R"("x")", "config_not_object"},
                                           {"null", "config_not_object"},
                                           {"{}", "config_bad_version"},
                                           {R"({"v":2})", "config_bad_version"},
                                           {R"({"v":"1"})", "config_bad_version"},
                                           {R"({"v":1.0})", "config_bad_version"},
                                           {R"({"v":1e0})", "config_bad_version"},
                                           {R"({"v":-1})", "config_bad_version"}}) {
        auto r = config::encode(Json::parse(c.json));
        EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.json;
    }
    auto ok = config::encode(Json::parse(R"({"v":1,"b":2,"a":{"x":[],"y":{}},"n":1.50,"s":"\u0041"})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "{\n  \"v\": 1,\n  \"b\": 2,\n  \"a\": {\n    \"x\": [],\n    \"y\": {}\n  },\n  \"n\": 1.5,\n"
                   "  \"s\": \"A\"\n}");
    // The limit applies to the pretty form: exactly at the limit passes.
    const std::size_t overhead = std::string("{\n  \"v\": 1,\n  \"p\": \"\"\n}").size();
    // The surrounding text takes 23 bytes, so the filler of kMaxBytes - 23 characters lands
    // exactly on the limit, and one more goes over it.
    Json at_limit = Json::object();
    at_limit["v"] = 1;
    at_limit["p"] = std::string(config::kMaxBytes - overhead, 'x');
    EXPECT_TRUE(config::encode(at_limit));
    at_limit["p"] = std::string(config::kMaxBytes - overhead + 1, 'x');
    EXPECT_EQ(config::encode(at_limit).error(), "config_too_large");
    // Compact form under the limit, pretty form over it.
    Json wide = Json::object();
    wide["v"] = 1;
    wide["list"] = Json::array();
    // In compact form each element takes about 2 bytes, some 80,000 in all. Indented on a line of
    // its own it takes 7, some 280,000, and the limit lies between the two.
    for (int i = 0; i < 40000; ++i) wide["list"].push_back(1);
    EXPECT_LT(wide.dump().size(), config::kMaxBytes);
    EXPECT_EQ(config::encode(wide).error(), "config_too_large");
}

TEST(SettingsFile, ReadsOnlyAVersionOneObjectWithinTheLimit) {
    namespace config = quorvy::terminal::config;
    TempHome home;
    const fs::path file = home.path() / "config.json";
    // The temporary stream is closed at the end of its statement, so the reader sees the complete
    // text.
    auto read_text = [&](const std::string& text) {
        std::ofstream(file, std::ios::trunc | std::ios::binary) << text;
        return config::read_from(file);
    };
    // Reading has no error result: a missing file, a folder, a wrong version and broken JSON all
    // come back as null.
    EXPECT_TRUE(config::read_from(home.path() / "missing.json").is_null());
    EXPECT_TRUE(config::read_from(home.path()).is_null());
    EXPECT_EQ(read_text(R"({"v":1,"b":2,"a":3})").dump(), R"({"v":1,"b":2,"a":3})");
    EXPECT_FALSE(read_text("{\"v\":1}\n  ").is_null());
    EXPECT_TRUE(read_text(R"({"v":2})").is_null());
    // Trailing white space is accepted, as above, but a second document after the first makes the
    // whole file invalid.
    EXPECT_TRUE(read_text(R"({"v":1}{"v":1})").is_null());
    EXPECT_TRUE(read_text("{").is_null());
    const std::string head = R"({"v":1,"p":")";
    const std::string tail = R"("})";
    // Here the size of the file itself is measured, in whatever form it was written: the filler
    // brings it to exactly kMaxBytes, then to one byte more.
    EXPECT_FALSE(read_text(head + std::string(config::kMaxBytes - head.size() - tail.size(), 'x') + tail).is_null());
    EXPECT_TRUE(read_text(head + std::string(config::kMaxBytes - head.size() - tail.size() + 1, 'x') + tail).is_null());
}

TEST(SettingsFile, SavesUseTheCounterAndReplaceTheFile) {
    namespace config = quorvy::terminal::config;
    TempHome home;
    const fs::path file = home.path() / "terminal/config.json";
    // Compared with a starting value, not with zero, because the counter is shared by the whole
    // process and other tests may have saved before.
    const auto seq = config::WRITE_SEQ.load();
    ASSERT_TRUE(config::write_to(file, "{\"v\": 1}"));
    EXPECT_EQ(config::WRITE_SEQ.load(), seq + 1);
    EXPECT_FALSE(config::read_from(file).is_null());
    // A folder in place of the target: the rename fails, the temporary file goes.
    fs::remove(file);
    // A file cannot be renamed onto a folder, so the write gets as far as its last step and fails
    // there.
    fs::create_directories(file / "x");
    auto r = config::write_to(file, "{\"v\": 1}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("config_rename: ")) << r.error();
    // The one entry left is the folder config.json itself; a forgotten temporary file would make
    // it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
    // A file in place of the folder: mkdir fails and uses up no counter value.
    const auto before = config::WRITE_SEQ.load();
    std::ofstream(home.path() / "plain") << "x";
    r = config::write_to(home.path() / "plain/config.json", "{}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("config_mkdir: ")) << r.error();
    // The folder is created before a number is drawn, so a failure there leaves the counter alone.
    EXPECT_EQ(config::WRITE_SEQ.load(), before);
}

TEST(Shells, ListAndChoice) {
    TempHome home;
    EnvGuard env;
    // Without SHELL the fixed order shows: bash first, sh last.
    env.set("SHELL", std::nullopt);
    auto list = term::enumerate_shells();
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list.front().key, "bash");
    EXPECT_EQ(list.front().path, "/bin/bash");
    EXPECT_EQ(list.back().key, "sh");
    for (const auto& s : list) EXPECT_EQ(s.key, s.label);
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& s) { return s.key == "zsh"; }), 1);

    // The user's own shell moves to the front and is not listed a second time further down.
    env.set("SHELL", "/usr/bin/fish");
    list = term::enumerate_shells();
    EXPECT_EQ(list.front().key, "fish");
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& s) { return s.key == "fish"; }), 1);
    // A SHELL that does not exist is ignored, and bash leads again.
    env.set("SHELL", "/no/such/shell");
    EXPECT_EQ(term::enumerate_shells().front().key, "bash");

    env.set("SHELL", "/bin/dash");
    struct Case {
        std::optional<std::string> shell;
        std::string program;
    };
    // Only a missing choice falls back to SHELL. Known keys are turned into full paths, with case
    // respected: "ZSH" is no key and goes through unchanged, as does any other text, even an empty
    // one.
    for (const auto& c : std::vector<Case>{{std::nullopt, "/bin/dash"},
                                           {"bash", "/bin/bash"},
                                           {"zsh", "/usr/bin/zsh"},
                                           {"fish", "/usr/bin/fish"},
                                           {"sh", "/bin/sh"},
                                           {"ZSH", "ZSH"},
                                           {"", ""},
                                           {"/opt/x", "/opt/x"}})
        EXPECT_EQ(term::build_shell_command(std::nullopt, c.shell).program, c.program);
    env.set("SHELL", std::nullopt);
    EXPECT_EQ(term::build_shell_command(std::nullopt, std::nullopt).program, "/bin/bash");
    // The network-like folder is replaced by the home folder, as for launched programs.
    auto command = term::build_shell_command(std::string("//server/share"), std::nullopt);
    EXPECT_EQ(command.cwd, std::optional<std::string>(std::getenv("HOME")));
    EXPECT_TRUE(command.args.empty());
    EXPECT_EQ(term::build_shell_command(std::string("/tmp"), std::nullopt).cwd, std::optional<std::string>("/tmp"));
    EXPECT_EQ(command.env.at(0).first, "TERM");
    EXPECT_EQ(command.env.at(1).first, "COLORTERM");
    EXPECT_EQ(command.env.at(2).first, "TERM_PROGRAM");
}

TEST(Detect, FoldersProblemsAndRefusedNames) {
    namespace detect = quorvy::terminal::detect;
    TempHome home;
    const fs::path bin = home.path() / "bin";
    fs::create_directories(bin);
    // Created without an execute bit, yet it is found below: being a regular file is enough.
    std::ofstream(bin / "tool") << "no execute bit";
    fs::create_directories(home.path() / "My.APP");
    fs::create_directories(home.path() / "folder");
    // The first folder does not exist; the search passes over it and goes on to the second.
    const std::vector<std::string> dirs = {(home.path() / "none").string(), bin.string()};
    EXPECT_EQ(detect::find_in_dirs("tool", dirs), std::optional<std::string>((bin / "tool").string()));
    EXPECT_FALSE(detect::find_in_dirs("tool", {}));
    // A folder whose name matches is not taken for a program.
    EXPECT_FALSE(detect::find_in_dirs("folder", {home.path().string()}));
    // An absolute name is checked directly, so an empty list of folders does no harm.
    EXPECT_EQ(detect::find_in_dirs((bin / "tool").string(), {}), std::optional<std::string>((bin / "tool").string()));
    // Too long, empty, blank or with a control character: such names are refused quietly, with
    // neither a path nor a problem.
    for (const std::string& bad : {std::string(261, 'a'), std::string(""), std::string("  "), std::string("a\tb")}) {
        EXPECT_FALSE(detect::resolve(bad));
        EXPECT_FALSE(detect::path_problem(bad));
    }
    // Both the trailing slash and the capitals in ".APP" are tolerated. The more specific "app" is
    // reported although the path is also a folder.
    EXPECT_EQ(detect::path_problem((home.path() / "My.APP").string() + "/"), std::optional<std::string>("app"));
    EXPECT_EQ(detect::path_problem((home.path() / "folder").string()), std::optional<std::string>("folder"));
    // Problems are reported only for absolute paths that exist.
    EXPECT_FALSE(detect::path_problem("folder"));
    EXPECT_FALSE(detect::path_problem((home.path() / "missing").string()));
    auto extra = detect::extra_dirs();
    ASSERT_EQ(extra.size(), 6u);
    EXPECT_EQ(extra[0], (home.path() / ".local/bin").string());
    EXPECT_EQ(extra[5], "/usr/local/bin");

    // The list is cut after 32 entries. Equal names are not merged, otherwise one answer would be
    // left.
    std::vector<std::string> names(40, "a\tb");
    EXPECT_EQ(term::terminal_detect_programs(names).size(), 32u);
    // A refused name still gets its entry, so within the limit answers line up with questions. In
    // the raw string \t is the JSON escape, two characters, not a tab.
    EXPECT_EQ(term::terminal_detect_programs({"a\tb"}).dump(), R"([{"name":"a\tb","path":null,"via":null}])");
}

}  // namespace

namespace {

TEST(SettingsCommands, SaveAndLoadThroughTheDispatcher) {
    quorvy::testing::HeadlessApp app;
    const fs::path account = fs::path(std::getenv("HOME")) / ".local/share/com.quorvy.app/users/_local";
    auto loaded = app.invoke("terminal_config_load");
    ASSERT_TRUE(loaded.ok) << loaded.value.dump();
    // Before the first save there is nothing to load, and that is a success with null, not an
    // error. Loading must not create the folder either.
    EXPECT_TRUE(loaded.value.is_null());
    EXPECT_FALSE(fs::exists(account / "terminal"));

    auto saved = app.invoke("terminal_config_save", Json{{"config", Json::parse(R"({"v":1,"b":2,"a":3})")}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_TRUE(saved.value.is_null());
    EXPECT_TRUE(fs::exists(account / "terminal/config.json"));
    // The text comes back with its keys in the order they were saved.
    EXPECT_EQ(app.invoke("terminal_config_load").value.dump(), R"({"v":1,"b":2,"a":3})");

    struct Case {
        Json config;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{{Json::array(), "config_not_object"},
                                           {Json(nullptr), "config_not_object"},
                                           {Json::parse(R"({"v":2})"), "config_bad_version"}}) {
        // The error text arrives as the plain value of the refused call. A config that is null is
        // refused as not being an object.
        auto refused = app.invoke("terminal_config_save", Json{{"config", c.config}});
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, c.expected);
    }
    // Leaving the argument out altogether fails as well.
    EXPECT_FALSE(app.invoke("terminal_config_save", Json::object()).ok);
    // A refused save leaves the stored settings as they were.
    EXPECT_EQ(app.invoke("terminal_config_load").value.dump(), R"({"v":1,"b":2,"a":3})");
}

}  // namespace
