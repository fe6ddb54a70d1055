// Encryption at rest through the commands, checked against the real
// SQLCipher shell: the file is unreadable without the key and readable with
// the x'…' key text.
#include "support.hpp"

namespace quorvy::sync::testing {
namespace {

using namespace crypto;

// Each test gets a fresh plain database of user "u1" with the seeded rows, two of them workspaces,
// held by a SyncDb. Commands go through that handle, while the checks also look at the files from
// outside.
class Encryption : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(path.parent_path());
        auto conn = open_ok(path);
        seed_rows(conn);
        // The connection moves into the SyncDb, so no second one stays open on the file while a
        // command rewrites it.
        db = std::make_unique<SyncDb>(OpenDb{path, DbTarget::user("u1"), std::move(conn)});
    }
    // The hook is set through a free function and is not tied to the fixture, so one left behind
    // would act on the next test's rewrite.
    void TearDown() override { set_rewrite_hook({}); }

    // Gives -1 when the handle cannot be read, which is how the tests see that a locked database
    // refuses queries.
    std::int64_t workspaces() {
        auto n = db->with_conn([](Connection& c) { return c.query_int("SELECT COUNT(*) FROM workspaces"); });
        return n ? *n : -1;
    }
    std::string status() { return sync_encryption_status(*db)->dump(); }
    // The raw key text, for the shell.
    std::string key_text(const std::string& secret) {
        auto key = unlock_key(path, secret);
        EXPECT_TRUE(key.has_value());
        return key ? std::string(key_pragma(*key).view()) : "";
    }
    // Every regular file under the account folder that opens as plain SQLite.
    std::vector<std::string> plain_databases() {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
            // The -shm and -wal files are SQLite's side files, not databases of their own.
            if (!e.is_regular_file() || e.path().string().ends_with("-shm") || e.path().string().ends_with("-wal")) continue;
            auto probe = open_raw(e.path());
            // Opened without a key, an encrypted file fails the query and value_or gives 0. An
            // empty database gives 0 as well, so only files with a readable schema are listed.
            if (probe && probe->query_int("SELECT COUNT(*) FROM sqlite_master").value_or(0) > 0)
                out.push_back(fs::relative(e.path(), dir.path()).string());
        }
        return out;
    }
    // Enables with the vault-strength costs the command calibrates.
    std::vector<std::string> enable(const std::string& passphrase) {
        auto words = sync_encryption_enable(*db, passphrase);
        EXPECT_TRUE(words.has_value()) << words.error();
        return words ? *words : std::vector<std::string>{};
    }

    // The order of these members matters: path is built from dir, and db is destroyed first, so
    // the database closes before its folder goes.
    TempDir dir;
    fs::path path = dir.path() / "users/u1/quorvy.db";
    std::unique_ptr<SyncDb> db;
};

TEST_F(Encryption, EnableLockUnlockDisableAgainstTheShell) {
    EXPECT_EQ(status(), R"({"enabled":false,"locked":false})");
    // While the database is plain, the commands that need encryption refuse, and a passphrase of 5
    // characters is turned down before anything is changed.
    EXPECT_EQ(sync_lock(*db).error(), "encryption is not enabled");
    EXPECT_EQ(sync_unlock(*db, "x").error(), "encryption is not enabled");
    EXPECT_EQ(sync_encryption_disable(*db, "x").error(), "encryption is not enabled");
    EXPECT_EQ(sync_encryption_enable(*db, "short").error(), "passphrase must be at least 8 characters");
    EXPECT_FALSE(encryption_enabled(path));
    EXPECT_EQ(workspaces(), 2);

    const auto words = enable("open sesame");
    ASSERT_EQ(words.size(), 12u);
    for (const auto& w : words) EXPECT_TRUE(std::count(recovery_word_list().begin(), recovery_word_list().end(), w)) << w;
    EXPECT_EQ(status(), R"({"enabled":true,"locked":false})");
    EXPECT_EQ(workspaces(), 2);
    // Written after the enable, so the later counts of 3 show that data added under encryption
    // survives lock, unlock and disable.
    ASSERT_TRUE(db->with_conn([](Connection& c) {
                      return c.exec("INSERT INTO workspaces (id, name, updated_at) VALUES ('ws-3', 'Three', 3)");
                  }).has_value());
    EXPECT_FALSE(fs::exists(path.string() + ".rewrite-tmp"));
    EXPECT_FALSE(fs::exists(path.parent_path() / "backups") && !fs::is_empty(path.parent_path() / "backups"))
        << "the enable backup holds plain text and is removed";

    // A separate program reads the file here, so the result does not depend on this process's open
    // connection or key.
    auto locked_out = shell(path, "SELECT COUNT(*) FROM workspaces;\n");
    EXPECT_NE(locked_out.status, 0);
    EXPECT_NE(locked_out.output.find("file is not a database"), std::string::npos) << locked_out.output;
    auto keyed = shell(path, "PRAGMA key = \"" + key_text("open sesame") + "\";\nSELECT COUNT(*) FROM workspaces;\n");
    EXPECT_EQ(keyed.output, "ok\n3\n");
    EXPECT_EQ(sync_encryption_enable(*db, "open sesame").error(), "encryption is already enabled");
    EXPECT_EQ(workspaces(), 3);

    ASSERT_TRUE(sync_lock(*db).has_value());
    EXPECT_EQ(status(), R"({"enabled":true,"locked":true})");
    EXPECT_EQ(workspaces(), -1);
    // A locked database answers that it is unavailable, while the unlocked one above said that
    // encryption is already enabled.
    EXPECT_EQ(sync_encryption_enable(*db, "open sesame").error(), "sync db unavailable");
    // The trailing space makes this a different passphrase: it is not trimmed.
    EXPECT_EQ(sync_unlock(*db, "open sesame ").error(), "incorrect passphrase or recovery phrase");
    EXPECT_EQ(status(), R"({"enabled":true,"locked":true})");
    // The recovery words are sent in upper case with two spaces after each, and still unlock.
    // Unlike the passphrase, the phrase is matched without regard to case or extra spacing.
    std::string shouted;
    for (auto w : words) {
        // toupper is undefined for negative values, hence the cast to unsigned char. The loop
        // takes each word by value because words is const.
        for (auto& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        shouted += w + "  ";
    }
    ASSERT_TRUE(sync_unlock(*db, shouted).has_value());
    EXPECT_EQ(workspaces(), 3);
    EXPECT_TRUE(sync_unlock(*db, "anything at all").has_value()) << "already unlocked";

    ASSERT_TRUE(sync_lock(*db).has_value());
    EXPECT_EQ(sync_encryption_disable(*db, "nope nope").error(), "incorrect passphrase or recovery phrase");
    std::string phrase;
    for (const auto& w : words) phrase += w + " ";
    ASSERT_TRUE(sync_encryption_disable(*db, phrase).has_value()) << "disable while locked, with the phrase";
    EXPECT_EQ(status(), R"({"enabled":false,"locked":false})");
    EXPECT_EQ(workspaces(), 3);
    EXPECT_EQ(shell(path, "SELECT COUNT(*) FROM workspaces;\n").output, "3\n");
    EXPECT_FALSE(fs::exists(path.string() + ".rewrite-tmp"));
    EXPECT_FALSE(fs::exists(sidecar_path(path)));

    std::vector<fs::path> backups;
    for (const auto& e : fs::directory_iterator(path.parent_path() / "backups")) backups.push_back(e.path());
    // Only the backup of the disable is left; the one made by the enable held plain text and is
    // gone.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(backups[0].filename().string().starts_with("encryption-disable-"));
    auto old = shell(backups[0] / "quorvy.db", "SELECT COUNT(*) FROM workspaces;\n");
    EXPECT_NE(old.output.find("file is not a database"), std::string::npos) << "the disable backup keeps the encrypted file";
    // The live database is the only plain one in the whole tree, so neither a backup nor a
    // leftover of the rewrite can be read.
    EXPECT_EQ(plain_databases(), std::vector<std::string>{"users/u1/quorvy.db"});
}

TEST_F(Encryption, AFailedVerificationLeavesTheOriginalAndNoPlainCopy) {
    // The rewrite file is replaced behind the export's back: the verification
    // then finds a fresh, empty database and refuses the swap.
    set_rewrite_hook([](RewritePoint point, const fs::path& rewrite) {
        if (point == RewritePoint::AfterExport) fs::remove(rewrite);
    });
    auto failed = sync_encryption_enable(*db, "open sesame");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("verify failed (backup kept at \"" + (path.parent_path() / "backups").string() +
                                           "/encryption-enable-"))
        << failed.error();
    // The message lists the counts of the rewritten file first and those of the original after
    // "!=": 0 workspaces against 2.
    EXPECT_NE(failed.error().find("\"): row counts diverged: [(\"workspaces\", 0), (\"collections\", 0)"), std::string::npos)
        << failed.error();
    EXPECT_NE(failed.error().find(" != [(\"workspaces\", 2), (\"collections\", 1), (\"requests\", 1)"), std::string::npos);
    EXPECT_FALSE(encryption_enabled(path));
    EXPECT_EQ(workspaces(), 2) << "reopened, plain";
    EXPECT_FALSE(fs::exists(path.string() + ".rewrite-tmp"));

    // The hook has to go first, or the second enable would fail in the same way.
    set_rewrite_hook({});
    const auto words = enable("open sesame");
    ASSERT_EQ(words.size(), 12u);
    // The other direction: one table is emptied in the plain export, which shows that the
    // verification of a disable compares outbox too.
    set_rewrite_hook([](RewritePoint point, const fs::path& rewrite) {
        if (point != RewritePoint::AfterExport) return;
        // Opens without a key because this export is plain. The connection closes when the hook
        // returns, before the verification reads the file.
        auto conn = open_sync_db(rewrite);  // the plain export of the disable
        if (conn) (void)conn->exec("DELETE FROM outbox");
    });
    auto refused = sync_encryption_disable(*db, "open sesame");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("verify failed (backup kept at ")) << refused.error();
    EXPECT_NE(refused.error().find("(\"outbox\", 0)"), std::string::npos);
    // The refused disable leaves the database encrypted and still unlocked, so the rows can be
    // read without another unlock.
    EXPECT_EQ(status(), R"({"enabled":true,"locked":false})");
    EXPECT_EQ(workspaces(), 2);
    // The text after << is evaluated only when the check fails, so index 0 is not touched on an
    // empty list.
    EXPECT_TRUE(plain_databases().empty()) << plain_databases()[0];
    for (const auto& e : fs::directory_iterator(path.parent_path()))
        EXPECT_EQ(e.path().filename().string().find("stage"), std::string::npos) << e.path();
}

TEST_F(Encryption, AFolderWithAQuoteInItsNameIsRewritten) {
    // A single quote ends an SQL string literal, so a path placed in a statement has to have it
    // escaped.
    const fs::path quoted = dir.path() / "it's here/quorvy.db";
    fs::create_directories(quoted.parent_path());
    {
        // The inner block closes this connection before enable_at rewrites the file.
        auto conn = open_ok(quoted);
        seed_rows(conn);
    }
    auto enabled = enable_at(quoted, "open sesame", {1024, 1, 1});
    ASSERT_TRUE(enabled.has_value()) << enabled.error();
    // Uses the key that enable_at returned, so this also shows that it is the key the file was
    // written with.
    auto conn = open_sync_db(quoted, key_pragma(enabled->key).view());
    ASSERT_TRUE(conn.has_value()) << conn.error();
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM workspaces"), 2);
    auto plain = open_sync_db(quoted);
    ASSERT_FALSE(plain.has_value());
    // SQLite opens the file without complaint and notices the missing key at the first real
    // access, which is why the error names the WAL step.
    EXPECT_EQ(plain.error(), "WAL failed: file is not a database");
}

TEST_F(Encryption, PoisonedAndEmptyHandlesRefuse) {
    // A handle with no database still answers the status query as not enabled, while the other
    // commands refuse.
    SyncDb none;
    EXPECT_EQ(status(), R"({"enabled":false,"locked":false})");
    EXPECT_EQ(sync_encryption_status(none)->dump(), R"({"enabled":false,"locked":false})");
    EXPECT_EQ(sync_encryption_enable(none, "open sesame").error(), "sync db unavailable");
    EXPECT_EQ(sync_lock(none).error(), "sync db unavailable");
    EXPECT_EQ(sync_unlock(none, "x").error(), "sync db unavailable");
    EXPECT_EQ(sync_encryption_disable(none, "x").error(), "sync db unavailable");
    // The exception passes through with_conn unchanged, as an int, and leaves the handle poisoned.
    // From then on even the status query fails, though it still answers on an empty handle.
    EXPECT_THROW((void)db->with_conn([](Connection&) -> std::expected<void, std::string> { throw 1; }), int);
    EXPECT_EQ(sync_encryption_status(*db).error(), "sync db lock poisoned");
    EXPECT_EQ(sync_encryption_enable(*db, "open sesame").error(), "sync db lock poisoned");
}

}  // namespace
}  // namespace quorvy::sync::testing
