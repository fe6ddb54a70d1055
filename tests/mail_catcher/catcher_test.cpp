// The whole catcher in the headless application: the lifecycle commands, real
// SMTP clients (swaks, Python's smtplib, curl) on loopback, the caught-mail
// store and commands, and the exports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "mail_catcher/mail_catcher.hpp"
#include "mail_catcher/store.hpp"
#include "smtp_client.hpp"
#include "sync/db/db.hpp"
#include "support/headless_app.hpp"

namespace mc = quorvy::mail_catcher;
namespace fs = std::filesystem;
using Json = quorvy::common::json::Json;
using quorvy::testing::SmtpClient;

namespace {

// The shell's exit status comes back, so 0 means the client ran its whole session without error. A
// client that isn't installed also gives a nonzero value, and the test then fails instead of being
// skipped. Output is thrown away, so rerun a failing command by hand to see why.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Binary mode keeps CR LF and NUL bytes as they are on disk. A file that cannot be opened reads as
// an empty string, not as an error, so a comparison with expected content fails on a missing file
// too.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// GoogleTest builds a new fixture for each test, so the app and its recorded events are not shared
// between tests. The helpers go in by two doors: ok and refused run commands as a frontend would,
// while store and insert reach the store directly and need no listener.
class Catcher : public ::testing::Test {
protected:
    quorvy::testing::HeadlessApp app;

    // A failure is recorded with EXPECT, which does not end the test: the error value is still
    // returned, and the lines after it run on that value.
    Json ok(const std::string& cmd, Json args = Json::object()) {
        auto a = app.invoke(cmd, std::move(args));
        EXPECT_TRUE(a.ok) << cmd << ": " << a.value.dump();
        return a.value;
    }
    // The counterpart of ok: the command must fail, and its error text is returned for comparison.
    // An error that is not a JSON string is returned as its dump.
    std::string refused(const std::string& cmd, Json args = Json::object()) {
        auto a = app.invoke(cmd, std::move(args));
        EXPECT_FALSE(a.ok) << cmd;
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }
    // Port 0 lets the system pick a free port, so tests don't collide with each other or with a
    // real mail catcher. The answer carries the port actually bound.
    std::uint16_t start() { return ok("mail_catcher_start", {{"port", 0}})["port"].get<std::uint16_t>(); }
    // Filters what the app has recorded so far and does not wait, so an event must have been
    // emitted before this call to be seen.
    std::vector<Json> events(const std::string& name) {
        std::vector<Json> out;
        for (auto& [n, payload] : app.events())
            if (n == name) out.push_back(payload);
        return out;
    }
    // Uses the SharedState held by the app, so a mail inserted here is seen by the commands that
    // follow.
    std::shared_ptr<mc::Store> store() {
        auto* state = app.app().try_state<mc::SharedState>();
        return *mc::store_for(app.app(), *state);
    }
    // Builds a small message and stores it without SMTP. A failed insert is reported and gives id
    // 0, so the caller goes on with an id that its later checks should not find.
    std::int64_t insert(const std::string& subject, const std::string& body = "hello") {
        auto s = store()->insert("env@example.com", {"rcpt@example.com"},
                                 "From: a@example.com\r\nSubject: " + subject + "\r\n\r\n" + body + "\r\n");
        EXPECT_TRUE(s) << (s ? "" : s.error());
        return s ? s->id : 0;
    }
    // The process id keeps test binaries that run side by side apart. Within one process each call
    // gives the same folder, so a test that uses it removes it at its end.
    fs::path outside() {
        auto dir = fs::temp_directory_path() / ("mail-catcher-out-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        return dir;
    }
};

TEST_F(Catcher, StatusStartAgainAndStop) {
    // Comparing the dumped text pins the key order and the explicit nulls as well as the values.
    EXPECT_EQ(ok("mail_catcher_status").dump(),
              R"({"running":false,"port":null,"host":"127.0.0.1","count":0,"unread":0,"lastError":null})");
    auto port = start();
    EXPECT_NE(port, 0);
    // Asks for a different port while running; the answer must still carry the first one, because
    // a second start leaves the listener where it is. From 65535 the test steps down, as 65536 is
    // no valid port.
    auto again = ok("mail_catcher_start", {{"port", port == 65535 ? 65534 : port + 1}});
    EXPECT_EQ(again["port"], port);
    EXPECT_EQ(again["running"], true);
    auto stopped = ok("mail_catcher_stop");
    EXPECT_EQ(stopped["running"], false);
    EXPECT_TRUE(stopped["port"].is_null());
    // The port is free once stop has answered.
    EXPECT_EQ(ok("mail_catcher_start", {{"port", port}})["port"], port);
    // The second stop meets a catcher that is already stopped and must still answer ok.
    ok("mail_catcher_stop");
    ok("mail_catcher_stop");
}

TEST_F(Catcher, PortInUseIsReportedAndKeptAsLastError) {
    // The address has port 0, so the kernel chooses a free port, and getsockname reads it back
    // below. The socket also listens, so the port is truly taken when the catcher tries to bind
    // it.
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(blocker, 1);
    socklen_t len = sizeof a;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    const std::string busy = "Port " + std::to_string(port) +
                             " is already in use (another mail catcher such as Mailpit or MailHog may be running)";
    EXPECT_EQ(refused("mail_catcher_start", {{"port", port}}), busy);
    // The refused text has to survive the failed command, so a later status can still show it.
    auto st = ok("mail_catcher_status");
    EXPECT_EQ(st["lastError"], busy);
    EXPECT_EQ(st["running"], false);
    ::close(blocker);
    // A start that works clears the kept error; the answer to stop shows it is gone.
    start();
    EXPECT_TRUE(ok("mail_catcher_stop")["lastError"].is_null());
    // 70000 does not fit in 16 bits. It must be refused, not wrapped to 70000 - 65536 = 4464. The
    // wording is left open; only an empty text fails.
    EXPECT_NE(refused("mail_catcher_start", {{"port", 70000}}), "");
}

// Starts with only a few descriptors free: the bind, or the listener's own
// descriptors after it, fail in turn. A start that answers ok listens; one
// that fails leaves the catcher stopped with its failure as the last error.
TEST_F(Catcher, AStartWhoseListenerCannotStartLeavesItStopped) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    bool failed_after_bind = false;
    // With 0 free not even one socket can be opened; each further descriptor lets the start get
    // one step further before it fails, or lets it succeed.
    for (int free = 0; free <= 4; ++free) {
        SCOPED_TRACE("descriptors free: " + std::to_string(free));
        rlimit low = before;
        // A soft limit of 1024 keeps the filling loop short wherever the test runs, as the
        // inherited limit may be far higher.
        low.rlim_cur = 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> held;
        // Opens until the limit refuses, so no descriptor is left; the loop below then gives back
        // exactly the number this round allows.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
        for (int i = 0; i < free && !held.empty(); ++i) {
            ::close(held.back());
            held.pop_back();
        }
        auto answer = app.invoke("mail_catcher_start", {{"port", 0}});
        // The held descriptors and the old limit are given back before status and the test's own
        // socket run, since those need descriptors too and would fail for the wrong reason.
        for (int fd : held) ::close(fd);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
        const Json status = ok("mail_catcher_status");
        if (answer.ok) {
            EXPECT_EQ(status["running"], true);
            const int port = status["port"].get<int>();
            // Connecting for real proves that the port accepts clients; the running flag alone
            // would not show a listener that died after binding.
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "a running catcher refuses";
            ::close(s);
            ok("mail_catcher_stop");
        } else {
            const std::string text = answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
            EXPECT_EQ(status["running"], false);
            EXPECT_TRUE(status["port"].is_null());
            EXPECT_EQ(status["lastError"], text);
            // Remembers whether any round failed with a text holding ":0: ", the requested port
            // between colons. The check after the loop needs at least one, or the rounds never
            // reached the failure this test is about.
            failed_after_bind = failed_after_bind || text.find(":0: ") != std::string::npos;
        }
    }
    EXPECT_TRUE(failed_after_bind);
    // With descriptors back to normal a start must work, so the failed rounds left nothing behind
    // that blocks it.
    start();
    ok("mail_catcher_stop");
}

TEST_F(Catcher, SwaksDeliveryIsStoredAndAnnounced) {
    const auto port = start();
    // A zero result covers the login too. The credentials are made up, and the Python test logs in
    // with different ones, so the catcher needs no account set up first.
    ASSERT_EQ(run("swaks --server 127.0.0.1 --port " + std::to_string(port) +
                  " --from dev@app.test --to user@example.com,second@example.com"
                  " --header 'Subject: Welcome to über' --body 'Hi there' --auth LOGIN --auth-user u --auth-password p"),
              0);
    auto announced = events("mailcatcher:message");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0]["subject"], "Welcome to über");
    EXPECT_EQ(announced[0]["read"], false);
    auto page = ok("mail_catcher_list", {{"limit", 10}, {"offset", 0}});
    ASSERT_EQ(page["items"].size(), 1u);
    // The event carries the same JSON as the list row, so a listener can show the new mail without
    // asking for the list again.
    EXPECT_EQ(page["items"][0].dump(), announced[0].dump());
    // Two recipients in one transaction give one message, with both addresses in the order they
    // were sent.
    EXPECT_EQ(page["items"][0]["to"], Json::array({"user@example.com", "second@example.com"}));
    EXPECT_EQ(ok("mail_catcher_status")["count"], 1);
}

TEST_F(Catcher, TheEventArrivesBeforeTheQueuedReply) {
    const auto port = start();
    SmtpClient c(port);
    // Reads the greeting first; otherwise each later command would get the reply meant for the one
    // before it.
    c.reply();
    c.command("MAIL FROM:<a@b.test>");
    c.command("RCPT TO:<c@d.test>");
    c.command("DATA");
    // Headers, body and the closing dot go out in one write, so the reply that comes back is the
    // one to the whole message.
    auto queued = c.command("Subject: s\r\n\r\nx\r\n.");
    ASSERT_TRUE(queued.starts_with("250 2.0.0 Ok: queued as ")) << queued;
    // The events are read straight after the reply with no waiting, so the test fails if the
    // catcher answers the client before it announces the mail.
    auto announced = events("mailcatcher:message");
    ASSERT_EQ(announced.size(), 1u);
    // "250 2.0.0 Ok: queued as " is 24 characters long; what follows is the id, which must be the
    // one in the event.
    EXPECT_EQ(queued.substr(24), std::to_string(announced[0]["id"].get<std::int64_t>()));
}

TEST_F(Catcher, PythonAndCurlClientsWithAttachments) {
    const auto port = start();
    const auto dir = outside();
    const auto script = dir / "send.py";
    // The stream is a temporary and closes at the end of this statement, so the script is complete
    // on disk before Python opens it. The mail file for curl is written the same way.
    std::ofstream(script) << R"PY(
import smtplib, sys
from email.message import EmailMessage
m = EmailMessage()
m["From"] = "Py Sender <py@example.com>"
m["To"] = "to@example.com"
m["Subject"] = "with file"
m.set_content("plain body")
m.add_attachment(b"\x00\x01binary", maintype="application", subtype="octet-stream", filename="data.bin")
with smtplib.SMTP("127.0.0.1", int(sys.argv[1])) as s:
    s.login("user", "pass")
    s.send_message(m)
)PY";
    ASSERT_EQ(run("python3 " + script.string() + " " + std::to_string(port)), 0);
    const auto mail = dir / "mail.txt";
    std::ofstream(mail) << "From: curl@example.com\r\nTo: x@example.com\r\nSubject: from curl\r\n\r\nbody\r\n";
    ASSERT_EQ(run("curl -s smtp://127.0.0.1:" + std::to_string(port) +
                  " --mail-from curl@example.com --mail-rcpt x@example.com --upload-file " + mail.string()),
              0);
    auto page = ok("mail_catcher_list", {{"limit", 10}, {"offset", 0}});
    ASSERT_EQ(page["items"].size(), 2u);
    // The list is newest first: curl sent second and is item 0, the Python mail is item 1.
    EXPECT_EQ(page["items"][0]["subject"], "from curl");
    auto py = page["items"][1];
    EXPECT_EQ(py["attachmentCount"], 1);
    EXPECT_EQ(py["from"], "Py Sender <py@example.com>");
    const auto id = py["id"].get<std::int64_t>();
    // Getting a message marks it read, and the answer already shows the new state. Of the two
    // mails only the curl one then stays unread, which the list below confirms.
    auto detail = ok("mail_catcher_get", {{"id", id}});
    EXPECT_EQ(detail["summary"]["read"], true);
    EXPECT_EQ(detail["attachments"][0]["filename"], "data.bin");
    EXPECT_EQ(detail["spam"]["threshold"], 5.0);
    EXPECT_EQ(ok("mail_catcher_list", {{"limit", 10}, {"offset", 0}})["unread"], 1);

    const auto saved = dir / "saved.bin";
    ok("mail_catcher_save_attachment", {{"id", id}, {"index", 0}, {"path", saved.string()}});
    // The length is given because the content starts with a NUL, where a plain C string would end.
    // The literal is split because \x01 would otherwise take the "b" as another hex digit: 2 bytes
    // plus 6 letters make 8.
    EXPECT_EQ(read_file(saved), std::string("\x00\x01" "binary", 8));
    // The message has a single attachment, so index 1 is the first one out of range. The refusal
    // must come before the target is created, which the next check verifies.
    EXPECT_EQ(refused("mail_catcher_save_attachment", {{"id", id}, {"index", 1}, {"path", (dir / "none").string()}}),
              "attachment 1 not found on message " + std::to_string(id));
    EXPECT_FALSE(fs::exists(dir / "none"));
    fs::remove_all(dir);
}

TEST_F(Catcher, MaximumSizeAcceptedOneByteMoreRefused) {
    const auto port = start();
    SmtpClient c(port);
    c.reply();
    const std::string head = "Subject: big\r\n\r\n";
    // Lines of 998 bytes plus CR LF; the last line fills up to the limit exactly.
    auto body_of = [&](std::uint64_t total) {
        // Each full line adds 1000 bytes while more than 1000 are still to come; the last line
        // takes the rest. For a total of 1500: the head is 16, one line makes 1016, then 482
        // letters and CR LF end at 1500. The total must leave at least 2 bytes for that CR LF.
        std::string data = head;
        while (data.size() + 1000 < total) data += std::string(998, 'a') + "\r\n";
        data += std::string(total - data.size() - 2, 'b') + "\r\n";
        return data;
    };
    // The oversized message goes first on the same connection, so the accepted one after it also
    // shows that a 552 leaves the session usable.
    for (std::uint64_t total : {mc::kMaxMessageSize + 1, mc::kMaxMessageSize}) {
        ASSERT_EQ(c.command("MAIL FROM:<a@b.test> SIZE=" + std::to_string(total)), total > mc::kMaxMessageSize
                                                                                        ? "552 5.3.4 Message size exceeds fixed maximum message size"
                                                                                        : "250 2.1.0 Ok");
        // The declared SIZE was refused, so MAIL is sent again without it. The server then learns
        // the size only by counting the data, and that second check gets tested too.
        if (total > mc::kMaxMessageSize) {
            ASSERT_EQ(c.command("MAIL FROM:<a@b.test>"), "250 2.1.0 Ok");
        }
        c.command("RCPT TO:<c@d.test>");
        c.command("DATA");
        c.send(body_of(total));
        // The body ends in CR LF, so this dot stands alone on its line and ends the data; the
        // verdict on the size comes only now.
        auto r = c.command(".");
        if (total > mc::kMaxMessageSize)
            EXPECT_EQ(r, "552 5.3.4 Message too big for system");
        else
            EXPECT_TRUE(r.starts_with("250 2.0.0 Ok: queued as")) << r;
    }
    auto page = ok("mail_catcher_list", {{"limit", 1}, {"offset", 0}});
    // The stored size equals the bytes sent before the closing dot line, so the dot is not
    // counted.
    EXPECT_EQ(page["items"][0]["size"], mc::kMaxMessageSize);
}

TEST_F(Catcher, SearchFoldsCaseAndTakesWildcardsLiterally) {
    // The first three subjects tell literal from wildcard matching. As a LIKE pattern, 50%_off
    // would also match "50 percent off" and "505off", where % takes nothing and _ takes the second
    // 5. Only the first subject holds the characters themselves.
    insert("50%_off today");
    insert("50 percent off");
    insert("505off");
    insert("über alles");
    insert("istanbul trip");
    auto subjects = [&](const Json& query) {
        Json args = {{"limit", 50}, {"offset", 0}};
        // A null query leaves the key out altogether, so subjects(nullptr) tests a missing
        // argument, which must list the same mails as an empty string.
        if (!query.is_null()) args["query"] = query;
        auto page = ok("mail_catcher_list", args);
        std::vector<std::string> out;
        for (auto& i : page["items"]) out.push_back(i["subject"]);
        return std::pair{out, page["total"].get<int>()};
    };
    EXPECT_EQ(subjects("50%_off").first, std::vector<std::string>{"50%_off today"});
    EXPECT_EQ(subjects("ÜBER").first, std::vector<std::string>{"über alles"});
    // The capital dotted İ lowercases in Unicode to an i followed by a combining dot, so plain
    // lowercasing would not find "istanbul". The search has to fold both to the same text.
    EXPECT_EQ(subjects("İstanbul").first, std::vector<std::string>{"istanbul trip"});
    EXPECT_EQ(subjects("off").second, 3);
    // A query of blanks alone counts as no query, so all five mails are found.
    EXPECT_EQ(subjects("   ").second, 5);
    EXPECT_EQ(subjects(nullptr).first, subjects("").first);
    // A limit of 0 is raised to 1, so a page is not empty while there are mails.
    auto page = ok("mail_catcher_list", {{"limit", 0}, {"offset", 0}});
    EXPECT_EQ(page["items"].size(), 1u);
    EXPECT_EQ(page["items"][0]["subject"], "istanbul trip");  // newest first
}

TEST_F(Catcher, KeepPrunesTheOldestAfterTheNextInsert) {
    // Values outside 50 to 5000 are moved to the nearer end and the command still succeeds; the
    // number is read from the store itself.
    ok("mail_catcher_set_keep", {{"keep", 10}});
    EXPECT_EQ(store()->keep.load(), 50u);
    ok("mail_catcher_set_keep", {{"keep", 100000}});
    EXPECT_EQ(store()->keep.load(), 5000u);
    ok("mail_catcher_set_keep", {{"keep", 50}});
    std::int64_t first = 0;
    // With keep at 50, the 51st insert pushes out the first mail at once, leaving ids first + 1 to
    // first + 50. The page is newest first, so its last item is first + 1.
    for (int i = 0; i < 51; ++i) {
        auto id = insert("m" + std::to_string(i));
        if (i == 0) first = id;
    }
    auto page = ok("mail_catcher_list", {{"limit", 100}, {"offset", 0}});
    EXPECT_EQ(page["total"], 50);
    EXPECT_EQ(page["items"].back()["id"], first + 1);
    EXPECT_EQ(refused("mail_catcher_get", {{"id", first}}), "message " + std::to_string(first) + " not found");
}

TEST_F(Catcher, GetDeleteClearAndRaw) {
    // The byte 0xE9 alone is not valid UTF-8 and cannot travel in JSON text, so the raw command
    // shows U+FFFD in its place. The stored bytes are not changed by this.
    auto a = insert("one", "caf\xe9 bytes");
    auto b = insert("two");
    EXPECT_EQ(ok("mail_catcher_raw", {{"id", a}}).get<std::string>().find("caf\uFFFD bytes") != std::string::npos, true);
    EXPECT_EQ(ok("mail_catcher_list", {{"limit", 10}, {"offset", 0}})["unread"], 2);  // raw does not mark read
    EXPECT_EQ(refused("mail_catcher_raw", {{"id", 999}}), "message 999 not found");
    // An empty list of ids deletes nothing; it is not taken as a wish to delete all.
    EXPECT_EQ(ok("mail_catcher_delete", {{"ids", Json::array()}}), 0);
    // The answer counts rows removed, not ids given: the repeated id counts once and the unknown
    // one not at all.
    EXPECT_EQ(ok("mail_catcher_delete", {{"ids", {a, a, 999}}}), 1);
    EXPECT_EQ(ok("mail_catcher_clear"), 1);
    EXPECT_EQ(ok("mail_catcher_clear"), 0);
    // The table is empty here, so an id taken from the highest remaining row would start over. It
    // must still be above b, or an old id could name a new mail.
    EXPECT_GT(insert("three"), b);  // ids are never reused
}

TEST_F(Catcher, SavesWriteTheStoredBytesOnlyOutsideTheAppFolders) {
    // The two bytes after the headers are not valid UTF-8, so a save that went through text would
    // change them.
    const std::string raw = "From: a@example.com\r\nSubject: x\r\n\r\n\xff\xfe binary\r\n";
    auto id = store()->insert("e@x", {"r@x"}, raw)->id;
    const auto dir = outside();
    const auto target = dir / "raw.eml";
    // The old content is longer than the message, so a write that did not cut the file would leave
    // its tail behind.
    std::ofstream(target) << "old content that is longer than the message itself, to be replaced";
    ok("mail_catcher_save_raw", {{"id", id}, {"path", target.string()}});
    EXPECT_EQ(read_file(target), raw);
    const auto inside = app.app().paths().app_data / "x.eml";
    // The folder is created first, so the refusal cannot come from a missing parent.
    fs::create_directories(inside.parent_path());
    EXPECT_EQ(refused("mail_catcher_save_raw", {{"id", id}, {"path", inside.string()}}),
              "app_owned: Quorvy's own data files cannot be opened or edited from here");
    // The path would end up in the temp folder, outside the app's data, and is still refused: the
    // ".." itself is enough.
    EXPECT_EQ(refused("mail_catcher_save_raw", {{"id", id}, {"path", (dir / ".." / "x.eml").string()}}),
              "path must not contain \"..\"");
    EXPECT_FALSE(fs::exists(inside));
    fs::remove_all(dir);
}

// A local process swaps the chosen folder, or the chosen name, for a link into
// the data folder while saves run: no save may reach the sentinel there.
TEST_F(Catcher, SavesRacedBySwappedLinksNeverWriteIntoTheDataFolder) {
    auto id = store()->insert("e@x", {"r@x"}, "From: a@example.com\r\nSubject: x\r\n\r\nmail source\r\n")->id;
    const fs::path data = app.app().paths().app_data;
    fs::create_directories(data);
    const fs::path sentinel = data / "raw.eml";
    struct Race {
        const char* name;
        fs::path swapped, other;  // exchanged with each other by the racer
    };
    // Two traps are built, each with a harmless entry and a link. In "parent" the link stands for
    // the folder, in "name" for the file; through either one, a save would land on data/raw.eml,
    // the sentinel.
    const auto dir = outside();
    fs::create_directories(dir / "parent/pick");
    fs::create_directory_symlink(data, dir / "parent/alt");
    fs::create_directories(dir / "name/pick");
    std::ofstream(dir / "name/pick/raw.eml") << "x";
    fs::create_symlink(sentinel, dir / "name/pick/alt.eml");
    const Race races[] = {
        {"parent folder", dir / "parent/pick", dir / "parent/alt"},
        {"file name", dir / "name/pick/raw.eml", dir / "name/pick/alt.eml"},
    };
    for (const auto& race : races) {
        std::ofstream(sentinel, std::ios::trunc) << "sentinel";
        std::atomic<bool> stop{false};
        std::thread racer([&] {
            // RENAME_EXCHANGE swaps the two names in one step, so neither is missing in between. A
            // save meets the real entry or the link, and the switch can fall between its check and
            // its write.
            while (!stop.load())
                ::renameat2(AT_FDCWD, race.swapped.c_str(), AT_FDCWD, race.other.c_str(), RENAME_EXCHANGE);
        });
        const fs::path target = std::string(race.name) == "file name" ? race.swapped : race.swapped / "raw.eml";
        // Each result is ignored, since a save may be refused or succeed depending on the moment.
        // The loop ends early once the sentinel has changed.
        for (int i = 0; i < 1000 && read_file(sentinel) == "sentinel"; ++i)
            (void)app.invoke("mail_catcher_save_raw", {{"id", id}, {"path", target.string()}});
        // The racer uses stop and race by reference, so it has to be told to end and be joined
        // before this round's variables go away.
        stop = true;
        racer.join();
        EXPECT_EQ(read_file(sentinel), "sentinel") << race.name;
        // The trailing dot lets the sentinel raw.eml itself pass but catches names such as
        // raw.eml.tmp, so not even a partly written file may appear in the data folder.
        for (const auto& entry : fs::directory_iterator(data))
            EXPECT_FALSE(entry.path().filename().string().starts_with("raw.eml.")) << race.name << ": " << entry.path();
    }
    fs::remove_all(dir);
}

TEST_F(Catcher, AMissingTableFailsStatusWithTheDatabaseText) {
    auto* db = app.app().try_state<quorvy::sync::SyncDb>();
    ASSERT_TRUE(db);
    // The drop succeeds only if the table exists before any mail command has run. Status must then
    // not create it again, and must pass the database's own text on unchanged.
    ASSERT_TRUE(db->with_conn([](quorvy::sync::Connection& c) { return c.exec("DROP TABLE mail_messages"); }));
    EXPECT_EQ(refused("mail_catcher_status"), "no such table: mail_messages");
}

TEST_F(Catcher, TheFirstStoreRemovesTheLegacyFolder) {
    const auto legacy = app.app().paths().app_local_data / "mail-catcher";
    // The inner folder makes a removal of empty folders alone fail. It has to be in place before
    // status, the first command here, opens the store.
    fs::create_directories(legacy / "inner");
    ok("mail_catcher_status");
    EXPECT_FALSE(fs::exists(legacy));
}

}  // namespace
