// The export gate, the items document, the sealed envelope and its opening,
// checked against the independent reference.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "master_support.hpp"
#include "vault/export.hpp"
#include "vault/items.hpp"

namespace quorvy::vault::test {
namespace {

using namespace std::chrono_literals;
using vault_export_ticket::ExportTickets;

// Mint and redeem take the time as an argument, so the sixty seconds are tested to the nanosecond
// without sleeping.
TEST(ExportTickets, LiveSixtySecondsAndServeOnce) {
    ExportTickets tickets;
    const auto t0 = std::chrono::steady_clock::now();
    // Nothing has been minted yet, and a missing ticket gets the same answer as a wrong one.
    EXPECT_EQ(tickets.redeem(std::nullopt, t0).error(), "export_reauth_required");
    const std::string first = tickets.mint(t0).value();
    // 64 lowercase hex digits carry 32 bytes.
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string second = tickets.mint(t0).value();
    EXPECT_EQ(tickets.redeem(first, t0).error(), "export_reauth_required") << "minting replaced it";
    // Wrong guesses must not use up the live ticket: after these and the missing one below, the
    // second ticket still redeems.
    for (std::string_view wrong : {std::string_view(""), std::string_view("abc"), std::string_view(first)})
        EXPECT_EQ(tickets.redeem(wrong, t0 + 1s).error(), "export_reauth_required");
    EXPECT_EQ(tickets.redeem(std::nullopt, t0 + 1s).error(), "export_reauth_required");
    EXPECT_TRUE(tickets.redeem(second, t0 + 60s).has_value()) << "exactly at its limit";
    EXPECT_EQ(tickets.redeem(second, t0 + 60s).error(), "export_reauth_required") << "spent";

    const std::string late = tickets.mint(t0).value();
    // One nanosecond past the limit is too late. The late try also removes the ticket, so the next
    // one gets the plain refusal even with a time inside the limit.
    EXPECT_EQ(tickets.redeem(late, t0 + 60s + 1ns).error(), "export_reauth_expired");
    EXPECT_EQ(tickets.redeem(late, t0 + 60s).error(), "export_reauth_required");
}

using vault_export::KdfParams;
// Low costs keep the many key derivations of the envelope test quick.
constexpr KdfParams kCheap{8, 1, 1};

TEST(ExportEnvelope, OpensOnlyWhatItSealed) {
    const std::string doc = R"({"version":1,"items":[{"name":"\u00e9"}]})";
    const std::string sealed = vault_export::seal_export(doc, "correct horse", kCheap).value();
    const Json env = J(sealed);
    // The first 58 characters run up to the algorithm's value, so this fixes the order of the
    // leading members.
    EXPECT_EQ(env.dump().substr(0, 58), R"({"format":"quorvy-vault-export","version":1,"kdf":{"algo":)");
    // 16 base64 characters without padding carry 12 bytes.
    EXPECT_EQ(env["nonce"].get<std::string>().size(), 16u);
    EXPECT_EQ(env["kdf"]["salt"].get<std::string>().size(), 24u);
    EXPECT_EQ(vault_export::unseal_export(sealed, "correct horse").value(), doc);

    // Reduces every outcome to one word for the table. An envelope given as a JSON string is
    // passed on as raw text, which is how a case can hold something that does not parse.
    auto token = [&](const Json& e, std::string_view pw = "correct horse") {
        auto r = vault_export::unseal_export(e.is_string() ? e.get<std::string>() : e.dump(), pw);
        return r ? std::string("opened") : std::string(r.error().token());
    };
    // Works on a copy, so the cases do not affect each other. A pointer to a member that is not
    // there adds it, as the /extra cases need.
    auto with = [&](const char* ptr, Json value) {
        Json e = env;
        e[Json::json_pointer(ptr)] = std::move(value);
        return e;
    };
    auto without = [&](const char* key) {
        Json e = env;
        e.erase(key);
        return e;
    };
    std::string ct = env["ct"];
    // Picks a letter that differs from the present one, so the change is real whatever the random
    // output was. The result is still valid base64, so it fails on opening and not on decoding.
    ct[0] = ct[0] == 'A' ? 'B' : 'A';
    struct Case {
        Json envelope;
        std::string pw;
        const char* token;
    };
    // A changed ciphertext looks the same as a wrong password. Version 1.0 is refused although it
    // equals 1 as a number, so the type counts. Costs that are too high are unsupported, while a
    // negative one is corrupt. The 20-letter salt decodes to 15 bytes and the padded nonces to 11,
    // both too short. Unknown extra members are ignored.
    const std::vector<Case> cases = {
        {env, "correct horsf", "export_password_wrong"},
        {with("/ct", ct), "correct horse", "export_password_wrong"},
        {env, std::string(1025, 'a'), "export_password_wrong"},
        {env, "", "export_password_required"},
        {Json("{not json"), "correct horse", "export_corrupt"},
        {without("format"), "correct horse", "export_unsupported"},
        {with("/format", "other"), "correct horse", "export_unsupported"},
        {with("/version", 2), "correct horse", "export_unsupported"},
        {with("/version", 1.0), "correct horse", "export_unsupported"},
        {without("nonce"), "correct horse", "export_corrupt"},
        {with("/kdf/algo", "scrypt"), "correct horse", "export_unsupported"},
        {with("/kdf/mCostKib", 262145), "correct horse", "export_unsupported"},
        {with("/kdf/tCost", 25), "correct horse", "export_unsupported"},
        {with("/kdf/pCost", 17), "correct horse", "export_unsupported"},
        {with("/kdf/tCost", -1), "correct horse", "export_corrupt"},
        {with("/kdf/salt", "AAAAAAAAAAAAAAAAAAAA"), "correct horse", "export_corrupt"},
        {with("/nonce", "AAAAAAAAAAAAAAA="), "correct horse", "export_corrupt"},
        {with("/nonce", "AAAAAAAAAAAAAAB="), "correct horse", "export_corrupt"},
        {with("/ct", "AAAA"), "correct horse", "export_corrupt"},
        {with("/extra", Json{{"x", 1}}), "correct horse", "opened"},
        {with("/kdf/extra", 1), "correct horse", "opened"},
    };
    for (const auto& c : cases) EXPECT_EQ(token(c.envelope, c.pw), c.token) << c.envelope.dump();

    // Sealing tells the user what is wrong with the password, whereas opening calls an overlong
    // one simply wrong.
    EXPECT_EQ(vault_export::seal_export(doc, "", kCheap).error().token(), "export_password_required");
    EXPECT_EQ(vault_export::seal_export(doc, "1234567", kCheap).error().token(), "export_password_too_short");
    EXPECT_EQ(vault_export::seal_export(doc, std::string(1025, 'a'), kCheap).error().token(),
              "export_password_too_long");
    // The password is checked before the costs: with the same bad costs, a short password is
    // reported first and a good one gets as far as export_unsupported.
    EXPECT_EQ(vault_export::seal_export(doc, "a", KdfParams{8, 0, 1}).error().token(), "export_password_too_short");
    EXPECT_EQ(vault_export::seal_export(doc, "abcdefgh", KdfParams{8, 0, 1}).error().token(), "export_unsupported");
}

class ExportTest : public MasterApp {
protected:
    // Authorising and exporting work on an initialised, unlocked vault, so each test starts with
    // one.
    void SetUp() override {
        MasterApp::SetUp();
        bootstrap();
        unlock_with(kPass);
    }
    // Each call asks for a new ticket, which replaces the one before it. A null answer becomes an
    // empty string.
    std::string ticket() {
        Json t = ok("vault_export_authorize", args({{"secret", kPass}}));
        return t.is_string() ? t.get<std::string>() : std::string();
    }
    // Password and ticket are Json values so that a case can pass null.
    Json export_args(const std::string& format, Json password, Json t) {
        return args({{"format", format}, {"password", std::move(password)}, {"ticket", std::move(t)}});
    }
    void put(Json item) { ok("vault_put_item", args({{"item", std::move(item)}})); }

    // The reference's reading of an envelope.
    std::string reference_open(const std::string& envelope, const std::string& password) {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a literal.
        char dir_template[] = "/tmp/quorvy-export-XXXXXX";
        const std::string dir = ::mkdtemp(dir_template);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the reference reads it.
        std::ofstream(dir + "/env.json") << envelope;
        // Written without a newline, since the reference would otherwise read one more byte than
        // the password has.
        std::ofstream(dir + "/pw", std::ios::binary) << password;
        // The password goes in through standard input and so does not appear among the command's
        // arguments.
        const std::string cmd = std::string(QUORVY_PYTHON3) + " " + QUORVY_VAULT_REF + " open-export " + dir +
                                "/env.json < " + dir + "/pw";
        FILE* pipe = ::popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
        // Called after the output has been read to its end; closing the pipe earlier could cut the
        // reference off while it writes. It also waits for the process and gives its status.
        const int rc = ::pclose(pipe);
        std::filesystem::remove_all(dir);
        return rc == 0 ? out : "FAILED";
    }
};

TEST_F(ExportTest, PlaintextDocumentLeavesPasskeysAndInternalItemsOut) {
    // A wrong secret is not an error of the command: it answers null where a right one answers a
    // ticket.
    EXPECT_TRUE(ok("vault_export_authorize", args({{"secret", "wrong words entirely"}})).is_null());
    // A password sent with the plaintext format has no effect.
    const std::string empty_doc = ok("vault_export_data", export_args("plaintext", "ignored", ticket()));
    const Json empty = J(empty_doc);
    EXPECT_EQ(empty["version"], 1);
    // 20 characters fit a UTC time in whole seconds, written as YYYY-MM-DDTHH:MM:SSZ.
    EXPECT_EQ(empty["exportedAt"].get<std::string>().size(), 20u);
    EXPECT_EQ(empty["items"], Json::array());
    EXPECT_NE(empty_doc.find("\n  \"items\""), std::string::npos) << "pretty, two spaces";

    // Carries both passkey members, the live list and the deleted one; each must be missing from
    // the exported data.
    put({{"type", "password"}, {"name", "site"}, {"favorite", true},
         {"data", {{"password", "pw"}, {"passkeys", Json::array({Json{{"privateKey", "k"}}})}, {"passkeysDeleted", Json::array()}}}});
    put({{"type", "note"}, {"name", "memo"}, {"data", {{"notes", "n"}}}});
    // Written straight into the database under the state lock, as the program itself does for its
    // internal items. The value call after it throws if the write failed, so the test cannot pass
    // just because the item was never there.
    with_state([&](VaultState& s) {
        return db().with_conn([&](Connection& c) {
            return put_internal_item_locked(s, c, std::nullopt, "custom", "__internal", Json{{"v", 1}}, "off");
        });
    }).value();
    const Json doc = J(ok("vault_export_data", export_args("plaintext", nullptr, ticket())).get<std::string>());
    // Compared as a whole, so any extra item or member would show. The note was saved without a
    // favorite flag and comes out as false.
    EXPECT_EQ(doc["items"].dump(),
              R"([{"type":"password","name":"site","data":{"password":"pw"},"favorite":true},)"
              R"({"type":"note","name":"memo","data":{"notes":"n"},"favorite":false}])");
}

TEST_F(ExportTest, EncryptedExportOpensInTheReferenceAndNotWhenChanged) {
    put({{"type", "note"}, {"name", "memo"}, {"data", {{"notes", "n\u00e9"}}}});
    // Letters outside ASCII make sure that both implementations derive the key from the same UTF-8
    // bytes.
    const std::string password = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";  // 8 characters, 16 bytes
    const std::string envelope = ok("vault_export_data", export_args("encrypted", password, ticket()));
    const std::string opened = reference_open(envelope, password);
    ASSERT_NE(opened, "FAILED");
    EXPECT_EQ(J(opened)["items"][0]["data"]["notes"], "n\u00e9");
    // The program's own opening must agree with the reference to the byte, not just in the parsed
    // items.
    EXPECT_EQ(ok("vault_export_unseal", args({{"content", envelope}, {"password", password}})), opened);

    Json changed = J(envelope);
    std::string ct = changed["ct"];
    // A letter from the middle is swapped for a different one, so the base64 keeps its length and
    // the change lands inside the ciphertext.
    ct[ct.size() / 2] = ct[ct.size() / 2] == 'A' ? 'B' : 'A';
    changed["ct"] = ct;
    EXPECT_EQ(refused("vault_export_unseal", args({{"content", changed.dump(2)}, {"password", password}})),
              "export_password_wrong");
    // The reference must refuse the change too, which shows that the envelope itself protects its
    // content and not just this program's reader.
    EXPECT_EQ(reference_open(changed.dump(2), password), "FAILED");
    // Opening needs neither a ticket nor an unlocked vault.
    ok("vault_lock");
    EXPECT_EQ(ok("vault_export_unseal", args({{"content", envelope}, {"password", password}})), opened);
}

TEST_F(ExportTest, EveryRefusalSpendsTheTicket) {
    struct Case {
        std::string format;
        Json password;
        const char* error;
    };
    // The capital in "Plaintext" shows that format names are matched by case. 1025 letters are one
    // more than 1024, and "1234567" is one short of eight.
    const std::vector<Case> cases = {
        {"Plaintext", nullptr, "export_format_unknown"},
        {"zip", "long enough pw", "export_format_unknown"},
        {"encrypted", nullptr, "export_password_required"},
        {"encrypted", "", "export_password_required"},
        {"encrypted", "1234567", "export_password_too_short"},
        {"encrypted", std::string(1025, 'a'), "export_password_too_long"},
    };
    for (const auto& c : cases) {
        const std::string t = ticket();
        EXPECT_EQ(refused("vault_export_data", export_args(c.format, c.password, t)), c.error) << c.format;
        // A request that would otherwise be valid is sent with the same ticket, so its refusal can
        // only come from the ticket being spent.
        EXPECT_EQ(refused("vault_export_data", export_args("plaintext", nullptr, t)), "export_reauth_required");
    }
    EXPECT_EQ(refused("vault_export_data", export_args("plaintext", nullptr, nullptr)), "export_reauth_required");
    const std::string t = ticket();
    ok("vault_lock");
    // With the vault locked, the lock is reported and not the ticket. The request below, after
    // unlocking, shows that the ticket is gone all the same.
    EXPECT_EQ(refused("vault_export_data", export_args("plaintext", nullptr, t)), "vault_locked");
    unlock_with(kPass);
    EXPECT_EQ(refused("vault_export_data", export_args("plaintext", nullptr, t)), "export_reauth_required");
}

TEST_F(ExportTest, KeyThatDoesNotMatchTheKeyBlockExportsNothing) {
    // Swaps the key in memory and leaves the stored key block alone, so the two no longer belong
    // together.
    with_state([](VaultState& s) { s.dek = dek_of(9); });
    // The export has to notice the mismatch and stop with an error, not hand out a document made
    // with the wrong key.
    EXPECT_EQ(refused("vault_export_data", export_args("plaintext", nullptr, ticket())), "vault_kdf_corrupt");
}

}  // namespace
}  // namespace quorvy::vault::test
