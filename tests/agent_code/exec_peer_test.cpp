// Agent processes against real programs: dash as /bin/sh, lsof, /proc,
// python3 -m http.server on loopback and the fake agent programs; the
// commands through the real shell on the headless backend.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "agent_code/agent_code.hpp"
#include "agent_code/processes/cli_input.hpp"
#include "agent_code/processes/exec.hpp"
#include "agent_code/processes/port_clash.hpp"
#include "framework/requests.hpp"
#include "lib/run.hpp"
#include "support/console_start.hpp"
#include "support/fake_agent/fake_agent.hpp"
#include "support/headless_app.hpp"
#include "temp_tree.hpp"
#include "support/free_port.hpp"

namespace fs = std::filesystem;
namespace ac = quorvy::agent_code;
namespace exec = quorvy::agent_code::exec;
namespace cli = quorvy::agent_code::cli_input;
using quorvy::common::json::Json;
using quorvy::testing::FakeAgents;
using quorvy::testing::HeadlessApp;
using quorvy::testing::TempTree;
using namespace std::chrono_literals;

namespace {

// Polls the condition every 20 ms on the calling thread. The condition is tested before the clock,
// so it runs at least once, and one that comes true during the last sleep still counts as success.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

exec::Handle started(const fs::path& folder, const std::string& command, const std::string& sub = "") {
    auto h = exec::start(nullptr, folder, sub, command);
    // ADD_FAILURE and not ASSERT, because the ASSERT macros return without a value and so cannot
    // be used in a function that returns a handle. The test is marked failed and the caller gets a
    // null handle.
    if (!h) ADD_FAILURE() << command << ": " << h.error();
    return h ? *h : nullptr;
}

// Waits for the end (and the rest of the output) of a process expected to end.
Json finished(const exec::Handle& h) {
    // The second argument is the overall time-out and the third the idle limit. With 60 s of
    // allowed silence against 20 s overall, a quiet command cannot end the wait early and be
    // mistaken for a finished one.
    auto r = exec::wait_result_idle(h, 20s, 60s);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
}

// The guard is a temporary that lives to the end of the return statement, so the id is copied
// while the lock is still held.
std::string id_of(const exec::Handle& h) { return h->lock_ignoring_poison()->id; }

// Gone, or a zombie nobody has reaped yet.
bool process_gone(pid_t pid) {
    // For a pid that no longer exists the open fails and the text stays empty, which counts as
    // gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses and may itself hold spaces or a closing
    // parenthesis, so only the last one marks its end. The state letter stands two characters
    // further on: "123 (sleep) Z 1" gives Z.
    const auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
}

std::uint16_t free_port() { return static_cast<std::uint16_t>(quorvy::testing::free_port()); }

// Tells whether something listens on the loopback port by really connecting. The connection is
// closed at once without sending anything.
bool accepts(std::uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

Json read_record(const fs::path& file) {
    std::ifstream in(file);
    // Exceptions are turned off, so a missing or malformed record gives a discarded value and the
    // test fails at its own expectation instead of by a throw.
    return Json::parse(in, nullptr, false);
}

// Each test starts from an empty registry and shortened waits.
class Exec : public ::testing::Test {
protected:
    // As a member, the folder is destroyed only after TearDown has run, so the processes are
    // stopped before the folder they work in goes away.
    TempTree tree;
    void SetUp() override {
        // The registry is shared by the whole test program. Stopping has to come first, because
        // clear_finished leaves running entries in place.
        exec::stop_all();
        exec::clear_finished();
        auto t = exec::Timing{};
        // Only this wait and the two poll intervals differ from the defaults. A command that
        // prints something and then falls silent is reported as still running after 1 s.
        t.foreground_idle = 1s;
        t.watch_poll = 20ms;
        t.wait_poll = 20ms;
        exec::set_timing(t);
    }
    void TearDown() override {
        exec::stop_all();
        exec::clear_finished();
        // The timing is global like the registry, so the defaults are put back for whatever test
        // runs next.
        exec::set_timing(exec::Timing{});
    }
};

// ---- the registry ---------------------------------------------------------------------

TEST_F(Exec, OutputExitCodeAndSplitCharacters) {
    // The second case splits é (C3 A9) over two writes 0.2 s apart, so an incomplete character
    // must be held back until the rest arrives. In the third, the invalid FF and the C3 left
    // unfinished at the end each become one U+FFFD. The last kills its own shell, and a death by
    // signal has a null exit code.
    struct Case {
        const char* command;
        const char* output;
        Json exit_code;
    } cases[] = {
        {R"(printf 'h\303\251llo'; exit 3)", "h\xc3\xa9llo", 3},
        {R"(printf 'h\303'; sleep 0.2; printf '\251llo'; exit 3)", "h\xc3\xa9llo", 3},
        {R"(printf 'bad \377 \303'; exit 0)", "bad \xef\xbf\xbd \xef\xbf\xbd", 0},
        {R"(echo out; echo err >&2; kill -9 $$)", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const Json r = finished(started(tree.root(), c.command));
        EXPECT_EQ(r["status"], "exited") << c.command;
        EXPECT_EQ(r["exit_code"], c.exit_code) << c.command;
        if (c.output) {
            EXPECT_EQ(r["output"], c.output) << c.command;
        } else {
            // Output and error text come from two streams, so only the presence of both lines is
            // checked and not their order.
            const std::string out = r["output"];
            EXPECT_NE(out.find("out\n"), std::string::npos) << out;
            EXPECT_NE(out.find("err\n"), std::string::npos) << out;
        }
        EXPECT_TRUE(r["ended_ms"].is_number());
        EXPECT_EQ(r["cwd"], ac::display_path(fs::canonical(tree.root()))) << c.command;
        // A process whose end was seen carries no note; notes go with the answers about processes
        // still running or run in the background.
        EXPECT_FALSE(r.contains("note")) << c.command;
    }
}

TEST_F(Exec, KeepsTheLastHalfMebibyteOnCharacterBoundaries) {
    // 524,288 bytes stay whole.
    auto whole = started(tree.root(), "head -c 524288 /dev/zero | tr '\\0' a");
    Json r = finished(whole);
    // output_bytes counts everything the command printed, also what is trimmed later; kept_output
    // holds only what remains.
    EXPECT_EQ(r["output_bytes"], 524288);
    EXPECT_EQ(whole->lock_ignoring_poison()->kept_output.size(), 524288u);
    EXPECT_EQ(whole->lock_ignoring_poison()->trimmed_bytes, 0u);
    // One more byte: the cut would split the leading é, so both its bytes go.
    auto over = started(tree.root(), "printf '\\303\\251'; head -c 524287 /dev/zero | tr '\\0' a");
    r = finished(over);
    EXPECT_EQ(r["output_bytes"], 524289);
    auto p = over->lock_ignoring_poison();
    // The output is one byte over the limit, but dropping only C3 would leave a stray A9 in front.
    // Two bytes go and 524,287 stay, one fewer than the limit allows.
    EXPECT_EQ(p->trimmed_bytes, 2u);
    EXPECT_EQ(p->kept_output, std::string(524287, 'a'));

    // Several times the kept size in many reads: still exactly the last bytes.
    std::string all;
    // Rebuilds what seq prints: 1,988,895 bytes, of which 1,464,607 must be trimmed. The text is
    // plain ASCII, so the cut never has to move to a character boundary.
    for (int i = 1; i <= 300000; ++i) all += std::to_string(i) + "\n";
    auto many = started(tree.root(), "seq 1 300000");
    r = finished(many);
    EXPECT_EQ(r["output_bytes"], all.size());
    auto q = many->lock_ignoring_poison();
    EXPECT_EQ(q->trimmed_bytes, all.size() - 524288);
    // A plain truth check, so a mismatch does not print two strings of half a mebibyte each.
    EXPECT_TRUE(q->kept_output == std::string_view(all).substr(all.size() - 524288));

    // Both streams at once: each arrives whole.
    auto both = started(tree.root(),
                        "head -c 200000 /dev/zero | tr '\\0' o & head -c 200000 /dev/zero | tr '\\0' e >&2; wait");
    r = finished(both);
    // 400,000 bytes lie below the kept size, so nothing is trimmed and a missing letter in the
    // counts below can only be lost output. The wait in the command keeps the shell alive until
    // the background half has finished too.
    EXPECT_EQ(r["output_bytes"], 400000);
    const std::string kept(both->lock_ignoring_poison()->kept_output.view());
    EXPECT_EQ(std::count(kept.begin(), kept.end(), 'o'), 200000);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), 'e'), 200000);
}

TEST_F(Exec, TheEndIsSeenWithoutWaitingForAPoll) {
    auto t = exec::Timing{};
    // With ten minutes between polls, an end that was noticed only by polling could not arrive
    // within the 60 s allowed below.
    t.watch_poll = 10min;
    t.wait_poll = 10min;
    exec::set_timing(t);
    // The promise is shared and the thread detached so that a failed wait can leave the test at
    // once. The thread may then still be inside run, and it owns its own reference to the promise
    // and its own copy of the path.
    auto result = std::make_shared<std::promise<ac::Result<Json>>>();
    auto done = result->get_future();
    std::thread([result, root = tree.root()] {
        result->set_value(exec::run(nullptr, root, "", "printf x; exit 4", false, 600));
    }).detach();
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    auto r = done.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["status"], "exited");
    EXPECT_EQ((*r)["exit_code"], 4);
    EXPECT_EQ((*r)["output"], "x");
}

TEST_F(Exec, RefusalsStartNothing) {
    // This file exists only to be named as a working folder; the name "missing" in the last case
    // is never created.
    tree.file("file.txt");
    struct Case {
        std::string command, sub, error;
    } cases[] = {
        {" \n\t ", "", "empty_command"},
        {"true", "../elsewhere", "path_outside_project"},
        {"true", "file.txt", "not_a_folder"},
        {"true", "missing", "not_found"},
    };
    for (const auto& c : cases) {
        auto h = exec::start(nullptr, tree.root(), c.sub, c.command);
        ASSERT_FALSE(h) << c.command;
        EXPECT_EQ(h.error(), c.error);
    }
    // This bypasses the shell, so the missing program makes the spawn itself fail. Through a shell
    // the start would succeed and the shell would exit with a code instead.
    auto bad = exec::spawn_with(nullptr, tree.root(), "x", exec::CommandLine{"/nonexistent/program", {}, {}, true},
                                std::nullopt, false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "spawn_failed: No such file or directory (os error 2)");
    // Neither the refused starts nor the failed spawn may leave an entry behind. The count relies
    // on the empty registry from SetUp.
    EXPECT_EQ(exec::list().size(), 0u);
    EXPECT_EQ(exec::get("no-such-id").error(), "unknown_process");
    EXPECT_EQ(exec::stop(nullptr, "no-such-id").error(), "unknown_process");
}

// The child enters the folder opened beneath the root, not its name: a link
// put at the name since leads it nowhere else.
TEST_F(Exec, TheChildStartsInTheOpenedFolderThoughItsNameWasSwapped) {
    tree.file("work/sub/mine.txt");
    tree.file("other/theirs.txt");
    auto root = ac::open_folder(tree / "work");
    ASSERT_TRUE(root) << root.error();
    // The order is the point of the test: the folder is opened here, its name is swapped next, and
    // the child is spawned last from the folder already opened.
    auto folder = exec::WorkFolder::open(*root, "sub");
    ASSERT_TRUE(folder) << folder.error();
    fs::rename(tree / "work/sub", tree / "work/sub.away");
    tree.link("work/sub", tree / "other");
    auto h = exec::spawn_with(nullptr, folder->cwd(), "ls", exec::shell("ls"), std::nullopt, false);
    ASSERT_TRUE(h) << h.error();
    // The listing shows which folder the child is in: mine.txt moved along with the renamed
    // folder, while theirs.txt would mean the link had been followed.
    EXPECT_EQ(finished(*h)["output"], "mine.txt\n");
    // Opening the name afresh now meets the link, which leads to a sibling of the root, so it is
    // refused.
    EXPECT_EQ(exec::WorkFolder::open(*root, "sub").error(), "path_outside_project");
}

TEST_F(Exec, IdleThenStopEndsTheWholeGroup) {
    // The shell prints the pid of the first sleep and then waits on the second, so the group holds
    // a background process that killing the direct child alone would leave running.
    auto h = started(tree.root(), "sleep 1000 & echo bg $!; sleep 1000");
    // The idle limit ends this wait, about a second after the "bg" line and long before the 20 s
    // time-out. The process itself goes on running.
    auto r = exec::wait_result_idle(h, 20s, exec::timing().foreground_idle);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["status"], "running");
    EXPECT_TRUE((*r)["note"].get<std::string>().starts_with("no new output for 1 s and it has not exited;"))
        << (*r)["note"];
    const std::string out = (*r)["output"];
    ASSERT_TRUE(out.starts_with("bg ")) << out;
    // stoi stops at the line break, so "bg 4711\n" gives 4711.
    const pid_t background = std::stoi(out.substr(3));
    const pid_t child = *h->lock_ignoring_poison()->child;

    auto stopped = exec::stop(nullptr, id_of(h));
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ((*stopped)["status"], "stopped");
    // A stopped process reports no exit code, which sets it apart from one that ended by itself
    // with a code.
    EXPECT_TRUE((*stopped)["exit_code"].is_null());
    // Polled, because a killed process can take a moment to disappear. The background sleep has
    // lost its parent, and how soon it is reaped depends on the process that adopts it, so a
    // zombie also counts as gone.
    EXPECT_TRUE(eventually([&] { return process_gone(background) && process_gone(child); }))
        << "the background sleep outlived the stop";

    // Stopping again changes nothing.
    auto again = exec::stop(nullptr, id_of(h));
    EXPECT_EQ(*again, *stopped);
}

TEST_F(Exec, ForegroundEndsAtOnceOrAtTheTimeOut) {
    const auto t0 = std::chrono::steady_clock::now();
    auto quick = exec::run(nullptr, tree.root(), "", "sleep 0.3; echo done", false, 5);
    ASSERT_TRUE(quick) << quick.error();
    EXPECT_EQ((*quick)["status"], "exited");
    // The command needs about 0.3 s and the time-out is 5 s, so a bound of 3 s shows that the exit
    // ended the wait and not the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

    // Nothing printed: never idle, so the time-out (0 counts as 1 s) ends the wait.
    auto silent = exec::run(nullptr, tree.root(), "", "sleep 1000", false, 0);
    ASSERT_TRUE(silent) << silent.error();
    EXPECT_EQ((*silent)["status"], "running");
    EXPECT_EQ((*silent)["note"], "still running in the background; read it with process_output, stop it with process_stop");

    // A grandchild holding the output open does not hold up an ended command past the grace.
    auto held = exec::run(nullptr, tree.root(), "", "sleep 1000 & echo left $!", false, 20);
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ((*held)["status"], "exited");
    const std::string left = (*held)["output"];
    // The shell has exited while its sleep lives on. The pid begins after the five characters of
    // "left ", and the test uses it to end the sleep itself.
    ASSERT_TRUE(left.starts_with("left ")) << left;
    ::kill(std::stoi(left.substr(5)), SIGKILL);
}

// An agent run's program gets the user's environment, also while the window
// starts its console's web process with the heap sizing added.
TEST_F(Exec, ARunGetsTheUsersEnvironmentWithoutTheConsolesSizing) {
    // Filled inside the callback. If it is still empty afterwards, the callback never reached the
    // run.
    std::optional<quorvy::agent_code::Result<Json>> r;
    quorvy::testing::while_the_console_starts([&] {
        // Checks the premise that the variable really is set in this process at that moment;
        // otherwise its absence in the child would prove nothing. A failure here leaves only the
        // lambda, and the empty result then fails the check after it.
        ASSERT_NE(std::getenv("JSC_forceRAMSize"), nullptr);
        r = exec::run(nullptr, tree.root(), "", "env; echo END", false, 20);
    });
    ASSERT_TRUE(r && *r) << (r ? r->error() : "");
    const std::string out = (**r)["output"];
    // END shows that the listing is complete, so a variable missing from it was not merely cut
    // off.
    ASSERT_NE(out.find("END"), std::string::npos) << out;
    EXPECT_NE(out.find("PATH="), std::string::npos) << out;
    EXPECT_EQ(out.find("JSC_"), std::string::npos) << out;
}

TEST_F(Exec, BackgroundNamesAnotherListenerButNotTheCommandsOwn) {
    FakeAgents fakes;
    // The start check ends 1.2 s after the first output; a slow start must not end it first.
    auto t = exec::timing();
    t.background_timeout = 15s;
    exec::set_timing(t);
    // Another program, not started by the command, listens on P.
    const std::uint16_t p = free_port();
    // The same registry starts this server, but as a separate process. The port check therefore
    // has to go by the command a listener descends from, not by whether the application started
    // it.
    auto server = exec::spawn_with(nullptr, tree.root(), "server",
                                   {"/usr/bin/python3", {"-m", "http.server", std::to_string(p), "--bind", "127.0.0.1"}, {}, true},
                                   std::nullopt, false);
    ASSERT_TRUE(server) << server.error();
    // The server must be accepting before the next command runs, or the port check could come too
    // early and find no listener.
    ASSERT_TRUE(eventually([&] { return accepts(p); })) << "http.server did not listen";
    // Python is spawned without a shell, so the child's pid is the listener's own pid, which the
    // warning is expected to name.
    const pid_t server_pid = *(*server)->lock_ignoring_poison()->child;

    // The command only prints the port number and never listens on it, so the sole listener is the
    // other program.
    auto clash = exec::run(nullptr, tree.root(), "", "echo Listening on port " + std::to_string(p) + "; sleep 1000",
                           true, std::nullopt);
    ASSERT_TRUE(clash) << clash.error();
    EXPECT_EQ((*clash)["status"], "running");
    EXPECT_EQ((*clash)["note"], "WARNING: port " + std::to_string(p) +
                                    " is ALSO used by another program not started by this command: python3 (pid " +
                                    std::to_string(server_pid) + "). http://localhost:" + std::to_string(p) +
                                    " may show THAT program, not this one. Start this server on a free port instead "
                                    "(e.g. PORT=<free port>), then check the page title is your app.");

    // The command's own child listens: lsof sees it, the note stays plain.
    const fs::path record = tree / "record.json";
    // The trailing "; true" keeps the shell in place as the parent. Without it a shell may replace
    // itself with its last command, and the listener would then be the command's own process and
    // not a child of it.
    auto own = exec::run(nullptr, tree.root(), "",
                         "FAKE_AGENT_LISTEN=0 FAKE_AGENT_IGNORE_EOF=1 FAKE_AGENT_RECORD=" + record.string() + " " +
                             fakes.program("claude").string() + "; true",
                         true, std::nullopt);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ((*own)["note"], "running in the background; read it with process_output, stop it with process_stop");
    const Json seen = read_record(record);
    // Makes sure the plain note is not down to lsof finding nothing: the listing does name the
    // fake's pid, so it was left out because it belongs to the command.
    auto listed = ac::port_clash::run_lsof(seen["port"].get<std::uint16_t>(), 5s);
    ASSERT_TRUE(listed);
    EXPECT_EQ(ac::port_clash::listening_pids(*listed), std::vector<pid_t>{seen["pid"].get<pid_t>()});

    // The output mentions a port here too, but the command has already ended, and that decides the
    // note.
    auto ended = exec::run(nullptr, tree.root(), "", "echo port 1; exit 4", true, std::nullopt);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ((*ended)["status"], "exited");
    EXPECT_TRUE((*ended)["note"].get<std::string>().starts_with("it already ended, so it is NOT running"));
}

TEST_F(Exec, PruningKeepsFiftyAndNeverARunningOne) {
    std::vector<exec::Handle> done;
    for (int i = 0; i < 50; ++i) done.push_back(started(tree.root(), "true"));
    // Only finished entries can be pruned, so all fifty must have ended before the next start.
    for (const auto& h : done) finished(h);
    Json before = exec::list();
    ASSERT_EQ(before.size(), 50u);
    // The oldest start, ties by id.
    auto oldest = std::min_element(before.begin(), before.end(), [](const Json& a, const Json& b) {
        // Starts in a tight loop can fall in the same millisecond, so the time alone does not
        // settle which entry is the oldest.
        return std::pair(a["started_ms"].get<std::uint64_t>(), a["id"].get<std::string>()) <
               std::pair(b["started_ms"].get<std::uint64_t>(), b["id"].get<std::string>());
    });
    const std::string oldest_id = (*oldest)["id"];
    // This would be the 51st entry, so one finished entry has to make room and the count stays at
    // fifty.
    auto newest = started(tree.root(), "sleep 1000");
    Json after = exec::list();
    EXPECT_EQ(after.size(), 50u);
    EXPECT_EQ(after[0]["id"], id_of(newest)) << "newest start first";
    EXPECT_EQ(exec::get(oldest_id).error(), "unknown_process");

    exec::clear_finished();
    // The 49 finished entries still left are cleared, and the running sleep stays.
    EXPECT_EQ(exec::list().size(), 1u);
    for (int i = 0; i < 50; ++i) started(tree.root(), "sleep 1000");
    // Fifty new processes join the one already running. None of the 51 has finished, so the limit
    // is exceeded and nothing is dropped.
    EXPECT_EQ(exec::list().size(), 51u) << "running entries are never pruned";
}

TEST_F(Exec, RunningUnderComparesFoldersCaseInsensitively) {
    tree.dir("app/src");
    tree.dir("apple");
    auto apple = started(tree.root(), "sleep 1000", "apple");
    const fs::path base = fs::canonical(tree.root());
    // "apple" begins with the letters "app" but is a different folder, so a comparison of plain
    // string prefixes would wrongly match. The trailing slash and the capital A must make no
    // difference either.
    EXPECT_FALSE(exec::running_under(base / "App/"));
    auto app = started(tree.root(), "sleep 1000", "app/src");
    EXPECT_TRUE(exec::running_under(base / "App/"));
    EXPECT_TRUE(exec::running_under(base / "APP" / "src"));
    // The match runs one way only: a process counts for its own folder and the folders above it,
    // not for a folder below the one it runs in.
    EXPECT_FALSE(exec::running_under(base / "app/src/deeper"));
    EXPECT_TRUE(exec::running_under("/"));
    ASSERT_TRUE(exec::stop(nullptr, id_of(app)));
    EXPECT_FALSE(exec::running_under(base / "App/")) << "finished processes never match";
}

// ---- the chat input with the fake Claude Code ---------------------------------------------

class Chat : public Exec {
protected:
    FakeAgents fakes;
    fs::path record = tree / "record.json";

    // Starts the fake with the test's own environment plus the given switches, and with the prompt
    // as its first input line.
    exec::Handle chat(const std::vector<std::string>& env_extra, const std::string& prompt = "first") {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("FAKE_AGENT_RECORD=" + record.string());
        env.insert(env.end(), env_extra.begin(), env_extra.end());
        exec::CommandLine line{fakes.program("claude").string(),
                               {"-p", "--input-format", "stream-json", "--output-format", "stream-json"},
                               env,
                               true};
        // The last argument keeps the input open after the first line, so that cli::send and
        // cli::answer can write to it later.
        auto h = exec::spawn_with(nullptr, tree.root(), "claude", line, cli::user_line(prompt), true);
        if (!h) ADD_FAILURE() << h.error();
        return h ? *h : nullptr;
    }
    // Copies the text while the lock is held, since more output may be added at any time.
    std::string output(const exec::Handle& h) { return std::string(h->lock_ignoring_poison()->kept_output.view()); }
    // Counts finished turns by the result marker in the raw output, so it can be called while the
    // process is still running.
    std::size_t results(const exec::Handle& h) {
        std::size_t n = 0;
        const std::string out = output(h);
        for (auto at = out.find("\"type\":\"result\""); at != std::string::npos; at = out.find("\"type\":\"result\"", at + 1))
            ++n;
        return n;
    }
};

TEST_F(Chat, AnEchoedMessageKeepsTheInputOpenForItsTurn) {
    for (const char* echo : {"string", "array"}) {
        SCOPED_TRACE(echo);
        // The turn delay of 1.2 s leaves time to send the second message while the first turn is
        // still under way.
        auto h = chat({std::string("FAKE_AGENT_ECHO=") + echo, "FAKE_AGENT_TURN_DELAY=1.2"});
        const std::string id = id_of(h);
        EXPECT_TRUE(cli::is_open(id));
        // Sent during the first turn: that turn's result leaves the input open.
        ASSERT_TRUE(cli::send(id, "  second  "));
        ASSERT_TRUE(eventually([&] { return results(h) >= 1; })) << output(h);
        // Sent after the first result while "second" still awaits its turn. An input closed at the
        // first result would refuse this message.
        ASSERT_TRUE(cli::send(id, "third")) << "the first result closed the input while a message was pending";
        // Nothing here closes the input explicitly. The process can end only because the input is
        // closed once no message is pending.
        const Json r = finished(h);
        EXPECT_EQ(r["status"], "exited");
        EXPECT_EQ(r["exit_code"], 0) << "the fake exits at end of input";
        // One result for each of the three messages, so none was lost or merged with another.
        EXPECT_EQ(results(h), 3u);
        EXPECT_FALSE(cli::is_open(id));
        EXPECT_EQ(cli::send(id, "late").error(), "input_closed");
        const Json seen = read_record(record);
        EXPECT_EQ(seen["input"], (Json{cli::user_line("first"), cli::user_line("second"), cli::user_line("third")}));
    }
}

TEST_F(Chat, ControlAnswersReachTheAgentAndItsGroupIsItsOwn) {
    auto h = chat({"FAKE_AGENT_CONTROL=1"});
    const std::string id = id_of(h);
    // The answer must carry the id of a request the agent has made, so the test waits until that
    // id shows up in the output.
    ASSERT_TRUE(eventually([&] { return output(h).find("\"req-1\"") != std::string::npos; })) << output(h);
    ASSERT_TRUE(cli::answer(id, "req-1", Json{{"behavior", "allow"}, {"updatedInput", Json::object()}}));
    const Json r = finished(h);
    EXPECT_EQ(r["exit_code"], 0);
    const Json seen = read_record(record);
    // The first entry is the prompt and the second the control answer, so nothing else was written
    // to the agent.
    ASSERT_EQ(seen["input"].size(), 2u);
    EXPECT_EQ(seen["input"][1], *cli::control_response_line("req-1", Json{{"behavior", "allow"}, {"updatedInput", Json::object()}}));
    // Leading its own group lets a stop signal everything the agent has started without reaching
    // the test program.
    EXPECT_EQ(seen["pgid"], seen["pid"]) << "the agent leads a process group of its own";
    EXPECT_EQ(seen["cwd"], fs::canonical(tree.root()).string());
}

TEST_F(Chat, EveryKindAnswersInItsOwnLines) {
    tree.file("prompt.txt", "from the file");
    // An empty input means that the program gets its prompt from a file named in its arguments.
    // Claude appears twice because its answer format depends on whether it is given the stream
    // arguments.
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::optional<std::string> input;
        std::string line;  // one line the kind prints
    } cases[] = {
        {"claude", {"-p", "--input-format", "stream-json"}, cli::user_line("q"),
         R"({"type":"result","subtype":"success","is_error":false,"result":"fake answer","num_turns":1,"total_cost_usd":0.0123})"},
        {"claude", {"-p"}, "q", "fake answer"},
        {"codex", {"exec", "--json", "-"}, "q",
         R"({"type":"item.completed","item":{"id":"item_0","type":"agent_message","text":"fake answer"}})"},
        {"cursor-agent", {"-p"}, "q", R"({"type":"result","subtype":"success","is_error":false,"result":"fake answer"})"},
        {"grok", {"--prompt-file", (tree / "prompt.txt").string()}, std::nullopt,
         R"({"type":"result","subtype":"success","is_error":false,"result":"fake answer"})"},
        {"copilot", {}, "q", R"({"type":"session.task_complete","data":{"summary":"fake answer"}})"},
        {"agy", {}, "{\"event\":\"user\",\"message\":{\"content\":\"q\"}}\n",
         R"({"event":"result","result":{"status":"SUCCESS","response":"fake answer"}})"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("FAKE_AGENT_RECORD=" + record.string());
        env.push_back("FAKE_AGENT_SPLIT=lines");
        // Of these cases only claude with the stream arguments keeps its input open for further
        // messages; the others get a single input or none.
        auto h = exec::spawn_with(nullptr, tree.root(), c.program, {fakes.program(c.program).string(), c.args, env, true},
                                  c.input, c.program == "claude" && c.args.size() > 1);
        ASSERT_TRUE(h) << h.error();
        const Json r = finished(*h);
        EXPECT_EQ(r["exit_code"], 0) << c.program;
        // The added line break makes sure the expected text runs to the end of its line, with
        // nothing after it.
        EXPECT_NE(r["output"].get<std::string>().find(c.line + "\n"), std::string::npos) << c.program << r["output"];
        const Json seen = read_record(record);
        EXPECT_EQ(seen["argv"], Json(c.args)) << c.program;
        // Where no input was given, the recorded text must be what the program read from the
        // prompt file.
        EXPECT_EQ(seen["input"][0], c.input.value_or("from the file")) << c.program;
    }
}

// ---- the commands and the shell hooks ---------------------------------------------------------

class Commands : public Exec {
protected:
    HeadlessApp app;
    std::string root_id;

    void SetUp() override {
        // This override replaces the base version, so it must be called here to empty the registry
        // and shorten the waits before the app is used.
        Exec::SetUp();
        auto list = ac::add_picked(&app.app(), tree.root());
        ASSERT_TRUE(list) << list.error();
        // The commands name a project folder by this id and not by its path.
        root_id = (*list)[0]["id"];
    }
    Json ok(const std::string& cmd, Json args) {
        auto a = app.invoke(cmd, std::move(args));
        EXPECT_TRUE(a.ok) << cmd << ": " << a.value.dump();
        return a.value;
    }
    // The counterpart of ok: fails the test if the command succeeds. An error that is not a string
    // is returned as its JSON text, so callers can compare it all the same.
    std::string refused(const std::string& cmd, Json args) {
        auto a = app.invoke(cmd, std::move(args));
        EXPECT_FALSE(a.ok) << cmd << ": " << a.value.dump();
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }
    // Picks the events of one process in the order they were emitted, since other processes may
    // emit under the same name.
    std::vector<Json> events(const std::string& name, const std::string& id) {
        std::vector<Json> out;
        for (auto& [n, payload] : app.events())
            if (n == name && payload["id"] == id) out.push_back(payload);
        return out;
    }
};

TEST_F(Commands, RunOutputStopListAndClear) {
    tree.dir("sub");
    Json r = ok("agent_exec_run", {{"rootId", root_id}, {"command", "echo hi; pwd"}, {"cwd", "sub"}});
    EXPECT_EQ(r["status"], "exited");
    const std::string id = r["id"];
    const std::string sub = fs::canonical(tree / "sub").string();
    EXPECT_EQ(r["output"], "hi\n" + sub + "\n");
    EXPECT_EQ(r["cwd"], sub);
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    // Pins the order of the keys as well as their names, which works because this Json type keeps
    // keys as inserted. There is no note, since the command has exited.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "command", "cwd", "status", "exit_code", "started_ms", "ended_ms",
                                              "output_bytes", "output"}));
    // State events may reach the app after the command has answered, so they are waited for and
    // not read at once.
    ASSERT_TRUE(eventually([&] { return events("agent-process-state", id).size() == 2; }));
    EXPECT_EQ(events("agent-process-state", id)[0]["status"], "running");
    EXPECT_EQ(events("agent-process-state", id)[1]["status"], "exited");
    // Joined in order, the streamed chunks must give the same text as the final answer, with no
    // gap and no repeat.
    std::string streamed;
    for (const auto& e : events("agent-process-output", id)) streamed += e["chunk"].get<std::string>();
    EXPECT_EQ(streamed, r["output"]);

    Json out = ok("agent_exec_output", {{"id", id}, {"tailChars", 0}});
    // The output is "hi", a line break, the path and another line break: 4 characters plus the
    // path. The marker counts 3 plus the path as hidden, which leaves one character, the final
    // line break, even though 0 were asked for.
    EXPECT_EQ(out["output"], "[… " + std::to_string(3 + sub.size()) + " earlier characters not shown]\n\n");
    EXPECT_EQ(out["dropped_bytes"], 0);
    EXPECT_EQ(ok("agent_exec_output", {{"id", id}, {"tailChars", 50000}})["output"], r["output"]);
    // A null tail counts as none given, and this short output comes back whole.
    EXPECT_EQ(ok("agent_exec_output", {{"id", id}, {"tailChars", nullptr}})["output"], r["output"]);

    Json bg = ok("agent_exec_run", {{"rootId", root_id}, {"command", "echo up; sleep 1000"}, {"background", true},
                                    {"timeoutS", 600}});
    EXPECT_EQ(bg["status"], "running");
    // The list puts the newest start first, so the background process precedes the one that has
    // already exited.
    EXPECT_EQ(ok("agent_exec_list", Json::object())[0]["id"], bg["id"]);
    Json stopped = ok("agent_exec_stop", {{"id", bg["id"]}});
    EXPECT_EQ(stopped["status"], "stopped");
    // Stopping an ended process answers its unchanged summary.
    Json summary = ok("agent_exec_output", {{"id", id}});
    summary.erase("output");
    summary.erase("dropped_bytes");
    EXPECT_EQ(ok("agent_exec_stop", {{"id", id}}), summary);
    // Both processes have ended by now, so the list that comes back is empty.
    EXPECT_EQ(ok("agent_exec_clear_finished", Json::object()), Json::array());
    EXPECT_EQ(refused("agent_exec_output", {{"id", id}}), "unknown_process");
}

TEST_F(Commands, BadInput) {
    EXPECT_EQ(refused("agent_exec_run", {{"rootId", "nope"}, {"command", "true"}}), "unknown_project_folder");
    EXPECT_EQ(refused("agent_exec_run", {{"rootId", root_id}, {"command", "  "}}), "empty_command");
    EXPECT_EQ(refused("agent_exec_run", {{"rootId", root_id}, {"command", "true"}, {"cwd", "../up"}}),
              "path_outside_project");
    const std::string negative = refused("agent_exec_run", {{"rootId", root_id}, {"command", "true"}, {"timeoutS", -1}});
    // Only the names of the argument and the command are checked, not the wording of the message
    // around them.
    EXPECT_NE(negative.find("timeoutS"), std::string::npos) << negative;
    EXPECT_NE(negative.find("agent_exec_run"), std::string::npos) << negative;
    EXPECT_EQ(exec::list().size(), 0u) << "nothing was started";
    EXPECT_EQ(refused("agent_exec_stop", {{"id", "nope"}}), "unknown_process");
    EXPECT_EQ(refused("cli_chat_send", {{"id", "nope"}, {"text", "hi"}}), "input_closed");
    // The id is as unknown as in the check before, yet the error is about the text, so the message
    // is checked before the process is looked up. The two answer checks below show the same order.
    EXPECT_EQ(refused("cli_chat_send", {{"id", "nope"}, {"text", " "}}),
              "message is required (at most 200000 characters)");
    EXPECT_EQ(refused("cli_chat_answer", {{"id", "nope"}, {"requestId", "r"}, {"response", Json::array()}}),
              "request_id and an object response are required");
    EXPECT_EQ(refused("cli_chat_answer", {{"id", "nope"}, {"requestId", "r"}, {"response", Json::object()}}),
              "input_closed");
    // Closing an input that does not exist counts as done and is not an error.
    EXPECT_EQ(ok("cli_chat_close_input", {{"id", "nope"}}), Json(nullptr));
}

TEST_F(Commands, APageLoadClosesEveryInputAndStopAllIsSilent) {
    FakeAgents fakes;
    std::vector<std::string> ids;
    // Two processes, so that closing only one of the open inputs would be noticed.
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        // The first turn practically never ends, so no finished turn can close the input and the
        // page load must be what does it.
        env.push_back("FAKE_AGENT_TURN_DELAY=1000");
        auto h = exec::spawn_with(&app.app(), tree.root(), "claude",
                                  {fakes.program("claude").string(), {"--input-format", "stream-json"}, env, true},
                                  cli::user_line("wait"), true);
        ASSERT_TRUE(h) << h.error();
        ids.push_back(id_of(*h));
        EXPECT_TRUE(cli::is_open(ids.back()));
    }
    quorvy::lib::handle_page_load(app.app(), {"other", "", quorvy::framework::PageLoadEvent::Phase::Started});
    EXPECT_TRUE(cli::is_open(ids[0])) << "only the main page's load counts";
    quorvy::lib::handle_page_load(app.app(), {"main", "", quorvy::framework::PageLoadEvent::Phase::Started});
    for (const auto& id : ids) {
        EXPECT_FALSE(cli::is_open(id));
        EXPECT_EQ(refused("cli_chat_send", {{"id", id}, {"text", "hi"}}), "input_closed");
    }
    // Counted after the refused sends, so that any difference later comes from stopping.
    const auto before = app.events().size();
    exec::stop_all();
    // Checked without polling: the processes must already be marked as stopped when stop_all
    // returns.
    for (const auto& id : ids) EXPECT_EQ((*exec::get(id))->lock_ignoring_poison()->status, exec::Status::Stopped);
    std::this_thread::sleep_for(300ms);  // a watcher or pump that would still emit
    // These processes were spawned with the app and could emit to it, so an unchanged count means
    // that stopping them this way sent no state event.
    EXPECT_EQ(app.events().size(), before);
}

TEST_F(Exec, TheExitSequenceStopsAgentProcesses) {
    // Declared outside the block so that the entry can still be read after the app has been
    // destroyed. The app is local for the same reason: a fixture member would live until after the
    // test body.
    exec::Handle h;
    {
        HeadlessApp app;
        auto list = ac::add_picked(&app.app(), tree.root());
        ASSERT_TRUE(list) << list.error();
        Json r = app.invoke("agent_exec_run", {{"rootId", (*list)[0]["id"]}, {"command", "echo up; sleep 1000"},
                                               {"background", true}}).value;
        ASSERT_EQ(r["status"], "running") << r.dump();
        h = *exec::get(r["id"].get<std::string>());
    }
    // No waiting here: by the time the app's destructor has returned, the process must already be
    // stopped.
    EXPECT_EQ(h->lock_ignoring_poison()->status, exec::Status::Stopped);
}

}  // namespace
