// Items through the real dispatcher on an unlocked, protected vault: writes,
// reads, the caps and the plaintext index.
#include "master_support.hpp"
#include "vault/items.hpp"
#include "vault_core/matching.hpp"

namespace quorvy::vault::test {
namespace {

// Runs vault commands by name and checks both the JSON reply or exact refusal text and what is
// left in the table, the outbox and the shell's events. The fixture opens a fresh session with an
// unlocked vault for its tests, and its helpers wrap the commands, while fill and a few direct
// upserts plant rows that the commands themselves would refuse or take too long to make. The
// ItemIndex tests at the end need no vault: they call the index, host and search functions
// directly, the same rules whose effects the command tests see in an item's index and in search
// results.
class ItemsTest : public MasterApp {
protected:
    // The order is fixed: the base set-up, then bootstrap, then the unlock with kPass. A test that
    // needs a locked vault has to lock it itself.
    void SetUp() override {
        MasterApp::SetUp();
        bootstrap();
        unlock_with(kPass);
    }
    // Gives back the item's summary, which has the id, rev and index but not the data. Without an
    // id in the item it creates, with one it updates.
    Json put(Json item) { return ok("vault_put_item", args({{"item", std::move(item)}})); }
    std::string put_refused(Json item) { return refused("vault_put_item", args({{"item", std::move(item)}})); }
    // Keeps the payloads in the order they were sent, so a test can tell by position which write
    // caused which event.
    std::vector<Json> changes() {
        std::vector<Json> out;
        for (const auto& [name, payload] : shell->events())
            if (name == "vault:changed") out.push_back(payload);
        return out;
    }
    // Counts the whole table, tombstones and passkey records included, so it can be higher than
    // the length of vault_list.
    std::int64_t rows() { return count("SELECT COUNT(*) FROM vault_items"); }
    // n rows of one kind, straight into the table.
    void fill(int n, const std::string& type, int deleted, const std::string& prefix) {
        // The recursive query counts i from 1 to n and makes ids such as live1 to live4998, so
        // each call needs a prefix of its own to keep them distinct. n must be at least 1, as the
        // first row comes before the limit is tested. nonce and data are NULL: these rows serve
        // for counting and cannot be read back as items.
        sql("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, idx, favorite, sync_mode, "
            "created_at, nonce, data, updated_at, version, deleted) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
            "SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") SELECT '" + prefix + "' || i, 'vault:local', '" +
            vault_id() + "', '" + type + "', 'x', '{}', 0, 'inherit', 'x', NULL, NULL, 1, 1, " +
            std::to_string(deleted) + " FROM n");
    }
};

// Carries no id, sync or favorite, so putting it as it stands creates an item with the defaults.
Json login(const std::string& name, Json data) {
    return Json{{"type", "password"}, {"name", name}, {"data", std::move(data)}};
}

TEST_F(ItemsTest, PutListSearchGetDeleteRoundTrip) {
    // The padded name and the mixed-case URL without a scheme are deliberate: the name must come
    // back trimmed and the host in lower case.
    Json made = put(login("  Mail  ", {{"url", "Mail.Example.com/login"}, {"username", "ann"}, {"password", "pw1"}}));
    const std::string id = made["id"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(made["name"], "Mail");
    EXPECT_EQ(made["rev"], 1);
    EXPECT_EQ(made["sync"], "inherit");
    EXPECT_EQ(made["favorite"], false);
    EXPECT_TRUE(made["deletedAt"].is_null());
    // Comparing the dumped text pins the exact set of keys, so a password or other field slipping
    // into the plaintext index fails here.
    EXPECT_EQ(made["index"].dump(), R"({"urlHost":"mail.example.com","username":"ann"})");
    EXPECT_FALSE(made.contains("data"));
    // The row is sealed: no plaintext password anywhere in it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items WHERE data LIKE '%pw1%' OR idx LIKE '%pw1%'"), 0);
    // A protected vault with sync on queues the row.
    db().with_conn([&](Connection& c) -> std::expected<int, std::string> {
        // Looks for the item's id instead of a queue length, so other queued entries do not
        // matter.
        auto queued = outbox(c);
        EXPECT_TRUE(std::any_of(queued.begin(), queued.end(), [&](auto& e) { return e.entity_id == id; }));
        return 0;
    });

    Json list = ok("vault_list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], made);
    // The query is trimmed and lowercased to "example" and found inside the stored host
    // mail.example.com. The blank query below becomes empty and matches every item.
    EXPECT_EQ(ok("vault_search", args({{"query", "  ExAmPle "}})).size(), 1u);
    EXPECT_EQ(ok("vault_search", args({{"query", "password"}})).size(), 0u) << "never by type";
    EXPECT_EQ(ok("vault_search", args({{"query", " "}})).size(), 1u);

    Json got = ok("vault_get_item", args({{"id", id}}));
    EXPECT_EQ(got["data"]["password"], "pw1");

    // An update without sync or favorite keeps them; with them it changes them.
    put({{"id", id}, {"type", "password"}, {"name", "Mail"}, {"sync", "off"}, {"favorite", true}, {"data", Json::object()}});
    // Third write of the same item, hence rev 3. The change of type derives the index anew: the
    // login's urlHost and username are gone and only the trimmed folder remains.
    Json again = put({{"id", id}, {"type", "note"}, {"name", "Mail"}, {"data", {{"folder", "  Work "}}}});
    EXPECT_EQ(again["rev"], 3);
    EXPECT_EQ(again["sync"], "off");
    EXPECT_EQ(again["favorite"], true);
    EXPECT_EQ(again["type"], "note");
    EXPECT_EQ(again["index"].dump(), R"({"folder":"Work"})");

    EXPECT_TRUE(ok("vault_delete_item", args({{"id", id}})).is_null());
    EXPECT_EQ(refused("vault_get_item", args({{"id", id}})), "item not found");
    // A put with the id of a tombstone does not bring the item back; it is answered like an
    // unknown id.
    EXPECT_EQ(put_refused({{"id", id}, {"type", "note"}, {"name", "x"}, {"data", Json::object()}}), "item not found");
    EXPECT_TRUE(ok("vault_delete_item", args({{"id", id}})).is_null()) << "a second delete succeeds";
    EXPECT_EQ(ok("vault_list").size(), 0u);
    EXPECT_EQ(rows(), 1) << "a tombstone stays";

    auto events = changes();
    // Three puts and two deletes. The repeated delete is announced again, while the refused get
    // and put in between send nothing.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].dump(), R"({"id":")" + id + R"(","op":"put"})");
    EXPECT_EQ(events[3].dump(), R"({"id":")" + id + R"(","op":"delete"})");
    EXPECT_EQ(events[4]["op"], "delete");
    EXPECT_EQ(refused("vault_delete_item", args({{"id", "nope"}})), "item not found");
    EXPECT_EQ(put_refused({{"id", "nope"}, {"type", "note"}, {"name", "x"}, {"data", Json::object()}}),
              "item not found");
}

TEST_F(ItemsTest, BadRecordsAreRefusedWithExactTextsAndWriteNothing) {
    // Each of these characters takes two bytes in UTF-8, so the name is 200 characters but 400
    // bytes. A limit counted in bytes would refuse it, and the check further down that it is
    // accepted would fail.
    const std::string name200 = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "\u00e9";
        return s;
    }();
    struct Case {
        Json item;
        std::string error;
    };
    // Every row breaks one rule and is otherwise valid, so the text names that rule. Types and
    // sync values are case-sensitive. Names are judged after trimming: a lone ideographic space
    // counts as empty, and padding does not get __browser__ past the reserved name.
    const std::vector<Case> cases = {
        {{{"type", "Password"}, {"name", "a"}, {"data", Json::object()}}, "unknown item type: Password"},
        {{{"type", "passkey"}, {"name", "a"}, {"data", Json::object()}}, "unknown item type: passkey"},
        {{{"type", "note"}, {"name", name200 + "e"}, {"data", Json::object()}}, "name must be 1-200 characters"},
        {{{"type", "note"}, {"name", " \u3000 "}, {"data", Json::object()}}, "name must be 1-200 characters"},
        {{{"type", "note"}, {"name", " __browser__ "}, {"data", Json::object()}},
         "__browser__ is not writable via vault_put_item"},
        {{{"type", "note"}, {"name", "a"}, {"data", Json::array()}}, "data must be a JSON object"},
        {{{"type", "note"}, {"name", "a"}, {"sync", "ON"}, {"data", Json::object()}}, "invalid sync value: ON"},
    };
    for (const auto& c : cases) EXPECT_EQ(put_refused(c.item), c.error) << c.item.dump();
    // Has to come before the accepted puts below, which add rows and events.
    EXPECT_EQ(rows(), 0);
    EXPECT_TRUE(changes().empty());
    // The boundaries that pass.
    EXPECT_EQ(put({{"type", "note"}, {"name", name200}, {"data", Json::object()}})["name"], name200);
    // The reserved name is matched by exact case, so this spelling is an ordinary name.
    EXPECT_EQ(put({{"type", "note"}, {"name", "__Browser__"}, {"data", Json::object()}})["name"], "__Browser__");
}

TEST_F(ItemsTest, ItemSizeLimitHoldsOnCreateAndUpdate) {
    // The wrapper {"note":""} takes 11 bytes, so total - 11 letters make a dump of exactly total
    // bytes. total must be at least 11, or the unsigned subtraction wraps around.
    auto body = [](std::size_t total) { return Json{{"note", std::string(total - 11, 'x')}}; };
    // Proves the helper's arithmetic first; otherwise the checks one byte either side of the limit
    // would mean nothing.
    ASSERT_EQ(body(kMaxItemBytes).dump().size(), kMaxItemBytes);
    Json made = put({{"type", "note"}, {"name", "big"}, {"data", body(kMaxItemBytes)}});
    EXPECT_EQ(put_refused({{"type", "note"}, {"name", "big"}, {"data", body(kMaxItemBytes + 1)}}), "item_too_large");
    EXPECT_EQ(put_refused({{"id", made["id"]}, {"type", "note"}, {"name", "big"}, {"data", body(kMaxItemBytes + 1)}}),
              "item_too_large");
    // The item at exactly the limit is stored, and the refused create left no row behind.
    EXPECT_EQ(rows(), 1);
}

TEST_F(ItemsTest, CountCapsRefuseCreatesButNotUpdates) {
    Json mine = put({{"type", "note"}, {"name", "mine"}, {"data", Json::object()}});
    // With "mine" this makes 4,999 live items. The 30 passkey records and 40 tombstones added next
    // must not count towards the cap of 5,000.
    fill(4998, "note", 0, "live");
    fill(30, "passkey", 0, "pk");
    fill(40, "note", 1, "gone");
    // 4,999 live non-passkey items: one more fits.
    put({{"type", "note"}, {"name", "5000th"}, {"data", Json::object()}});
    EXPECT_EQ(put_refused({{"type", "note"}, {"name", "5001st"}, {"data", Json::object()}}), "vault_full");
    // An update adds no item, so it still goes through with the vault at its cap.
    EXPECT_EQ(put({{"id", mine["id"]}, {"type", "note"}, {"name", "still mine"}, {"data", Json::object()}})["rev"], 2);

    // Tombstones and passkey records count towards the 25,000 rows.
    sql("UPDATE vault_items SET deleted = 1 WHERE id LIKE 'live%'");
    // Tops the table up to 24,999 rows: 5,070 are there by now (1 + 4,998 + 30 + 40 + 1), so
    // 19,929 are added. As the live% rows have just become tombstones, the cap on live items is
    // far off and the last refusal can only come from the row cap.
    fill(25000 - static_cast<int>(rows()) - 1, "note", 1, "more");
    put({{"type", "note"}, {"name", "last row"}, {"data", Json::object()}});
    EXPECT_EQ(rows(), 25000);
    EXPECT_EQ(put_refused({{"type", "note"}, {"name", "over"}, {"data", Json::object()}}), "vault_full");
}

TEST_F(ItemsTest, LockedVaultRefusesEveryItemCommandButSiteKeys) {
    // Made before the lock, so the get and delete below name an item that exists and are refused
    // for the lock alone.
    Json made = put({{"type", "note"}, {"name", "n"}, {"data", Json::object()}});
    ok("vault_lock");
    // Read after vault_lock, so whatever stamp that command leaves is already part of the
    // baseline.
    const auto before = with_state([](VaultState& s) { return s.last_activity; });
    EXPECT_EQ(refused("vault_list"), "vault_locked");
    EXPECT_EQ(refused("vault_search", args({{"query", "n"}})), "vault_locked");
    EXPECT_EQ(refused("vault_get_item", args({{"id", made["id"]}})), "vault_locked");
    EXPECT_GT(with_state([](VaultState& s) { return s.last_activity; }), before) << "a get stamps activity first";
    EXPECT_EQ(put_refused({{"type", "note"}, {"name", "n"}, {"data", Json::object()}}), "vault_locked");
    EXPECT_EQ(refused("vault_delete_item", args({{"id", made["id"]}})), "vault_locked");
    // The answers keep the order of the hosts. co.uk is a public suffix, so the site is
    // example.co.uk; a single label or an IP address has no site and gives null in its place.
    Json keys = ok("vault_site_keys", args({{"hosts", {"login.mail.example.co.uk", "localhost", "10.0.0.1", "[::1]"}}}));
    EXPECT_EQ(keys.dump(), R"(["example.co.uk",null,null,null])");
    // One host over the limit: the list is cut to 2,000 answers instead of being refused, and
    // repeated hosts are not merged.
    std::vector<std::string> many(2001, "a.example.com");
    EXPECT_EQ(ok("vault_site_keys", args({{"hosts", many}})).size(), 2000u);
}

TEST_F(ItemsTest, PasskeyRecordsAreCountedHiddenAndDeletedWithTheirLogin) {
    Json made = put(login("site", {{"passkeys", Json::array({Json{{"credentialId", "c0"}}})}}));
    const std::string id = made["id"];
    EXPECT_EQ(made["index"]["passkeyCount"], 1);
    for (const char* pk : {"pk1", "pk2"}) {
        // Written straight to the table because vault_put_item refuses the passkey type. The
        // loginId in idx ties the record to its login.
        VaultItemRow r = item(pk, "passkey", Json{{"loginId", id}}, nullptr, vault_id());
        r.idx = Json{{"loginId", id}, {"rpId", "example.com"}}.dump();
        db().with_conn([&](Connection& c) { return upsert_item_row(c, r, nullptr); }).value();
    }
    Json list = ok("vault_list");
    ASSERT_EQ(list.size(), 1u);
    // One passkey embedded in the login plus the two records. The records themselves do not appear
    // as list entries.
    EXPECT_EQ(list[0]["index"]["passkeyCount"], 3);
    EXPECT_EQ(ok("vault_search", args({{"query", "3"}})).size(), 0u) << "the filter sees the stored count";
    // A passkey record gets the same answer as an id that does not exist, for get, delete and put
    // alike.
    EXPECT_EQ(refused("vault_get_item", args({{"id", "pk1"}})), "item not found");
    EXPECT_EQ(refused("vault_delete_item", args({{"id", "pk1"}})), "item not found");
    EXPECT_EQ(put_refused({{"id", "pk1"}, {"type", "note"}, {"name", "x"}, {"data", Json::object()}}), "item not found");
    // A login's embedded passkeys are not the page's to change.
    EXPECT_EQ(put_refused(Json{{"id", id}, {"type", "password"}, {"name", "site"}, {"data", {{"passkeys", Json::array()}}}}),
              "passkeys_not_writable");
    // The reply counts the one embedded passkey, not 3: the separate records are added only in the
    // list.
    EXPECT_EQ(put(Json{{"id", id}, {"type", "password"}, {"name", "site"}, {"data", Json::object()}})["index"]["passkeyCount"], 1)
        << "left out, they are kept";
    ok("vault_delete_item", args({{"id", id}}));
    // Deleting the login turned both of its records into tombstones too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items WHERE item_type = 'passkey' AND deleted = 1"), 2);
}

TEST_F(ItemsTest, CommittedItemIsAnnouncedWhenALaterStepFails) {
    const std::string id = put(login("site", Json::object()))["id"];
    VaultItemRow r = item("pk1", "passkey", Json{{"loginId", id}}, nullptr, vault_id());
    r.idx = Json{{"loginId", id}}.dump();
    db().with_conn([&](Connection& c) { return upsert_item_row(c, r, nullptr); }).value();
    // Set up only after pk1 is stored, and for both statements, since an upsert may run as either.
    // The WHEN clause leaves the login's own row writable, so the failure strikes at the step that
    // touches the record.
    for (const char* when : {"INSERT", "UPDATE"})
        sql(std::string("CREATE TRIGGER no_records_") + when + " BEFORE " + when +
            " ON vault_items WHEN NEW.item_type = 'passkey' BEGIN SELECT RAISE(ABORT, 'records are read-only'); END");
    EXPECT_EQ(put_refused({{"id", id}, {"type", "password"}, {"name", "renamed"}, {"sync", "off"}, {"data", Json::object()}}),
              "records are read-only");
    // The caller got an error, yet the login's new name, version and sync mode are committed.
    EXPECT_EQ(one("SELECT name || ' ' || version || ' ' || sync_mode FROM vault_items WHERE id = '" + id + "'"),
              "renamed 2 off");
    auto events = changes();
    // The create and the put that reported an error. Without the second event a listener would go
    // on showing the old name.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["id"], id);
}

TEST_F(ItemsTest, InternalWritesCheckTheirNames) {
    // Calls the function directly, inside with_state and then with_conn, as it takes both the
    // state and the connection. The nullopt id asks for a new item.
    auto internal = [&](const std::string& name, const std::string& type, const std::string& sync) {
        return with_state([&](VaultState& s) {
            return db().with_conn([&](Connection& c) {
                return put_internal_item_locked(s, c, std::nullopt, type, name, Json::object(), sync);
            });
        });
    };
    EXPECT_EQ(internal("plain", "custom", "off").error(), "internal items are named __\u2026");
    // One underscore is not enough; the prefix is two.
    EXPECT_EQ(internal("_", "custom", "off").error(), "internal items are named __\u2026");
    EXPECT_EQ(internal("__browser__", "custom", "off").error(), "__browser__ is not writable via vault_put_item");
    EXPECT_EQ(internal("__x", "passkey", "off").error(), "invalid internal item");
    EXPECT_EQ(internal("__x", "custom", "never").error(), "invalid internal item");
    // Since the name is not trimmed, the leading spaces mean it does not start with the prefix and
    // it is refused.
    auto made = internal("  __x", "custom", "off");
    EXPECT_FALSE(made.has_value());
    made = internal("__x  ", "custom", "off");
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ((*made)["name"], "__x  ") << "internal names are not trimmed";
    EXPECT_EQ(ok("vault_list").size(), 1u) << "internal items are listed";
}

TEST(ItemIndex, DerivesThePlaintextIndexPerType) {
    struct Case {
        const char* type;
        const char* data;
        const char* index;
    };
    // A port may be text with spaces and a plus sign, so " +2121 " gives 2121. A value above
    // 65535, below zero, written as 21.0 or with letters in it falls back to the type's default,
    // while 0 is kept. An unknown or wrongly cased protocol or engine also takes the default:
    // "Postgres" becomes mysql with port 3306. Host and folder are trimmed, but the username " u"
    // keeps its space.
    const Case cases[] = {
        {"sftp", R"({"protocol":"FTP","host":" h ","username":" u"})",
         R"({"protocol":"sftp","host":"h","port":22,"username":" u"})"},
        {"sftp", R"({"protocol":"ftps","port":" +2121 "})", R"({"protocol":"ftps","host":"","port":2121,"username":""})"},
        {"sftp", R"({"port":"65536"})", R"({"protocol":"sftp","host":"","port":22,"username":""})"},
        {"sftp", R"({"port":-1})", R"({"protocol":"sftp","host":"","port":22,"username":""})"},
        {"sftp", R"({"port":21.0})", R"({"protocol":"sftp","host":"","port":22,"username":""})"},
        {"sftp", R"({"port":"2a"})", R"({"protocol":"sftp","host":"","port":22,"username":""})"},
        {"sftp", R"({"port":0})", R"({"protocol":"sftp","host":"","port":0,"username":""})"},
        {"dbConnection", R"({"engine":"sqlite","host":"h","folder":" f "})", R"({"engine":"sqlite","folder":"f"})"},
        {"dbConnection", R"({"engine":"Postgres","password":"pw"})",
         R"({"engine":"mysql","host":"","port":3306,"username":"","database":""})"},
        {"dbConnection", R"({"engine":"postgres","port":"6543","database":"d"})",
         R"({"engine":"postgres","host":"","port":6543,"username":"","database":"d"})"},
        {"password", R"({"url":"https://user@Ex.COM:8443/p","username":"  ","passkeys":[]})",
         R"({"urlHost":"ex.com","username":null})"},
        {"password", R"({"url":"   ","username":"a"})", R"({"urlHost":null,"username":"a"})"},
        {"authHeader", R"({"headerName":"X-Key","sourceEnv":""})", R"({"headerName":"X-Key","sourceEnv":null})"},
        {"passkey", R"({"loginId":"l","rpId":3})", R"({"loginId":"l","rpId":null})"},
        {"note", R"({"host":"h","folder":"   "})", R"({})"},
    };
    // The comparison is on text, so the order of the keys counts as well as their values.
    for (const auto& c : cases) EXPECT_EQ(derive_index(c.type, J(c.data)).dump(), c.index) << c.type << " " << c.data;
}

// The stored site is the host the browser's URL parse gives, so the item
// index and a page of that site agree.
TEST(ItemIndex, LoginHostsTakeTheBrowsersForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://b\u00fccher.de/login", "xn--bcher-kva.de"},
        {"B\u00dcCHER.de", "xn--bcher-kva.de"},
        {"https://xn--bcher-kva.de", "xn--bcher-kva.de"},
        {"https://ex%61mple.com/a", "example.com"},
        {"http://127.1/", "127.0.0.1"},
        {"0x7f.0.0.1:8080", "127.0.0.1"},
        {"https://2130706433", "127.0.0.1"},
        {"https://[2001:DB8:0:0::1]:8443/x", "[2001:db8::1]"},
        {"https://Example.COM./", "example.com."},
        {"\uff45xample.com", "example.com"},
        {"https://exa mple.com", nullptr},
        {"https://a%00b.com", nullptr},
        {"https://256.1.1.1", nullptr},
        {"https://[::1", nullptr},
        {"https://", nullptr},
    };
    for (const auto& [url, host] : cases) {
        auto got = lenient_host(url);
        EXPECT_EQ(got.value_or("(none)"), host ? host : "(none)") << url;
        // Checked only where a host is expected, as a null pointer cannot be compared as text.
        if (host) EXPECT_EQ(derive_index("password", Json{{"url", url}})["urlHost"], host) << url;
    }
    // What the matcher offers on a page of the site.
    EXPECT_TRUE(vault_core::matching::same_site(*lenient_host("b\u00fccher.de"), "www.xn--bcher-kva.de"));
}

// Queries here are already in lower case, the form normalize_query gives; the name and the values
// are folded to match. Numbers are searched by their digits, so "44" finds port 443, but nested
// objects and booleans are passed over.
TEST(ItemIndex, SearchFilterLooksAtTheNameAndTopLevelValues) {
    const Json index = J(R"({"host":"DB.Example","port":443,"nested":{"x":"secret"},"flag":true})");
    EXPECT_TRUE(matches_query("Prod", index, "prod"));
    EXPECT_TRUE(matches_query("x", index, "example"));
    EXPECT_TRUE(matches_query("x", index, "44"));
    EXPECT_FALSE(matches_query("x", index, "secret"));
    EXPECT_FALSE(matches_query("x", index, "true"));
    // An index that is not an object has no values to search, so only the name could match.
    EXPECT_FALSE(matches_query("x", Json::array({"example"}), "example"));
    EXPECT_TRUE(matches_query("x", index, ""));
    // Lowercasing reaches beyond ASCII, so accented capitals match too.
    EXPECT_EQ(normalize_query("  \u00c9T\u00c9 "), "\u00e9t\u00e9");
}

}  // namespace
}  // namespace quorvy::vault::test
