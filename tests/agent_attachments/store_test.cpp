// The store on a scratch root: copies, ids, de-duplication, records, limits
// and the read side.
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent_attachments/agent_attachments.hpp"
#include "agent_attachments/fixture.hpp"

namespace att = quorvy::agent_attachments;
namespace fs = std::filesystem;
using quorvy::testing::Scratch;

namespace {
// Keeps the descriptor open until the end of the scope, so it outlasts the store_file call that is
// handed its number. A copy would close the same descriptor twice.
struct Open {
    int fd;
    explicit Open(const fs::path& p) : fd(::open(p.c_str(), O_RDONLY)) {}
    ~Open() { ::close(fd); }
};

// Stores a file through an open descriptor, as the store expects. It returns a value, so a fatal
// ASSERT cannot be used here: a refusal is recorded as a failure and the test goes on with an
// empty Attachment.
att::Attachment store(const fs::path& root, const fs::path& file, std::string chat = "chat1",
                      std::optional<std::string> caption = {}) {
    Open f(file);
    auto a = att::store_file(root, chat, att::Checked{file, fs::file_size(file), 0, f.fd}, caption, true);
    EXPECT_TRUE(a) << (a ? "" : a.error().text());
    return a ? *a : att::Attachment{};
}

// A record file that claims a size, with a small stored copy beside it.
void fake_record(const fs::path& root, const std::string& chat, const std::string& id, std::uint64_t size,
                 std::uint64_t at) {
    // The size is what the record claims, not what lies on disk. The limits go by the claimed
    // sizes, so gigabytes can be tested with copies of one byte.
    att::Attachment a{id, chat, "f.bin", size, "application/octet-stream", "file", {}, {}, {}, {}, {}, at};
    fs::create_directories(root / chat);
    // The stream is a temporary, closed at the end of the statement, so the record is on disk
    // before the test reads the folder.
    std::ofstream(root / chat / (id + ".json")) << a.to_text();
    std::ofstream(root / chat / (id + "-f.bin")) << "x";
}
}  // namespace

TEST(Store, CopyIdRecordAndCaption) {
    Scratch s;
    const fs::path root = s.path() / "store";
    const auto src = s.write("in/notes.txt", "hello");
    // Covers outer blanks, a zero-width space and a control character at once; all that remains is
    // "say hi".
    auto a = store(root, src, "chat1", std::string("  \t\u200Bsay\x01 hi  "));
    // SHA-256("hello") begins 2cf24dba5fb0a30e.
    EXPECT_EQ(a.id, "2cf24dba5fb0a30e");
    // The id is the first 16 hex digits, or 8 bytes, of the hash. It comes from the content alone;
    // the name is kept beside it.
    EXPECT_EQ(a.name, "notes.txt");
    EXPECT_EQ(a.size, 5u);
    EXPECT_EQ(a.kind, "text");
    EXPECT_EQ(a.caption, "say hi");
    EXPECT_EQ(a.source, src.string());
    EXPECT_GT(a.at, 0u);
    // The copy is named id, hyphen, name, and the record id.json. The other tests build their
    // paths by the same rule.
    EXPECT_EQ(s.read(root / "chat1" / "2cf24dba5fb0a30e-notes.txt"), "hello");
    // The record read back from disk must equal the one returned, field by field, so nothing may
    // be changed between writing it and answering.
    EXPECT_EQ(att::Attachment::from_text(s.read(root / "chat1" / "2cf24dba5fb0a30e.json")), a);
    // Copying goes through a .part name, and none may remain after success.
    EXPECT_EQ(quorvy::testing::file_names(root / "chat1").find(".part"), std::string::npos);

    // A caption with nothing visible in it becomes no caption, not an empty one.
    auto blank = store(root, s.write("b.txt", "other"), "chat1", std::string(" \n\t\x7f "));
    EXPECT_FALSE(blank.caption);
    auto longer = store(root, s.write("c.txt", "third"), "chat1", std::string(500, 'w'));
    // Longer captions are cut at 300 characters, not refused.
    EXPECT_EQ(longer.caption, std::string(300, 'w'));
}

// Sorted, because a directory iterator gives no fixed order. It throws on a missing folder, so an
// empty answer means that the folder exists.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Store, SameBytesTwiceKeepOneCopy) {
    Scratch s;
    const fs::path root = s.path() / "store";
    const auto src = s.write("a.txt", "same");
    store(root, src, "c", std::string("first"));
    auto second = store(root, src, "c", std::string("second"));
    // The copy comes before the record in this list because '-' sorts before '.', whatever the id
    // is.
    EXPECT_EQ(listing(root / "c"), (std::vector<std::string>{second.id + "-a.txt", second.id + ".json"}));
    auto found = att::located(root, "c", second.id);
    ASSERT_TRUE(found);
    // The second store rewrites the record though the bytes are the same, so the later caption and
    // time win.
    EXPECT_EQ(found->record.caption, "second");
    EXPECT_EQ(found->record.at, second.at);
}

TEST(Store, SameBytesUnderANewNameReplaceTheOldCopy) {
    Scratch s;
    const fs::path root = s.path() / "store";
    auto first = store(root, s.write("one.txt", "bytes"), "c");
    auto second = store(root, s.write("two.md", "bytes"), "c");
    // Equal ids mean that both stores share one record file. Had one.txt's copy stayed, no record
    // would name it any more, so it has to be removed when the record is replaced.
    ASSERT_EQ(first.id, second.id);
    EXPECT_EQ(listing(root / "c"), (std::vector<std::string>{second.id + "-two.md", second.id + ".json"}));
    auto found = att::located(root, "c", second.id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->record.name, "two.md");
    EXPECT_EQ(found->file, root / "c" / (second.id + "-two.md"));
}

TEST(Store, NameOfALinkIsItsTarget) {
    Scratch s;
    const fs::path root = s.path() / "store";
    auto target = s.write("real name.pdf", "%PDF");
    // The name is the last component of the path handed in, which canonical has already resolved.
    // The space in it is kept.
    auto a = store(root, fs::canonical(target), "c");
    EXPECT_EQ(a.name, "real name.pdf");
    EXPECT_EQ(a.kind, "pdf");
}

TEST(Store, RefusalsLeaveNothing) {
    Scratch s;
    const fs::path root = s.path() / "store";
    const auto src = s.write("a.txt", "x");
    Open f(src);
    // An empty name, one character over the limit of 80, and characters that could lead out of the
    // store or are otherwise not allowed. A dot is refused on its own, not just as part of "..".
    for (std::string chat : {std::string(""), std::string(81, 'a'), std::string("a.b"), std::string("../x"),
                             std::string("a/b"), std::string("sp ace")}) {
        auto r = att::store_file(root, chat, att::Checked{src, 1, 0, f.fd}, {}, true);
        ASSERT_FALSE(r) << chat;
        EXPECT_EQ(r.error().text(), "invalid_chat: That is not an Agent chat.");
    }
    // The chat name is checked before any folder is made, so even the root is absent after six
    // refusals.
    EXPECT_FALSE(fs::exists(root));
    // The upper boundary: 80 characters are accepted, 81 were refused above.
    EXPECT_TRUE(att::chat_dir(root, std::string(80, 'Z')));
    // An unreadable descriptor fails the copy and leaves no temporary file.
    auto r = att::store_file(root, "c", att::Checked{src, 1, 0, -1}, {}, true);
    ASSERT_FALSE(r);
    // Here the chat name is good, so the failure comes later, in the copy itself, after the chat
    // folder has been made.
    EXPECT_EQ(r.error().code, "store_failed");
    EXPECT_TRUE(r.error().message.starts_with("Quorvy could not copy the file: ")) << r.error().message;
    // The folder may stay, but neither a partial copy nor a record may.
    EXPECT_TRUE(listing(root / "c").empty());
}

TEST(Store, ChatLimitRemovesOldestOfThatChatOnly) {
    Scratch s;
    const fs::path root = s.path() / "store";
    // 950 MB in chat "c" (oldest first) and 300 MB in chat "d".
    fake_record(root, "c", "00000000000000a1", 500'000'000, 1);
    fake_record(root, "c", "00000000000000a2", 300'000'000, 2);
    fake_record(root, "c", "00000000000000a3", 150'000'000, 3);
    // Older than everything in "c", so it would be the first to go if the chat limit looked beyond
    // its own chat.
    fake_record(root, "d", "00000000000000d1", 300'000'000, 0);
    // The new attachment claims 150 MB too.
    fake_record(root, "c", "00000000000000a4", 150'000'000, 4);
    // "c" claims 500 + 300 + 150 + 150 = 1,100 MB. Removing the oldest leaves 600 MB, which is
    // enough, so the removal must stop after one.
    att::apply_limits(root, "c", "00000000000000a4");
    EXPECT_FALSE(fs::exists(root / "c" / "00000000000000a1.json"));
    // Record and copy go together; a copy left behind would take space that no record counts.
    EXPECT_FALSE(fs::exists(root / "c" / "00000000000000a1-f.bin"));
    for (auto id : {"00000000000000a2", "00000000000000a3", "00000000000000a4"})
        EXPECT_TRUE(fs::exists(root / "c" / (std::string(id) + ".json"))) << id;
    EXPECT_TRUE(fs::exists(root / "d" / "00000000000000d1.json"));
}

TEST(Store, StoreLimitRemovesOldestAnywhereButNeverTheNewOne) {
    Scratch s;
    const fs::path root = s.path() / "store";
    // Six chats of 900 MB each: 5.4 GB in all, each chat under its own limit.
    for (int i = 0; i < 6; ++i) fake_record(root, "c" + std::to_string(i), "000000000000000" + std::to_string(i),
                                            900'000'000, static_cast<std::uint64_t>(i));
    // The new one is the oldest by its time, and still stays.
    fake_record(root, "n", "00000000000000ff", 10, 0);
    // The total is 5.4 GB and 10 bytes. Dropping c0 brings it to 4.5 GB, under the limit, so c1
    // stays. The new record carries time 0, as c0 does, so its id has to be exempted by name: its
    // time would not protect it.
    att::apply_limits(root, "n", "00000000000000ff");
    EXPECT_TRUE(fs::exists(root / "n" / "00000000000000ff.json"));
    EXPECT_FALSE(fs::exists(root / "c0" / "0000000000000000.json"));
    EXPECT_TRUE(fs::exists(root / "c1" / "0000000000000001.json"));
}

TEST(Store, EditedRecordsNameNoFilesOutsideTheStore) {
    Scratch s;
    const fs::path root = s.path() / "store";
    std::ofstream(s.path() / "victim-f.bin") << "keep";
    std::ofstream(s.path() / "other-f.bin") << "keep";
    // Oldest and over the chat limit, so the scan would remove their copies.
    auto edited = [&](const std::string& file, const std::string& id) {
        // Writes a record whose inner id differs from its file name. Its time is 0 and its size
        // 600 MB, which makes it the first candidate for removal.
        att::Attachment a{id, "c", "f.bin", 600'000'000, "application/octet-stream", "file", {}, {}, {}, {}, {}, 0};
        fs::create_directories(root / "c");
        std::ofstream(root / "c" / file) << a.to_text();
    };
    // Taken at its word, this id gives store/c/../../victim-f.bin, which is victim-f.bin beside
    // the store. A removal that built its path from the record would delete it.
    edited("00000000000000e1.json", "../../victim");
    edited("00000000000000e2.json", "../../other");
    edited("00000000000000e3.json", "00000000000000e4");  // not the id of its own record file
    // Counted together, the four records would claim 2.4 GB; counted alone, this one is within the
    // limit.
    fake_record(root, "c", "00000000000000a1", 600'000'000, 5);
    att::apply_limits(root, "c", "00000000000000a1");
    EXPECT_EQ(s.read(s.path() / "victim-f.bin"), "keep");
    EXPECT_EQ(s.read(s.path() / "other-f.bin"), "keep");
    EXPECT_TRUE(fs::exists(root / "c" / "00000000000000a1.json"));
    // scan leaves out a record whose id is not that of its file, so the limits neither count it
    // nor act on its paths.
    for (const auto& st : att::scan(root)) EXPECT_EQ(st.id, "00000000000000a1");
}

TEST(Store, EqualTimesGoInListingOrder) {
    Scratch s;
    const fs::path root = s.path() / "store";
    fake_record(root, "c", "00000000000000b1", 600'000'000, 7);
    fake_record(root, "c", "00000000000000b2", 600'000'000, 7);
    fake_record(root, "c", "00000000000000b3", 10, 8);
    // The listing order has to be noted before the limits run, because it is up to the file system
    // which of b1 and b2 comes first. The test then expects the removal to follow that order.
    std::vector<std::string> order;
    for (const auto& st : att::scan(root))
        if (st.at == 7) order.push_back(st.id);
    // Two records of 600 MB with equal times: 1,200 MB is over the chat limit, and removing one is
    // enough.
    att::apply_limits(root, "c", "00000000000000b3");
    ASSERT_EQ(order.size(), 2u);
    EXPECT_FALSE(fs::exists(root / "c" / (order[0] + ".json")));
    EXPECT_TRUE(fs::exists(root / "c" / (order[1] + ".json")));
}

TEST(Located, Refusals) {
    Scratch s;
    const fs::path root = s.path() / "store";
    auto a = store(root, s.write("a.txt", "content"), "c");
    const std::string none = "unknown_attachment: No such file in this chat.";
    const std::string gone = "unknown_attachment: That file is no longer on this PC.";
    // The ids are one digit short, one too long, one with a character that is not hex, and one
    // that is well formed but unknown. All get the same answer. A bad chat name has its own error,
    // while a valid chat without the file counts as an unknown attachment.
    struct Case {
        std::string chat, id, error;
    } cases[] = {
        {"c", a.id.substr(0, 15), none},
        {"c", a.id + "0", none},
        {"c", a.id.substr(0, 15) + "g", none},
        {"c", "0123456789abcdef", none},
        {"x.y", a.id, "invalid_chat: That is not an Agent chat."},
        {"other", a.id, none},
    };
    for (const auto& c : cases) {
        auto r = att::located(root, c.chat, c.id);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error(), c.error) << c.chat << " " << c.id;
    }
    // Upper-case digits pass the id check but name no record file.
    auto upper = a.id;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    // An id made of decimal digits alone has no upper-case form and would still be found, so the
    // check is skipped then.
    if (upper != a.id) EXPECT_EQ(att::located(root, "c", upper).error(), none);

    // A record copied into another chat names the wrong chat.
    fs::create_directories(root / "d");
    fs::copy_file(root / "c" / (a.id + ".json"), root / "d" / (a.id + ".json"));
    fs::copy_file(root / "c" / (a.id + "-a.txt"), root / "d" / (a.id + "-a.txt"));
    // The answer is "gone" and not "unknown": d holds a record under this id, but its chat field
    // still says "c".
    EXPECT_EQ(att::located(root, "d", a.id).error(), gone);
    // A stored copy deleted by hand, or replaced by a folder.
    fs::remove(root / "c" / (a.id + "-a.txt"));
    // The record is still there, so the message says that the file was known and has since
    // disappeared.
    EXPECT_EQ(att::located(root, "c", a.id).error(), gone);
    // Something exists under the right name, but it is not a regular file, so checking for
    // existence would not do.
    fs::create_directory(root / "c" / (a.id + "-a.txt"));
    EXPECT_EQ(att::located(root, "c", a.id).error(), gone);
    // A record that does not parse.
    std::ofstream(root / "c" / (a.id + ".json")) << "{\"id\":";
    // A broken record counts as no record at all, hence the other message.
    EXPECT_EQ(att::located(root, "c", a.id).error(), none);
}

TEST(ReadChunk, CapsAndEnds) {
    Scratch s;
    const auto f = s.write("big.bin", std::string(100000, 'z'));
    // One read gives at most 42,000 bytes, however many are asked for, so a caller has to advance
    // by the size it received.
    EXPECT_EQ(att::read_chunk(f, 0, 100000)->size(), 42000u);
    EXPECT_EQ(att::read_chunk(f, 99990, 100)->size(), 10u);
    // At or past the end the answer is an empty chunk, not an error, so a reader can stop on it. A
    // file that cannot be opened is an error.
    EXPECT_EQ(att::read_chunk(f, 100000, 100)->size(), 0u);
    EXPECT_EQ(att::read_chunk(f, 1u << 30, 100)->size(), 0u);
    EXPECT_FALSE(att::read_chunk(s.path() / "missing", 0, 1));
}
