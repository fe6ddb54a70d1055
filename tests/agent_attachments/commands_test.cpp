// The attachment commands through the real dispatcher on the headless
// backend: the intake checks' refusals, chunks, bytes, path, open, reveal,
// save as and drop, on real links, hard links and FIFOs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "agent_attachments/agent_attachments.hpp"
#include "agent_attachments/fixture.hpp"
#include "common/base64.hpp"
#include "support/headless_app.hpp"

namespace att = quorvy::agent_attachments;
namespace fs = std::filesystem;
using Json = quorvy::common::json::Json;
using quorvy::testing::ffmpeg_make;

namespace {
// Attachment commands run against real files: the fixture writes files under a docs folder, sends
// commands by name through the headless app, and compares the answers, the store on disk and the
// recorded events with exact values. An import yields an id, and the later chunk, bytes, path,
// open, reveal and save-as calls find the stored copy by chat id plus that id. Dropping a chat
// removes its folder, after which the id is unknown. GoogleTest builds a new fixture object for
// each test, so no test may count on an id from another.
class Commands : public ::testing::Test {
protected:
    // Members are initialised in declaration order, and `data` asks `app` for its paths, so `app`
    // must stay above it.
    quorvy::testing::HeadlessApp app;
    // HOME must be set: a path cannot be built from the null that getenv returns for an unset
    // variable.
    fs::path home = std::getenv("HOME");
    fs::path docs = home / "docs";
    fs::path data = app.app().paths().app_data;

    void SetUp() override { fs::create_directories(docs); }

    // Makes missing parent folders, so a name such as "out/existing.txt" works, and replaces an
    // existing file. The stream is a temporary that closes at the end of its statement, so the
    // bytes are on disk before an import reads them.
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = docs / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // Keys in `extra` are laid over the defaults, so a test can add `sinceMs` or `tool`, or
    // replace `chatId`. The answer comes back unjudged, for imported() or error() to check.
    quorvy::testing::HeadlessApp::Answer import(const std::string& path, Json extra = Json::object()) {
        Json args{{"chatId", "chat1"}, {"path", path}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        return app.invoke("agent_attachment_import", args);
    }
    // Uses EXPECT because a fatal assertion needs a void function. After a refusal the test goes
    // on with the error value in place of a record.
    Json imported(const std::string& path, Json extra = Json::object()) {
        auto a = import(path, std::move(extra));
        EXPECT_TRUE(a.ok) << a.value.dump();
        return a.value;
    }
    // Expects a refusal and returns its text. A value that is not a string is dumped as JSON, so a
    // failed comparison still shows what came back.
    std::string error(const quorvy::testing::HeadlessApp::Answer& a) {
        EXPECT_FALSE(a.ok) << a.value.dump();
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }
    // Dereferences the result unchecked, so the store root must be obtainable for this app.
    fs::path store() { return *att::store_root(app.app()); }
};

// Splits milliseconds into seconds and microseconds: 1699999994999 becomes 1699999994 s and 999000
// µs. Keeping the remainder matters, since the recency test tells two times apart by one
// millisecond.
void set_mtime_ms(const fs::path& p, std::uint64_t ms) {
    struct timeval tv[2];
    // utimes takes the access time and then the modification time; both get the same value.
    for (auto& t : tv) t = {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::utimes(p.c_str(), tv);
}
}  // namespace

TEST_F(Commands, IntakeRefusals) {
    const auto ok = write("ok.txt", "fine");
    write(".codex/auth.json", "{}");
    write(".mozilla/firefox/p.default/key4.db", "k");
    fs::create_directories(docs / "folder");
    ::mkfifo((docs / "pipe").c_str(), 0644);
    write("empty.txt", "");
    // A hard link raises the link count of the file itself, so from here even the first name,
    // ok.txt, is refused.
    fs::create_hard_link(ok, docs / "ok-again.txt");
    const auto own = data / "secret.txt";
    fs::create_directories(data);
    std::ofstream(own) << "own";
    // The link sits in an ordinary folder and only its target is app data, so the refusal shows
    // that the check looks at where a path leads.
    fs::create_symlink(own, docs / "into-own.txt");
    {
        // The inner block creates the file and closes it at once; resize_file needs a file that
        // already exists.
        std::ofstream big(docs / "big.bin");
    }
    // One byte over the limit. Growing by resize writes no content, and the refusal still says
    // 200.0 MB because the text keeps one decimal.
    fs::resize_file(docs / "big.bin", att::kMaxFileBytes + 1);

    const std::string d = docs.string();
    struct Case {
        std::string path, error;
    } cases[] = {
        {"  ", "invalid_arguments: `path` (an absolute path to a file on this computer) is required."},
        {"docs/a.txt", "invalid_arguments: `path` must be an absolute path to a file on this computer."},
        {"//srv/x", "file_not_allowed: Quorvy shows files on this computer's own drives only, not network or device "
                    "paths."},
        {d + "/.codex/auth.json", "file_not_allowed: Quorvy never shows a login, token or key store in the chat."},
        {d + "/.mozilla/firefox/p.default/key4.db",
         "file_not_allowed: Quorvy never shows a login, cookie, token or wallet file in the chat."},
        {d + "/ok.txt", "file_not_allowed: That file has more than one name (a hard link); Quorvy does not show it. "
                        "Copy it to a normal file first."},
        {d + "/into-own.txt", "file_not_allowed: Quorvy never shows Quorvy's own data in the chat."},
        {d + "/folder", "not_a_file: Only a single file can be attached (not a folder). Zip a folder first."},
        {d + "/pipe", "not_a_file: Only a single file can be attached (not a folder). Zip a folder first."},
        {d + "/missing.txt", "file_not_found: That file does not exist. Give the absolute path of a file you made."},
        {d + "/big.bin", "file_too_large: That file is 200.0 MB; the chat takes files up to 200 MB. Tell the user "
                         "where it is, or make it smaller."},
        {d + "/empty.txt", "empty_file: That file is empty."},
    };
    for (const auto& c : cases) EXPECT_EQ(error(import(c.path)), c.error) << c.path;
    // A refused import must leave nothing behind, not even the chat's folder.
    EXPECT_FALSE(fs::exists(store() / "chat1"));

    // The file checks come first; the chat id is examined only at the store.
    fs::remove(docs / "ok-again.txt");
    // With the second link removed ok.txt passes the file checks again, so the bad chat id is the
    // only reason left to refuse.
    auto bad_chat = app.invoke("agent_attachment_import", {{"chatId", "../x"}, {"path", ok.string()}});
    EXPECT_EQ(error(bad_chat), "invalid_chat: That is not an Agent chat.");
    // Blanks and quotation marks around a path are accepted.
    EXPECT_EQ(imported("  \"" + ok.string() + "\" ")["name"], "ok.txt");
}

// Pins two boundaries from both sides or exactly: a file may be up to 5000 ms older than
// `sinceMs`, and a file of exactly the maximum size is still accepted.
TEST_F(Commands, RecencyAndExactLimit) {
    const auto f = write("made.txt", "turn output");
    const std::uint64_t t = 1'700'000'000'000;
    set_mtime_ms(f, t - 5000);
    EXPECT_TRUE(import(f.string(), {{"sinceMs", t}}).ok);
    set_mtime_ms(f, t - 5001);
    EXPECT_EQ(error(import(f.string(), {{"sinceMs", t}})),
              "not_recent: That file was not made in this turn; the user is asked before it is shown.");
    // The file is still 5001 ms too old here, so success shows that a null `sinceMs` switches the
    // recency check off, as if it were absent.
    EXPECT_TRUE(import(f.string(), {{"sinceMs", nullptr}, {"tool", nullptr}}).ok);

    {
        std::ofstream edge(docs / "edge.bin");
    }
    fs::resize_file(docs / "edge.bin", att::kMaxFileBytes);
    auto a = imported((docs / "edge.bin").string());
    EXPECT_EQ(a["size"], att::kMaxFileBytes);
}

TEST_F(Commands, ImportAnswersThePublicRecordAndKeepsSource) {
    const auto f = write("shot.txt", "abc");
    auto a = imported(f.string(), {{"caption", " hello "}});
    EXPECT_FALSE(a.contains("source"));
    EXPECT_EQ(a["caption"], "hello");
    std::vector<std::string> keys;
    for (auto& [k, v] : a.items()) keys.push_back(k);
    // Compares the order as well as the names. A text file has no `w`, `h` or `thumb`, and those
    // keys are left out rather than sent as null.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "chatId", "name", "size", "mime", "kind", "caption", "at"}));
    // The record lies beside the stored copy as "<id>.json". Reading it directly shows that
    // `source` is withheld from the answer but kept on disk, where path and reveal depend on it.
    auto on_disk = att::Attachment::from_text(
        quorvy::testing::Scratch().read(store() / "chat1" / (a["id"].get<std::string>() + ".json")));
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->source, f.string());
    // The import command sends no event.
    for (const auto& [name, payload] : app.events()) EXPECT_NE(name, "agent-attachment");
}

// Calls the function directly, without the dispatcher. The returned record has no source, and the
// event must carry that same public form.
TEST_F(Commands, AttachAndAnnounceEmitsThePublicRecord) {
    const auto f = write("agent.md", "# made");
    auto a = att::attach_and_announce(app.app(), "chat1", f.string(), std::string("from the agent"));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_FALSE(a->source);
    bool seen = false;
    for (const auto& [name, payload] : app.events())
        if (name == "agent-attachment") {
            seen = true;
            EXPECT_EQ(payload, a->to_json());
        }
    EXPECT_TRUE(seen);
    auto refused = att::attach_and_announce(app.app(), "chat1", "relative", {});
    ASSERT_FALSE(refused);
    // The same code that opens the import command's message for a relative path.
    EXPECT_EQ(refused.error().code, "invalid_arguments");
}

TEST_F(Commands, ChunksReassembleExactly) {
    std::string bytes;
    // The pattern repeats every 251 bytes, so a chunk lost, doubled or put in the wrong place
    // shows up in the comparison unless the shift is a multiple of 251.
    for (int i = 0; i < 100001; ++i) bytes.push_back(static_cast<char>(i * 7 % 251));
    auto a = imported(write("data.bin", bytes).string());
    const std::string id = a["id"];
    std::string back;
    std::uint64_t offset = 0;
    int calls = 0;
    for (;;) {
        auto c = app.invoke("agent_attachment_chunk", {{"chatId", "chat1"}, {"id", id}, {"offset", offset}});
        ASSERT_TRUE(c.ok) << c.value.dump();
        EXPECT_EQ(c.value["size"], bytes.size());
        EXPECT_EQ(c.value["offset"], offset);
        EXPECT_EQ(c.value["name"], "data.bin");
        EXPECT_EQ(c.value["mime"], "application/octet-stream");
        const std::string text = c.value["chunk"];
        // Reading at the end is no error: the answer is still ok, with an empty chunk, and that is
        // what ends the loop.
        if (text.empty()) break;
        ++calls;
        auto decoded = quorvy::common::base64::decode(text);
        ASSERT_TRUE(decoded);
        back.append(decoded->begin(), decoded->end());
        // The offset counts file bytes, so it moves by the decoded size; the base64 text is longer
        // and would skip data.
        offset += decoded->size();
    }
    // Three filled answers for 100001 bytes: with equal full chunks, each holds between 33334 and
    // 50000 bytes. A change of chunk size can break this count.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(back, bytes);

    auto raw = app.invoke("agent_attachment_bytes", {{"chatId", "chat1"}, {"id", id}});
    ASSERT_TRUE(raw.ok);
    ASSERT_TRUE(raw.value.is_binary());
    EXPECT_EQ(std::string(raw.value.get_binary().begin(), raw.value.get_binary().end()), bytes);
}

TEST_F(Commands, PathOpenAndRevealWithTheDesktopOpener) {
    const auto f = write("report.pdf", "%PDF-1.4");
    const auto z = write("bundle.zip", "PK");
    const std::string pdf = imported(f.string())["id"], zip = imported(z.string())["id"];
    const Json args{{"chatId", "chat1"}, {"id", pdf}};

    EXPECT_EQ(app.invoke("agent_attachment_path", args).value, f.string());
    ASSERT_TRUE(app.invoke("agent_attachment_open", args).ok);
    ASSERT_TRUE(app.invoke("agent_attachment_open", {{"chatId", "chat1"}, {"id", zip}}).ok);
    ASSERT_TRUE(app.invoke("agent_attachment_reveal", args).ok);
    // The list keeps the order of the calls, so the two opens and the reveal above must stay in
    // this order for the indexes below.
    auto opened = app.backend().opened_externally();
    ASSERT_EQ(opened.size(), 3u);
    // A stored copy is named by its id, a hyphen and the file's name.
    const fs::path copy = store() / "chat1" / (pdf + "-report.pdf");
    EXPECT_TRUE(opened[0].ends_with(copy.string())) << opened[0];   // a PDF opens itself
    EXPECT_TRUE(opened[1].ends_with((store() / "chat1").string())) << opened[1];  // an archive shows its folder
    EXPECT_TRUE(opened[2].ends_with(docs.string())) << opened[2];   // reveal shows the source's folder

    // With the source gone (or a folder now), path and reveal use the stored copy.
    fs::remove(f);
    // A folder now stands at the source path, so merely finding something there must not be enough
    // for path or reveal to use it.
    fs::create_directory(f);
    EXPECT_EQ(app.invoke("agent_attachment_path", args).value, copy.string());
    ASSERT_TRUE(app.invoke("agent_attachment_reveal", args).ok);
    EXPECT_TRUE(app.backend().opened_externally().back().ends_with((store() / "chat1").string()));
}

TEST_F(Commands, SaveAsReplacesOutsideAndRefusesOwnData) {
    const std::string id = imported(write("a.txt", "saved bytes").string())["id"];
    const auto dest = write("out/existing.txt", "old");
    auto saved = app.invoke("agent_attachment_save_as", {{"chatId", "chat1"}, {"id", id}, {"dest", dest.string()}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    EXPECT_EQ(quorvy::testing::Scratch().read(dest), "saved bytes");

    fs::create_directories(data);
    auto own = app.invoke("agent_attachment_save_as",
                          {{"chatId", "chat1"}, {"id", id}, {"dest", (data / "x.txt").string()}});
    EXPECT_EQ(error(own), "app_owned: Quorvy's own data files cannot be opened or edited from here");
    EXPECT_FALSE(fs::exists(data / "x.txt"));
    // The folder docs/out exists, so this path would resolve to docs/y.txt, an ordinary place. It
    // is refused all the same, and nothing may be written there.
    auto up = app.invoke("agent_attachment_save_as",
                         {{"chatId", "chat1"}, {"id", id}, {"dest", (docs / "out" / ".." / "y.txt").string()}});
    EXPECT_FALSE(up.ok);
    EXPECT_FALSE(fs::exists(docs / "y.txt"));
}

TEST_F(Commands, DropRemovesLinksNotTargets) {
    const std::string id = imported(write("a.txt", "drop me").string())["id"];
    const auto outside = write("keep/precious.txt", "keep");
    // A removal that followed this link would empty docs/keep, which lies outside the store.
    fs::create_directory_symlink(docs / "keep", store() / "chat1" / "link");
    ASSERT_TRUE(app.invoke("agent_attachments_drop", {{"chatId", "chat1"}}).ok);
    EXPECT_FALSE(fs::exists(store() / "chat1"));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(error(app.invoke("agent_attachment_path", {{"chatId", "chat1"}, {"id", id}})),
              "unknown_attachment: No such file in this chat.");
    // Dropping a chat that has no attachments succeeds.
    EXPECT_TRUE(app.invoke("agent_attachments_drop", {{"chatId", "never"}}).ok);
}

TEST_F(Commands, BadChatIdInEveryCommand) {
    for (std::string chat : {std::string("a/b"), std::string("a.b"), std::string(81, 'x')})
        for (std::string cmd : {"agent_attachment_chunk", "agent_attachment_bytes", "agent_attachment_path",
                                "agent_attachment_open", "agent_attachment_reveal", "agent_attachment_save_as",
                                "agent_attachments_drop"}) {
            // One set of arguments serves all seven commands. The other values are filled in so
            // that the chat id is what gets refused: a slash, a dot, or 81 characters.
            Json args{{"chatId", chat}, {"id", "0123456789abcdef"}, {"offset", 0}, {"dest", "/tmp/x"}};
            EXPECT_EQ(error(app.invoke(cmd, args)), "invalid_chat: That is not an Agent chat.") << cmd;
        }
}

TEST_F(Commands, VideoPosterOnlyForAgentImports) {
    const auto v = docs / "clip.mp4";
    // A failed assertion inside the helper leaves only the helper, so without ffmpeg the test runs
    // on and the imports fail as well.
    ffmpeg_make("-f lavfi -i testsrc=size=1920x1080:rate=10 -t 1 -pix_fmt yuv420p", v);
    auto user = imported(v.string());
    EXPECT_FALSE(user.contains("w"));
    EXPECT_FALSE(user.contains("thumb"));
    // The same clip with `tool` set gets a JPEG poster; 1920x1080 is reported as 960x540, half of
    // each side with the shape kept.
    auto agent = imported(v.string(), {{"tool", true}});
    EXPECT_EQ(agent["w"], 960);
    EXPECT_EQ(agent["h"], 540);
    EXPECT_TRUE(agent["thumb"].get<std::string>().starts_with("data:image/jpeg;base64,"));
}
