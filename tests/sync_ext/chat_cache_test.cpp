// The chat message cache: window reconciliation, the per-channel cap, expiry
// and loading, on a real account database.
#include "sync/records/chat_cache.hpp"
#include "sync_ext/support.hpp"

namespace quorvy::sync::ext_testing {
namespace {

using chat_cache::CachedMessageIn;

// The cache takes the time as an argument, so expiry is tested against this fixed value and not
// the clock.
constexpr std::int64_t kNow = 1'000'000;

// seq fills both number fields; nullopt makes a message without a sequence. The stored JSON is the
// same for every message, whatever its uid.
CachedMessageIn msg(std::string uid, std::optional<std::int64_t> seq, std::optional<std::int64_t> expires = std::nullopt) {
    return CachedMessageIn{std::move(uid), seq, seq, Json{{"uid", "x"}}, expires};
}

class ChatCache : public DbFixture {
protected:
    // The uid is 'u' plus the sequence, so a seeded row is told from a page row by name. The
    // INSERT names no columns and so depends on the table's column order and count.
    void seed(std::string_view account, std::string_view channel, std::int64_t seq,
              std::optional<std::int64_t> expires = std::nullopt, std::string data = "") {
        if (data.empty()) data = R"({"s":)" + std::to_string(seq) + "}";
        exec("INSERT INTO chat_message_cache VALUES ('" + std::string(account) + "', '" + std::string(channel) + "', 'u" +
             std::to_string(seq) + "', " + std::to_string(seq) + ", " + std::to_string(seq) + ", '" + data + "', " +
             (expires ? std::to_string(*expires) : "NULL") + ", 0)");
    }
    // Gives each row as uid:sequence. Sorting by uid second keeps the result fixed when two rows
    // share a sequence, as p1:1 and u1:1 do further down.
    std::vector<std::string> rows(std::string_view account = "acc", std::string_view channel = "c") {
        return column("SELECT uid || ':' || server_seq FROM chat_message_cache WHERE account_id = '" +
                      std::string(account) + "' AND channel_id = '" + std::string(channel) + "' ORDER BY server_seq, uid");
    }
    // Returns the error text instead of a flag, so a failed comparison with "ok" prints the
    // reason.
    std::string reconcile(const std::vector<CachedMessageIn>& page, std::optional<std::int64_t> tip = std::nullopt,
                          const std::vector<std::string>& exempt = {}) {
        auto r = chat_cache::reconcile(conn, "acc", "c", page, kNow, tip, exempt);
        return r ? "ok" : r.error();
    }
};

TEST_F(ChatCache, ReconcileWindows) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        std::vector<CachedMessageIn> page;
        std::optional<std::int64_t> tip;
        V exempt;
        V left;
    };
    // Out of order on purpose: the window runs from the smallest to the largest sequence, 10 to
    // 15, and not from the first to the last entry.
    const std::vector<CachedMessageIn> page = {msg("p15", 15), msg("p10", 10), msg("p12", 12)};
    // Rows inside the window that are neither in the page nor exempt are removed. Page only: u11
    // and u13 go, u9 and u16 stay. Tip 20 widens the window to 10..20, so u16 and u18 go too; tip
    // 1 does not narrow it. An empty page with tip 20 clears everything up to 20, and with tip 0
    // nothing. A message without a sequence opens no window and leaves no row. A known uid moves
    // from 11 to 30 without a second row.
    const Case cases[] = {
        {"page only", page, std::nullopt, {}, {"u9:9", "p10:10", "p12:12", "p15:15", "u16:16", "u18:18", "u21:21"}},
        {"exempt", page, std::nullopt, {"u13", "p10"}, {"u9:9", "p10:10", "p12:12", "u13:13", "p15:15", "u16:16", "u18:18", "u21:21"}},
        {"page to tip", page, 20, {}, {"u9:9", "p10:10", "p12:12", "p15:15", "u21:21"}},
        {"tip below page", page, 1, {}, {"u9:9", "p10:10", "p12:12", "p15:15", "u16:16", "u18:18", "u21:21"}},
        {"empty page to tip", {}, 20, {"u16"}, {"u16:16", "u21:21"}},
        {"empty page, tip 0", {}, 0, {}, {"u9:9", "u11:11", "u13:13", "u16:16", "u18:18", "u21:21"}},
        {"no window", {}, std::nullopt, {}, {"u9:9", "u11:11", "u13:13", "u16:16", "u18:18", "u21:21"}},
        {"unsequenced only", {msg("draft", std::nullopt)}, std::nullopt, {}, {"u9:9", "u11:11", "u13:13", "u16:16", "u18:18", "u21:21"}},
        {"uid moves", {msg("u11", 30)}, std::nullopt, {}, {"u9:9", "u13:13", "u16:16", "u18:18", "u21:21", "u11:30"}},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM chat_message_cache");
        for (std::int64_t s : {9, 11, 13, 16, 18, 21}) seed("acc", "c", s);
        // Sequence 12 lies inside most of the windows, so these two rows show that reconcile stays
        // within its own account and channel.
        seed("acc", "c2", 12);
        seed("other", "c", 12);
        seed("other", "c", 5, kNow);  // expired: gone after every reconcile
        EXPECT_EQ(reconcile(c.page, c.tip, c.exempt), "ok") << c.name;
        EXPECT_EQ(rows(), c.left) << c.name;
        EXPECT_EQ(rows("acc", "c2"), V{"u12:12"}) << c.name;
        EXPECT_EQ(rows("other", "c"), V{"u12:12"}) << c.name;
    }
    // Reads what the last case left, so "uid moves" has to stay last in the table. The moved row
    // has the page's id and data, and kNow as its caching time.
    EXPECT_EQ(column("SELECT IFNULL(id, 'NULL') || ' ' || data || ' ' || cached_at FROM chat_message_cache WHERE uid = 'u11'"),
              (V{R"(30 {"uid":"x"} 1000000)"}));
}

TEST_F(ChatCache, CapExpiryAndLoad) {
    std::vector<CachedMessageIn> page;
    for (std::int64_t s = 1; s <= 600; ++s) page.push_back(msg("m" + std::to_string(s), s));
    // Index 599 is m600. It expires one millisecond after kNow, so it is still live for the first
    // loads and gone for the later one.
    page[599].expires_at_ms = kNow + 1;
    ASSERT_EQ(reconcile(page), "ok");
    // Of 600 messages the newest 500 stay, so the lowest sequence left is 600 - 500 + 1 = 101.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_cache"), 500);
    EXPECT_EQ(count("SELECT MIN(server_seq) FROM chat_message_cache"), 101);

    exec("UPDATE chat_message_cache SET data = 'not json' WHERE server_seq = 599");
    auto loaded = chat_cache::load(conn, "acc", "c", 1000, kNow);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->size(), 499u);  // the unreadable row is left out
    // The limit is applied before unreadable rows are dropped: it picks 600, 599 and 598, and two
    // come back.
    auto three = chat_cache::load(conn, "acc", "c", 3, kNow);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->size(), 2u);  // 600 and 598; 599 is unreadable
    EXPECT_TRUE(chat_cache::load(conn, "acc", "c", 0, kNow)->empty());

    // Expiry at the boundary, across accounts, reported by the sweep.
    seed("other", "x", 7, kNow + 1);
    auto later = chat_cache::load(conn, "acc", "c", 1, kNow + 1);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->size(), 0u);  // 600 expired, 599 unreadable
    // Loading one channel also deletes expired rows elsewhere: the row of the other account, with
    // the same expiry, is gone as well.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_cache WHERE expires_at IS NOT NULL"), 0);
    seed("a1", "x", 1, 10);
    seed("a2", "y", 2, 20);
    seed("a2", "y", 3, 30);
    // An expiry equal to the given time counts as expired, so 10 and 20 go and 30 stays. The
    // second call finds nothing more.
    EXPECT_EQ(chat_cache::purge_expired(conn, 20), 2u);
    EXPECT_EQ(chat_cache::purge_expired(conn, 20), 0u);
}

TEST_F(ChatCache, KeepListBeyondTheVariableLimitDeleteAndClear) {
    std::vector<std::string> exempt;
    // With u1 this makes 40,001 uids, above SQLite's default limit of 32,766 bound variables in
    // one statement, so one variable per uid would fail.
    for (int i = 0; i < 40000; ++i) exempt.push_back("e" + std::to_string(i));
    exempt.push_back("u1");
    for (std::int64_t s : {1, 2, 3}) seed("acc", "c", s);
    // The window is 1..4: u2 and u3 go, while the exempt u1 stays next to p1 with the same
    // sequence. The empty page with tip 10 then removes p1 and p4 and leaves u1.
    EXPECT_EQ(reconcile({msg("p1", 1), msg("p4", 4)}, std::nullopt, exempt), "ok");
    EXPECT_EQ(rows(), (std::vector<std::string>{"p1:1", "u1:1", "p4:4"}));
    EXPECT_EQ(reconcile({}, 10, exempt), "ok");
    EXPECT_EQ(rows(), std::vector<std::string>{"u1:1"});

    for (std::int64_t s : {5, 6}) seed("acc", "c", s);
    seed("acc", "d", 7);
    seed("bcc", "c", 8);
    EXPECT_EQ(chat_cache::delete_by_id(conn, "acc", "c", 5), 1u);
    // An id that matches no row gives a count of 0, not an error.
    EXPECT_EQ(chat_cache::delete_by_id(conn, "acc", "c", 99), 0u);
    // Removes u1 and u6, which leaves u7 in channel d and u8 of bcc. Without a channel, the next
    // clear takes the rest of acc, and only bcc remains.
    ASSERT_TRUE(chat_cache::clear(conn, "acc", std::string("c")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_cache"), 2);
    ASSERT_TRUE(chat_cache::clear(conn, "acc", std::nullopt));
    EXPECT_EQ(column("SELECT account_id FROM chat_message_cache"), std::vector<std::string>{"bcc"});
}

}  // namespace
}  // namespace quorvy::sync::ext_testing
