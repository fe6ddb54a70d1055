// Secure storage in the vault, and the move of old entries out of a real
// gnome-keyring on a private session bus.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "child_process.hpp"
#include "master_support.hpp"
#include "vault/items.hpp"
#include "vault/secure_storage.hpp"

namespace quorvy::vault::test {
namespace {

using namespace std::chrono_literals;
using legacy_keychain::LegacyKeychain;
using legacy_keychain::OsKeychain;

// Counts the calls that reach the keychain underneath; can be told to fail reads.
class Watched : public LegacyKeychain {
public:
    // Only a reference is kept, so the wrapped keychain must outlive this object. In the tests
    // both are locals, with the keychain declared first.
    explicit Watched(LegacyKeychain& inner) : inner_(inner) {}
    std::expected<std::optional<std::string>, std::string> read(std::string_view s, std::string_view a) override {
        // The count rises before the failure check, so a read that is told to fail still counts as
        // one contact with the keychain.
        ++calls;
        if (fail_reads) return std::unexpected(std::string("keyring is sulking"));
        return inner_.read(s, a);
    }
    std::expected<void, std::string> remove(std::string_view s, std::string_view a) override {
        ++calls;
        return inner_.remove(s, a);
    }
    int calls = 0;
    bool fail_reads = false;

private:
    LegacyKeychain& inner_;
};

// One bus and one keyring daemon serve the whole suite, while the vault is set up anew for each
// test. Keychain entries can therefore outlive the test that stored them, so a new test should use
// its own extension and key names.
class SecureStorageTest : public MasterApp {
protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps runs that go on at the same time out of each other's
        // folders.
        home = std::filesystem::temp_directory_path() / ("quorvy-keyring-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home / "run");
        ::chmod((home / "run").c_str(), 0700);
        // With --nofork the daemon stays the direct child that `bus` holds, and --print-address=1
        // makes it write its address to standard output, where line() picks it up.
        bus = new Child({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
        address = bus->line();
        // The address has to be known and exported before the keyring daemon starts, because that
        // daemon finds its bus and its data folders through the environment.
        ASSERT_FALSE(address.empty());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        // --unlock takes the password from standard input up to end of file, so the daemon waits
        // until the input is closed on the next line.
        keyring = new Child({"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"});
        keyring->close_input();  // an empty password for the login keyring
        OsKeychain os;
        bool up = false;
        // A trial store is the readiness check: it succeeds only once the service answers on the
        // bus. The pauses add up to at most 100 * 50 ms = 5 s, on top of the time the calls take.
        for (int i = 0; i < 100 && !up; ++i) {
            up = os.store("quorvy-probe", "probe", "x").has_value();
            if (!up) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(up) << "gnome-keyring-daemon did not come up";
    }
    static void TearDownTestSuite() {
        // The keyring is a client of the bus, so it goes first. If set-up stopped at the address
        // check, `keyring` is still null and deleting it does nothing.
        delete keyring;
        delete bus;
        std::filesystem::remove_all(home);
    }
    void SetUp() override {
        MasterApp::SetUp();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // The vault must be bootstrapped before it can hold secrets; FreshSecureStorage below
        // shows the refusal without this step.
        bootstrap();
        unlock_with(kPass);
    }
    secure_storage::SecretId id_of(const std::string& ext, const std::string& key) {
        return secure_storage::secret_id(&db(), ext, key);
    }
    // The keychain is a parameter so that each test picks what lies behind the vault: the real
    // one, a counting one or none.
    std::expected<std::optional<std::string>, std::string> get(const secure_storage::SecretId& id,
                                                               LegacyKeychain& keychain) {
        return secure_storage::get(shared(), db(), keychain, id);
    }
    // An underscore matches any single character in LIKE, so each one is escaped to count only
    // names that really start with __secret_. Null records and the records of all groups are
    // included.
    std::int64_t records() { return count("SELECT COUNT(*) FROM vault_items WHERE name LIKE '\\_\\_secret\\_%' ESCAPE '\\'"); }

    // Raw owning pointers, created in SetUpTestSuite and freed in TearDownTestSuite; they are
    // static because those two functions have no fixture object.
    static inline Child* bus = nullptr;
    static inline Child* keyring = nullptr;
    static inline std::string address;
    static inline std::filesystem::path home;
};

TEST_F(SecureStorageTest, KeychainEntryMovesIntoTheVaultOnce) {
    OsKeychain os;
    Watched watched(os);
    const auto id = id_of("ext.a", "tok");
    // The old account name is owner, extension and key joined by colons. The move finds an entry
    // only under exactly this name.
    ASSERT_EQ(id.legacy_account(), "_local:ext.a:tok");
    ASSERT_TRUE(os.store("quorvy-ext", id.legacy_account(), "from-keychain").has_value());

    // The vault has no record yet, so this read falls through to the keychain, stores the value in
    // the vault and removes the old entry.
    EXPECT_EQ(get(id, watched).value(), "from-keychain");
    EXPECT_EQ(os.read("quorvy-ext", id.legacy_account()).value(), std::nullopt) << "moved out of the keychain";
    // The count is noted rather than compared with a fixed number, so the test does not depend on
    // how many keychain calls one move takes. Calls made directly on `os` are not counted.
    const int after_move = watched.calls;
    EXPECT_EQ(get(id, watched).value(), "from-keychain");
    EXPECT_EQ(watched.calls, after_move) << "later reads come from the vault";
    const std::string row = one("SELECT sync_mode || ' ' || item_type || ' ' || name FROM vault_items");
    EXPECT_EQ(row, "off custom " + id.item_name());
    // The value contains the word "keychain", so a match here would mean that the data column
    // holds it in plain text.
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items WHERE data LIKE '%keychain%'"), 0);

    // A delete of a key only the keychain holds removes the entry and leaves a null record.
    const auto other = id_of("ext.a", "old");
    ASSERT_TRUE(os.store("quorvy-ext", other.legacy_account(), "stale").has_value());
    ASSERT_TRUE(secure_storage::remove(shared(), db(), watched, other).has_value());
    EXPECT_EQ(os.read("quorvy-ext", other.legacy_account()).value(), std::nullopt);
    EXPECT_EQ(get(other, watched).value(), std::nullopt);
    // One record for "tok" and one null record for "old": a delete keeps a row rather than
    // dropping it.
    EXPECT_EQ(records(), 2);

    // A never-set key: nothing, a null record, and no second keychain read.
    const auto fresh = id_of("ext.a", "fresh");
    // The miss is itself stored as a null record, which is what lets the second read below answer
    // without the keychain.
    EXPECT_EQ(get(fresh, watched).value(), std::nullopt);
    const int calls = watched.calls;
    EXPECT_EQ(get(fresh, watched).value(), std::nullopt);
    EXPECT_EQ(watched.calls, calls);
}

TEST_F(SecureStorageTest, UnreadableKeychainCountsAsNothingAndIsNotAskedAgain) {
    OsKeychain os;
    Watched watched(os);
    watched.fail_reads = true;
    const auto id = id_of("ext.b", "k");
    EXPECT_EQ(get(id, watched).value(), std::nullopt);
    // Reads would work again from here on, so the unchanged count shows that the answer comes from
    // the record left by the failed attempt. An entry that becomes readable later is not picked
    // up.
    watched.fail_reads = false;
    const int calls = watched.calls;
    EXPECT_EQ(get(id, watched).value(), std::nullopt);
    EXPECT_EQ(watched.calls, calls);
}

TEST_F(SecureStorageTest, SetGetDeleteAndTheGroupCap) {
    legacy_keychain::NoKeychain none;
    const auto a = id_of("ext.c", "k0");
    ASSERT_TRUE(secure_storage::set(shared(), db(), a, "").has_value());
    // An empty string is a stored value and must stay distinct from nullopt, which means there is
    // no secret.
    EXPECT_EQ(get(a, none).value(), std::optional<std::string>(""));
    ASSERT_TRUE(secure_storage::set(shared(), db(), a, "v2").has_value());
    EXPECT_EQ(records(), 1) << "the same item is updated";
    ASSERT_TRUE(secure_storage::remove(shared(), db(), none, a).has_value());
    EXPECT_EQ(get(a, none).value(), std::nullopt);

    // 255 more records of the group, straight into the table.
    sql("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, idx, favorite, sync_mode, created_at, "
        "nonce, data, updated_at, version, deleted) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < 255) SELECT 'r' || i, 'vault:local', '" + vault_id() + "', 'custom', '" + a.group_prefix() +
        "' || i, '{}', 0, 'off', 'x', NULL, NULL, 1, 1, 0 FROM n");
    // The null record of `a` plus rows r1 to r255 make 256 in the group, so one more name is
    // refused. The inserted rows have no nonce or data, yet they count.
    EXPECT_EQ(secure_storage::set(shared(), db(), id_of("ext.c", "k256"), "v").error(), "secure_storage_full");
    // Reading or deleting an unknown key would also have to add a null record, so both hit the cap
    // as well.
    EXPECT_EQ(get(id_of("ext.c", "absent"), none).error(), "secure_storage_full");
    EXPECT_EQ(secure_storage::remove(shared(), db(), none, id_of("ext.c", "absent")).error(), "secure_storage_full");
    EXPECT_TRUE(secure_storage::set(shared(), db(), a, "back").has_value()) << "its null record counts, and is replaced";
    // The cap applies per group, and another extension is another group. That gives 256 + 1 = 257
    // records in all.
    EXPECT_TRUE(secure_storage::set(shared(), db(), id_of("ext.d", "k"), "v").has_value());
    EXPECT_EQ(records(), 257);
}

TEST_F(SecureStorageTest, NamesRecordsAndGuards) {
    const auto a = id_of("ext", "k1"), b = id_of("ext", "k2"), c = id_of("ext2", "k1");
    // The 50 characters are 9 for "__secret_", 8 at positions 9 to 16, the underscore at position
    // 17, and 32 more. The first 18 are shared by the keys of one owner and extension, and differ
    // when either of those changes.
    EXPECT_EQ(a.item_name().size(), 50u);
    EXPECT_EQ(a.item_name().substr(0, 9), "__secret_");
    EXPECT_EQ(a.item_name()[17], '_');
    EXPECT_EQ(a.item_name().substr(0, 18), b.item_name().substr(0, 18));
    EXPECT_NE(a.item_name().substr(0, 18), c.item_name().substr(0, 18));
    secure_storage::SecretId other_owner = a;
    other_owner.owner = "someone";
    EXPECT_NE(other_owner.item_name().substr(0, 18), a.item_name().substr(0, 18));

    // A record whose sealed identity differs is not the secret.
    legacy_keychain::NoKeychain none;
    ASSERT_TRUE(secure_storage::set(shared(), db(), a, "mine").has_value());
    // Ages the true record, so the one planted next is the newer of the two and would win if get
    // went by time alone.
    sql("UPDATE vault_items SET updated_at = 1");
    // The final value() throws if the planting fails, so the check after it cannot pass merely
    // because there was no second record.
    with_state([&](VaultState& s) {
        return db().with_conn([&](Connection& conn) {
            // The row carries the name that belongs to k1, but its sealed content says k2. get has
            // to compare the content with the id it was asked for, not rely on the name.
            return put_internal_item_locked(s, conn, std::nullopt, "custom", a.item_name(),
                                            Json{{"account", "_local"}, {"extension", "ext"}, {"key", "k2"}, {"value", "forged"}},
                                            "off");
        });
    }).value();
    EXPECT_EQ(get(a, none).value(), "mine");

    secure_storage::SecretId moved = a;
    // An id carries the database target it was made for, and a write is refused when that is not
    // the target now open.
    moved.target = sync::DbTarget::user("someone");
    EXPECT_EQ(secure_storage::set(shared(), db(), moved, "x").error(), sync::kTargetChanged);

    OsKeychain os;
    Watched watched(os);
    ok("vault_lock");
    EXPECT_EQ(get(b, watched).error(), "vault_locked");
    EXPECT_EQ(secure_storage::set(shared(), db(), b, "x").error(), "vault_locked");
    EXPECT_EQ(secure_storage::remove(shared(), db(), watched, b).error(), "vault_locked");
    // The lock is checked before the keychain is touched, so an old entry is not taken out while
    // the vault cannot receive it.
    EXPECT_EQ(watched.calls, 0);
    EXPECT_EQ(secure_storage::backend_owner(handle()), "_local|Local");
}

TEST_F(SecureStorageTest, PageCommandsStayOutOfTheBackEndNamespace) {
    // The refusal goes by the start of the extension id; the set below shows that the bare prefix
    // "quorvy.int.", with nothing after it, is refused too.
    for (const char* cmd : {"secure_storage_get", "secure_storage_delete"})
        EXPECT_EQ(refused(cmd, args({{"extensionId", "quorvy.int.mcp"}, {"key", "k"}})),
                  "this secret is not readable from the page");
    EXPECT_EQ(refused("secure_storage_set", args({{"extensionId", "quorvy.int."}, {"key", "k"}, {"value", "v"}})),
              "this secret is not readable from the page");
    ASSERT_TRUE(secure_storage::backend_set(handle(), "quorvy.int.mcp", "srv", "token").has_value());
    EXPECT_EQ(secure_storage::backend_get(handle(), "quorvy.int.mcp", "srv").value(), "token");

    // The reserved text stands in the middle of this id, not at its start, so the page may use it.
    // An empty key is accepted as well.
    EXPECT_TRUE(ok("secure_storage_set", args({{"extensionId", "x.quorvy.int."}, {"key", ""}, {"value", "v"}})).is_null());
    EXPECT_EQ(ok("secure_storage_get", args({{"extensionId", "x.quorvy.int."}, {"key", ""}})), "v");
    EXPECT_TRUE(ok("secure_storage_delete", args({{"extensionId", "x.quorvy.int."}, {"key", ""}})).is_null());
    EXPECT_TRUE(ok("secure_storage_get", args({{"extensionId", "x.quorvy.int."}, {"key", ""}})).is_null());
    EXPECT_TRUE(ok("secure_storage_get", args({{"extensionId", "quorvy.git"}, {"key", "token:1"}})).is_null());
    // The word covers both the value stored by the back end and the key "token:1", so neither may
    // appear in an event sent to the page.
    for (const auto& [name, payload] : shell->events()) EXPECT_EQ(payload.dump().find("token"), std::string::npos);
}

TEST_F(SecureStorageTest, ItemCommandsNeitherShowNorTouchSecrets) {
    legacy_keychain::NoKeychain none;
    const auto a = id_of("ext.a", "k");
    ASSERT_TRUE(secure_storage::set(shared(), db(), a, "s3cret-of-ext-a").has_value());
    ASSERT_TRUE(secure_storage::backend_set(handle(), "quorvy.int.mcp", "srv", "token").has_value());
    // An ordinary item whose name starts with two underscores must stay visible, which shows that
    // the filter looks for more than "__".
    ok("vault_put_item", args({{"item", {{"type", "custom"}, {"name", "__x"}, {"data", Json::object()}}}}));
    const std::string secret = one("SELECT id FROM vault_items WHERE name = '" + a.item_name() + "'");
    // Only two secrets exist here, so the one that is not `a` is the back end's.
    const std::string backend = one("SELECT id FROM vault_items WHERE name LIKE '\\_\\_secret\\_%' ESCAPE '\\' AND id != '" + secret + "'");

    Json list = ok("vault_list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "__x");
    EXPECT_EQ(ok("vault_search", args({{"query", "secret"}})).size(), 0u);
    for (const auto& id : {secret, backend}) {
        // The page gets hold of real row ids here, and the answer still does not admit that such a
        // row exists.
        EXPECT_EQ(refused("vault_get_item", args({{"id", id}})), "item not found");
        EXPECT_EQ(refused("vault_put_item", args({{"item", {{"id", id}, {"type", "custom"}, {"name", "x"},
                                                             {"data", {{"value", "planted"}}}}}})),
                  "item not found");
        EXPECT_EQ(refused("vault_delete_item", args({{"id", id}})), "item not found");
    }
    // Nor can the page plant a record under a secret's own name.
    EXPECT_EQ(refused("vault_put_item",
                      args({{"item", {{"type", "custom"}, {"name", a.item_name()},
                                      {"data", {{"account", "_local"}, {"extension", "ext.a"}, {"key", "k"},
                                                {"value", "planted"}}}}}})),
              "__secret_ items are not writable via vault_put_item");
    EXPECT_EQ(records(), 2);
    EXPECT_EQ(get(a, none).value(), "s3cret-of-ext-a");
    EXPECT_EQ(secure_storage::backend_get(handle(), "quorvy.int.mcp", "srv").value(), "token");
    // The extension's own secret is still within reach of the page through the commands meant for
    // it.
    EXPECT_TRUE(ok("secure_storage_delete", args({{"extensionId", "ext.a"}, {"key", "k"}})).is_null());
    EXPECT_TRUE(ok("secure_storage_get", args({{"extensionId", "ext.a"}, {"key", "k"}})).is_null());
}

// Built on VaultApp directly, so there is neither a keyring daemon nor a bootstrapped vault.
class FreshSecureStorage : public VaultApp {};

TEST_F(FreshSecureStorage, NeedsABootstrappedVault) {
    legacy_keychain::NoKeychain none;
    const auto id = secure_storage::secret_id(&db(), "ext", "k");
    EXPECT_EQ(secure_storage::get(shared(), db(), none, id).error(), "vault_needs_bootstrap");
    // Unlocking does not change the answer: the missing bootstrap is reported both before and
    // after it.
    unlock();
    EXPECT_EQ(secure_storage::set(shared(), db(), id, "v").error(), "vault_needs_bootstrap");
}

}  // namespace
}  // namespace quorvy::vault::test
