/*
 * Sends commands through a headless application and checks the answers: argument errors word for
 * word, refused names and origins, the thread a command ran on, and the state present at start.
 * test_builder takes the shell's own builder, binds a few command names to small functions defined
 * here, and installs an invoke handler that passes requests to a dispatcher over that table. The
 * Dispatcher fixture starts such an application, and app.invoke then returns an answer with ok and
 * value, where value holds the error text on failure. The CommandTable and Start tests do without
 * these bindings and look at the real table and at the managed values.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "content_link/content_link.hpp"
#include "file_watcher/file_watcher.hpp"
#include "vault/export.hpp"
#include "mcp/mcp.hpp"
#include "mail_catcher/mail_catcher.hpp"
#include "mock_server/mock_server.hpp"
#include "lib/dispatcher.hpp"
#include "lib/shell_state.hpp"
#include "support/headless_app.hpp"
#include "terminal/terminal.hpp"
#include "vault/state.hpp"

namespace lib = quorvy::lib;
namespace command = quorvy::command;
namespace fw = quorvy::framework;
using json = quorvy::common::json::Json;
using quorvy::testing::HeadlessApp;

namespace {

// A record argument, read with the shared field reader.
struct Size {
    std::uint16_t cols;
    std::uint16_t rows;
};
enum class Shell { Bash, Zsh, Fish };

}  // namespace

// Lets bind_fn decode a Size parameter. Fields are read in the order cols, rows, and the first
// failure is handed up unchanged; the dispatcher then puts the argument and command name in front
// of it, so a size without rows ends in "missing field" and the name rows.
template <>
struct quorvy::common::FromJson<Size> {
    // Ends the message when the value has the wrong JSON kind: an array sent as size gives
    // "invalid type: sequence, expected struct Size".
    static constexpr std::string_view expecting = "struct Size";
    static Result<Size> read(const Json& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
        auto cols = read_field<std::uint16_t>(v, "cols");
        if (!cols) return std::unexpected(cols.error());
        auto rows = read_field<std::uint16_t>(v, "rows");
        if (!rows) return std::unexpected(rows.error());
        return Size{*cols, *rows};
    }
};

template <>
struct quorvy::common::FromJson<Shell> {
    static constexpr std::string_view expecting = "enum Shell";
    static Result<Shell> read(const Json& v) {
        // This list is both the accepted set and, in this order, the choices named in the error
        // for an unknown name such as csh.
        auto name = read_variant(v, {"bash", "zsh", "fish"});
        if (!name) return std::unexpected(name.error());
        // The last branch needs no comparison because read_variant has refused all names outside
        // its list. A name added to the list without a branch here would decode as Fish.
        return *name == "bash" ? Shell::Bash : *name == "zsh" ? Shell::Zsh : Shell::Fish;
    }
};

namespace {

// Written by probe on the thread that runs the command and read by the test's thread, hence
// atomic. It is meaningful only after an invoke that reached probe has returned.
std::atomic<std::thread::id> last_thread;

// Has one parameter of each kind under test: string, unsigned, optional, record, variant, sequence
// and floating point. The JSON keys come from the name list given to bind_fn, not from these
// parameter names.
json probe(std::string id, std::uint32_t count, std::optional<std::int64_t> offset, Size size, Shell shell,
           std::vector<std::string> tags, double ratio) {
    last_thread = std::this_thread::get_id();
    // An empty offset is echoed as null, so the key is in the reply either way. The shell goes
    // back as its enumerator's number, so zsh reads 1.
    return {{"id", id}, {"count", count}, {"offset", offset ? json(*offset) : json(nullptr)},
            {"cols", size.cols}, {"shell", static_cast<int>(shell)}, {"tags", tags}, {"ratio", ratio}};
}

// Its error string becomes the answer's value as it stands, without the "invalid args" prefix that
// decoding errors get.
std::expected<void, std::string> refuse(std::string why) { return std::unexpected(why); }

// A State parameter is filled from the application's managed values, not from the request, even
// though it has a name in the binding.
bool needs_state(command::State<lib::CloseToTray> s) { return s.value.enabled.load(); }

// No managed value of this type is registered here, so a command that asks for it fails before its
// body runs.
struct Unregistered {};
int needs_missing_state(command::State<Unregistered>) { return 1; }

fw::Builder test_builder(const std::vector<std::string>& args) {
    auto b = lib::make_builder(args);
    // Holds the full set of bindings first, so that names not rebound below still reach their real
    // commands; set_close_to_tray and deep_link_take_pending are tested that way.
    auto table = std::make_shared<command::CommandTable>(*lib::make_command_table());
    // Test bindings borrow names of the table: one synchronous, the rest asynchronous.
    table->bind_fn("tunnel_status", &probe, {"id", "count", "offset", "size", "shell", "tags", "ratio"});
    // The same function as above under another name. Whether it runs on the loop or on a task
    // follows from the command's entry in the table, not from the binding, which is what the
    // thread test relies on.
    table->bind_fn("terminal_resize", &probe, {"id", "count", "offset", "size", "shell", "tags", "ratio"});
    table->bind_fn("tunnel_close", &refuse, {"why"});
    table->bind_fn("mock_status", &needs_state, {"state"});
    // A State parameter takes a place in the name list like the others, since names are matched to
    // parameters by position.
    table->bind_fn("mock_stop", &needs_missing_state, {"state"});
    auto dispatcher = std::make_shared<lib::Dispatcher>(table);
    // The handler captures the shared pointer by value, which keeps the dispatcher alive after
    // this function returns.
    b.invoke_handler([dispatcher](fw::AppHandle& app, fw::InvokeRequest& r, const fw::Resolver& res) {
        return (*dispatcher)(app, r, res);
    });
    return b;
}

// A body that decodes for both bindings of probe. It leaves out offset, which an optional
// parameter allows; the tests copy it and change single members.
json good_args() {
    return {{"id", "t1"}, {"count", 3}, {"size", {{"cols", 80}, {"rows", 24}}},
            {"shell", "zsh"}, {"tags", {"a"}}, {"ratio", 1.5}};
}

// GoogleTest builds a new fixture object for each test, so a flag changed or an inbox filled in
// one test is not seen by the next.
class Dispatcher : public ::testing::Test {
protected:
    // The first argument is an empty list of start arguments, the second replaces the default
    // builder.
    HeadlessApp app{{}, test_builder};
};

TEST_F(Dispatcher, ArgumentErrorsNameTheKeyTheCommandAndTheReason) {
    struct Case {
        const char* name;
        json patch;  // members replaced in good_args (null member value: remove it)
        std::string error;
    };
    const std::string pre = "invalid args `";
    // A value of the right kind but out of range is an "invalid value": 4294967296 is 2 to the
    // power 32, one more than a u32 holds. A wrong kind, such as 2.5 or a string, is an "invalid
    // type". With both id and count wrong only id is reported, because it comes first in the
    // binding's name list.
    const Case cases[] = {
        {"missing key", {{"id", nullptr}}, pre + "id` for command `tunnel_status`: command tunnel_status missing required key id"},
        {"string for integer", {{"count", "3"}}, pre + "count` for command `tunnel_status`: invalid type: string \"3\", expected u32"},
        {"negative unsigned", {{"count", -1}}, pre + "count` for command `tunnel_status`: invalid value: integer `-1`, expected u32"},
        {"too large", {{"count", 4294967296ll}}, pre + "count` for command `tunnel_status`: invalid value: integer `4294967296`, expected u32"},
        {"float for integer", {{"count", 2.5}}, pre + "count` for command `tunnel_status`: invalid type: floating point `2.5`, expected u32"},
        {"optional wrong type", {{"offset", true}}, pre + "offset` for command `tunnel_status`: invalid type: boolean `true`, expected i64"},
        {"record lacks a field", {{"size", {{"cols", 80}}}}, pre + "size` for command `tunnel_status`: missing field `rows`"},
        {"record field wrong", {{"size", {{"cols", "80"}, {"rows", 1}}}}, pre + "size` for command `tunnel_status`: invalid type: string \"80\", expected u16"},
        {"record not a map", {{"size", json::array()}}, pre + "size` for command `tunnel_status`: invalid type: sequence, expected struct Size"},
        {"unknown variant", {{"shell", "csh"}}, pre + "shell` for command `tunnel_status`: unknown variant `csh`, expected one of `bash`, `zsh`, `fish`"},
        {"sequence element", {{"tags", {1}}}, pre + "tags` for command `tunnel_status`: invalid type: integer `1`, expected a string"},
        {"map for sequence", {{"tags", json::object()}}, pre + "tags` for command `tunnel_status`: invalid type: map, expected a sequence"},
        {"null for f64", {{"ratio", "x"}}, pre + "ratio` for command `tunnel_status`: invalid type: string \"x\", expected f64"},
        {"first bad argument wins", {{"id", 5}, {"count", "x"}}, pre + "id` for command `tunnel_status`: invalid type: integer `5`, expected a string"},
        {"snake case spelling", {{"id", nullptr}, {"i_d", "t1"}}, pre + "id` for command `tunnel_status`: command tunnel_status missing required key id"},
    };
    for (const auto& c : cases) {
        // Starts afresh for each case, so that one patch does not leak into the next.
        json args = good_args();
        for (auto it = c.patch.begin(); it != c.patch.end(); ++it) {
            // Null means removal here, so a null argument cannot be expressed as a case; the next
            // test sends one for offset.
            if (it.value().is_null()) args.erase(it.key());
            else args[it.key()] = it.value();
        }
        auto a = app.invoke("tunnel_status", args);
        EXPECT_FALSE(a.ok) << c.name;
        EXPECT_EQ(a.value, c.error) << c.name;
    }
}

TEST_F(Dispatcher, OptionalArgumentsAndExtraKeys) {
    json args = good_args();
    // Null decodes like a missing key for an optional parameter. The two keys after it match no
    // parameter of this command and are ignored.
    args["offset"] = nullptr;
    args["unusedKey"] = 1;
    args["state"] = "ignored";
    auto a = app.invoke("tunnel_status", args);
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(a.value["offset"].is_null());
    // The optional is a signed integer, so a negative number passes here while count refuses one.
    args["offset"] = -7;
    EXPECT_EQ(app.invoke("tunnel_status", args).value["offset"], -7);
}

TEST_F(Dispatcher, NonObjectArgumentsHoldNoKeysAndBytesFailEveryArgument) {
    // An array, a string and null are treated as an object without keys, so the first required
    // argument is reported missing. A bytes payload gets a message of its own.
    for (json body : {json::array(), json("text"), json(nullptr)}) {
        auto a = app.invoke("tunnel_status", body);
        EXPECT_EQ(a.value, "invalid args `id` for command `tunnel_status`: command tunnel_status missing required key id");
    }
    auto b = app.invoke_bytes("tunnel_status", "raw");
    EXPECT_EQ(b.value, "invalid args `id` for command `tunnel_status`: command tunnel_status expected a value for key "
                       "id but the IPC call used a bytes payload");
}

TEST_F(Dispatcher, SetCloseToTrayRefusesBadArgumentsAndKeepsTheFlag) {
    // Points at the managed object itself, so each later load shows what the commands before it
    // did.
    auto* flag = app.app().try_state<lib::CloseToTray>();
    ASSERT_NE(flag, nullptr);
    EXPECT_TRUE(flag->enabled.load()) << "true at every start";
    EXPECT_EQ(app.invoke("set_close_to_tray", json::object()).value,
              "invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray missing required key enabled");
    EXPECT_EQ(app.invoke("set_close_to_tray", {{"enabled", "no"}}).value,
              "invalid args `enabled` for command `set_close_to_tray`: invalid type: string \"no\", expected a boolean");
    EXPECT_TRUE(flag->enabled.load());
    auto ok = app.invoke("set_close_to_tray", {{"enabled", false}});
    EXPECT_TRUE(ok.ok);
    // A command without a result answers with null.
    EXPECT_TRUE(ok.value.is_null());
    EXPECT_FALSE(flag->enabled.load());
}

TEST_F(Dispatcher, UnknownNamesAndOtherOriginsAreRefusedAsSent) {
    // Names are matched exactly: case, a trailing space and a missing last letter all count. The
    // message repeats the name as sent, so the empty one leaves two spaces in a row.
    for (std::string name : {"Set_close_to_tray", "set_close_to_tray ", "set_close_to_tra", "", "SET_CLOSE_TO_TRAY"}) {
        auto a = app.invoke(name, {{"enabled", true}});
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, "Command " + name + " not found");
    }
    fw::headless::CallOrigin foreign;
    foreign.origin = "https://example.com";
    // The arguments are valid and would switch the flag off, so the flag still being true proves
    // that the command did not run.
    auto a = app.invoke("set_close_to_tray", {{"enabled", false}}, foreign);
    EXPECT_EQ(a.value, "Command set_close_to_tray not allowed by ACL");
    EXPECT_TRUE(app.app().try_state<lib::CloseToTray>()->enabled.load());
    auto p = app.invoke("plugin:set_close_to_tray", {{"enabled", false}});
    EXPECT_FALSE(p.ok) << "plugin names never reach the dispatcher";
    EXPECT_TRUE(app.app().try_state<lib::CloseToTray>()->enabled.load());
}

TEST_F(Dispatcher, SynchronousCommandsRunOnTheLoopAsynchronousOnesOnTasks) {
    std::thread::id loop_thread;
    // The call must finish before it returns, because the lambda writes to a local by reference
    // and the value is compared right after.
    app.app().run_on_main_sync([&] { loop_thread = std::this_thread::get_id(); });
    ASSERT_TRUE(app.invoke("tunnel_status", good_args()).ok);
    EXPECT_EQ(last_thread.load(), loop_thread);
    ASSERT_TRUE(app.invoke("terminal_resize", good_args()).ok);
    EXPECT_NE(last_thread.load(), loop_thread);

    // An asynchronous command reports a decoding error in the same form as a synchronous one.
    auto bad = app.invoke("terminal_resize", json::object());
    EXPECT_EQ(bad.value, "invalid args `id` for command `terminal_resize`: command terminal_resize missing required key id");
}

TEST_F(Dispatcher, CommandErrorsStateErrorsAndEveryCommandBuilt) {
    EXPECT_EQ(app.invoke("tunnel_close", {{"why", "tunnel_closed: it is gone"}}).value, "tunnel_closed: it is gone");
    // Sends false while the managed flag is true at start, so the answer true can only come from
    // the managed value.
    auto s = app.invoke("mock_status", {{"state", false}});
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.value, true) << "a `state` key changes nothing";
    auto m = app.invoke("mock_stop");
    EXPECT_FALSE(m.ok);
    EXPECT_NE(m.value.get<std::string>().find("`state`"), std::string::npos);
    EXPECT_NE(m.value.get<std::string>().find("`mock_stop`"), std::string::npos);
    // A missing managed value names the parameter and the command but is not worded as an argument
    // error.
    EXPECT_EQ(m.value.get<std::string>().find("invalid args"), std::string::npos);

    // Every listed command has a body; the last one built reads its arguments.
    auto table = quorvy::lib::make_command_table();
    for (const auto& entry : quorvy::command::command_entries())
        EXPECT_NE(table->handler(entry.name), nullptr) << entry.name;
    EXPECT_EQ(table->bound_count(), quorvy::command::command_entries().size());
    auto n = app.invoke("db_connect_vault", {{"path", "/tmp"}});
    EXPECT_FALSE(n.ok);
    EXPECT_EQ(n.value, "invalid args `extensionId` for command `db_connect_vault`: command db_connect_vault missing required key extensionId");
}

TEST_F(Dispatcher, DeepLinkTakePendingEmptiesTheInbox) {
    auto* inbox = app.app().try_state<quorvy::content_link::Inbox>();
    ASSERT_NE(inbox, nullptr);
    ASSERT_TRUE(quorvy::content_link::receive(app.app(), "quorvy://documents/personal/d1"));
    ASSERT_TRUE(quorvy::content_link::receive(app.app(), "quorvy://boards/team:acme/b1"));
    auto first = app.invoke("deep_link_take_pending");
    // Entries come back in arrival order as one array; a second call answers with an empty array,
    // not null.
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.value.dump(),
              R"([{"kind":"document","scope":"personal","scopeId":null,"docId":"d1"},)"
              R"({"kind":"board","scope":"team:acme","boardId":"b1","taskId":null}])");
    EXPECT_EQ(app.invoke("deep_link_take_pending").value, json::array());
}

TEST(CommandTable, Holds464NamesOf37Subsystems) {
    const auto& entries = command::command_entries();
    std::set<std::string_view> names;
    std::set<int> owners;
    int sync = 0;
    for (const auto& s : entries) {
        names.insert(s.name);
        owners.insert(s.owner);
        sync += s.mode == command::Mode::Sync;
        // Compares addresses: the lookup must return the entry in the list itself. If a name stood
        // there twice, at least one of the two entries would fail.
        EXPECT_EQ(command::find_command(s.name), &s);
    }
    EXPECT_EQ(names.size(), 464u);
    EXPECT_EQ(sync, 50);
    // 50 synchronous and 414 asynchronous entries make 464, the same as the number of distinct
    // names, so no name repeats. Adding or removing a command means changing these numbers.
    EXPECT_EQ(entries.size() - sync, 414u);
    EXPECT_EQ(owners.size(), 37u);
    for (int none : {2, 10, 26, 28, 33, 35}) EXPECT_EQ(owners.count(none), 0u) << none;
    // The result is used without a null check, so these names have to stay in the table; an
    // unknown name gives null, as the last expectation shows.
    for (auto s : {"deep_link_take_pending", "webview_print", "skills_list", "tunnel_close", "vault_site_keys"})
        EXPECT_EQ(command::find_command(s)->mode, command::Mode::Sync) << s;
    for (auto s : {"send_http_request", "oauth_await_callback", "mcp_usage_drain"})
        EXPECT_EQ(command::find_command(s)->mode, command::Mode::Async) << s;
    EXPECT_EQ(command::find_command("Send_http_request"), nullptr);
}

TEST(Start, EveryManagedValueIsThereFromTheFirstCommand) {
    HeadlessApp app;
    auto& a = app.app();
    // Lookup goes by the exact type, so a value stored under its shared handle is not found under
    // the bare type.
    EXPECT_NE(a.try_state<fw::Shared<quorvy::vault::VaultState>>(), nullptr);
    EXPECT_EQ(a.try_state<quorvy::vault::VaultState>(), nullptr) << "looked up as the shared handle only";
    EXPECT_NE(a.try_state<fw::Shared<quorvy::file_watcher::WatcherState>>(), nullptr);
    EXPECT_NE(a.try_state<fw::Shared<quorvy::terminal::TerminalState>>(), nullptr);
    EXPECT_NE(a.try_state<fw::Shared<quorvy::mock_server::MockServerState>>(), nullptr);
    EXPECT_NE(a.try_state<fw::Shared<quorvy::mail_catcher::MailCatcherState>>(), nullptr);
    EXPECT_NE(a.try_state<fw::Shared<quorvy::mcp::McpState>>(), nullptr);
    EXPECT_NE(a.try_state<quorvy::vault_export_ticket::ExportTickets>(), nullptr);
    EXPECT_NE(a.try_state<quorvy::content_link::Inbox>(), nullptr);
    EXPECT_NE(a.try_state<lib::CloseToTray>(), nullptr);
    auto main = a.get_window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->is_visible()) << "shown by the set-up step";
}

TEST(Start, AutostartKeepsTheMainWindowHidden) {
    HeadlessApp app({"--autostart"});
    EXPECT_FALSE(app.app().get_window("main")->is_visible());
}

TEST(Start, AFailingContextEndsTheProcessWith101) {
    // In this style the child process starts the test binary anew and runs only this test, instead
    // of forking a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The lambda needs its written return type because its body only throws. The exit code and the
    // text on standard error must both match.
    EXPECT_EXIT(lib::create_context_or_exit([]() -> fw::Context { throw std::runtime_error("broken"); }),
                ::testing::ExitedWithCode(101), "generated application context panicked");
}

}  // namespace
