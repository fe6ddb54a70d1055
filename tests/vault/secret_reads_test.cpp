// The typed reads other subsystems call, and the database connection secrets.
#include "db_vault/db_vault.hpp"
#include "master_support.hpp"
#include "vault/items.hpp"
#include "vault/secret_reads.hpp"

namespace quorvy::vault::test {
namespace {

// Tests of this fixture begin with a vault that is set up and unlocked, so a test of the locked
// state has to lock it itself.
class SecretReadsTest : public MasterApp {
protected:
    void SetUp() override {
        MasterApp::SetUp();
        bootstrap();
        unlock_with(kPass);
    }
    // Stores through the app command instead of writing a table row, and returns the new id. The
    // items share the name "n", so tests tell them apart by id.
    std::string put(const std::string& type, Json data) {
        return ok("vault_put_item", args({{"item", Json{{"type", type}, {"name", "n"}, {"data", std::move(data)}}}}))["id"];
    }
};

// The rule is tested without a vault, directly on the JSON of an item, because credentials_from
// needs nothing but the type and the data.
TEST(FtpCredentials, PortsAndProtocolsFollowOneRule) {
    struct Case {
        const char* data;
        const char* expect;  // "<protocol>:<port>" or the error
    };
    // A missing, null or blank port takes the protocol's default: 22 for sftp, 21 for ftp and
    // ftps. Text is trimmed and may start with a plus sign, so " 2222 " gives 2222. The range is 1
    // to 65535. A float is refused even when whole, as 21.0 is, and so is a boolean. Protocol
    // names are case-sensitive.
    const Case cases[] = {
        {R"({"host":"h"})", "sftp:22"},
        {R"({"host":"h","protocol":"ftp"})", "ftp:21"},
        {R"({"host":"h","protocol":"ftps","port":null})", "ftps:21"},
        {R"({"host":"h","port":" 2222 "})", "sftp:2222"},
        {R"({"host":"h","port":"+21"})", "sftp:21"},
        {R"({"host":"h","port":"  "})", "sftp:22"},
        {R"({"host":"h","port":65535})", "sftp:65535"},
        {R"({"host":"h","port":"0"})", "connection port is not a number"},
        {R"({"host":"h","port":"-21"})", "connection port is not a number"},
        {R"({"host":"h","port":"65536"})", "connection port is not a number"},
        {R"({"host":"h","port":"21a"})", "connection port is not a number"},
        {R"({"host":"h","port":"+"})", "connection port is not a number"},
        {R"({"host":"h","port":0})", "connection port is not a number"},
        {R"({"host":"h","port":65536})", "connection port is not a number"},
        {R"({"host":"h","port":21.0})", "connection port is not a number"},
        {R"({"host":"h","port":true})", "connection port is not a number"},
        {R"({"host":"h","protocol":"SFTP"})", "unknown protocol: SFTP"},
        {R"({"host":""})", "connection has no host"},
    };
    for (const auto& c : cases) {
        auto got = ftp_vault::credentials_from("sftp", J(c.data));
        // Success and failure are folded into one string, so a case that succeeds where an error
        // is expected shows the protocol and port it produced.
        const std::string seen = got ? got->protocol + ":" + std::to_string(got->port) : got.error();
        EXPECT_EQ(seen, c.expect) << c.data;
    }
    // The item type is checked as well as the data: this same data is accepted under "sftp".
    EXPECT_EQ(ftp_vault::credentials_from("password", J(R"({"host":"h"})")).error(), "not an SFTP connection");
    auto full = ftp_vault::credentials_from(
        "sftp", J(R"({"host":"h","username":"","password":"","privateKey":"k","initialPath":"/srv"})"));
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->username, "");
    EXPECT_FALSE(full->password.has_value()) << "an empty text counts as absent";
    EXPECT_EQ(full->private_key, "k");
    EXPECT_EQ(full->initial_path, "/srv");
}

TEST_F(SecretReadsTest, TypedReadsOfStoredItems) {
    const std::string ssh = put("sftp", {{"host", "h"}, {"port", "2222"}, {"username", "u"}, {"privateKey", "k"}});
    // Storing accepts port 70000, because the range is checked when the credentials are read. The
    // error therefore shows up below and not here.
    const std::string big = put("sftp", {{"host", "h"}, {"port", 70000}});
    const std::string ftp = put("sftp", {{"host", "h"}, {"protocol", "ftp"}});
    // Set up to test the search order for a secret: the empty password is passed over, and token
    // is taken before apiKey, giving "t0k".
    const std::string token = put("custom", {{"password", ""}, {"token", "t0k"}, {"apiKey", "later"}});
    // A number is not accepted as a secret, so this item exists but has no value to hand out.
    const std::string number = put("custom", {{"value", 5}});
    const std::string note = put("note", {{"notes", "n1"}, {"passkeys", Json::array({Json{{"privateKey", "pk"}}})}});

    auto creds = ssh_credentials_for_item(shared(), db(), ssh);
    ASSERT_TRUE(creds.has_value()) << creds.error();
    EXPECT_EQ(creds->port, 2222) << "the same port the file browser uses";
    EXPECT_EQ(creds->username, "u");
    EXPECT_EQ(creds->private_key, "k");
    EXPECT_FALSE(creds->password.has_value());
    EXPECT_EQ(ssh_credentials_for_item(shared(), db(), big).error(), "connection port is not a number");
    // FTP data passes the shared port and protocol rules and is then refused here, since this
    // reader serves SSH connections.
    EXPECT_EQ(ssh_credentials_for_item(shared(), db(), ftp).error(),
              "not an SSH-capable connection (protocol is FTP/FTPS)");
    EXPECT_EQ(ssh_credentials_for_item(shared(), db(), token).error(), "not an SFTP connection");
    EXPECT_EQ(ssh_credentials_for_item(shared(), db(), "nope").error(), "item not found");

    EXPECT_EQ(secret_for_item(shared(), db(), token).value(), "t0k");
    EXPECT_EQ(secret_for_item(shared(), db(), number).error(), "the vault item has no secret value");
    EXPECT_EQ(secret_for_item(shared(), db(), note).value(), "n1");
    // The wording differs by reader: secret_for_item says "vault item not found", while the
    // credentials reader above says "item not found". A caller that matches on the text has to
    // know which one it called.
    EXPECT_EQ(secret_for_item(shared(), db(), "nope").error(), "vault item not found");

    auto personal = read::decrypt_personal_item(shared(), db(), note);
    ASSERT_TRUE(personal.has_value());
    EXPECT_EQ(personal->item_type, "note");
    // The private key is removed even though it sits inside an array within the data, while the
    // passkey entry itself stays.
    EXPECT_FALSE(personal->data["passkeys"][0].contains("privateKey"));
    // After deletion both readers answer as they do for an unknown id, so callers cannot tell a
    // deleted item from one that never existed.
    ok("vault_delete_item", args({{"id", note}}));
    EXPECT_EQ(read::decrypt_personal_item(shared(), db(), note).error(), "item not found");
    EXPECT_EQ(secret_for_item(shared(), db(), note).error(), "vault item not found");

    // Taken after the commands above, so the comparison below covers just the two resolve_pairs
    // calls, one that succeeds and one that fails.
    const auto before = with_state([](VaultState& s) { return s.last_activity; });
    // A pair is a name, a literal value and an item id. Names are trimmed but literal values are
    // not, so " v " keeps its spaces. The pair with a blank name is dropped before its id "nope"
    // is looked up; otherwise the whole call would fail. Three pairs go in and two come out.
    std::vector<mcp_client::Pair> pairs = {{" X-Key ", std::nullopt, token}, {"  ", std::nullopt, "nope"},
                                           {" Plain ", std::string(" v "), std::nullopt}};
    auto resolved = mcp_client::resolve_pairs(shared(), db(), pairs);
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    ASSERT_EQ(resolved->size(), 2u);
    EXPECT_EQ((*resolved)[0].first, "X-Key");
    EXPECT_EQ((*resolved)[0].second.view(), "t0k");
    EXPECT_EQ((*resolved)[1].first, "Plain");
    EXPECT_EQ((*resolved)[1].second.view(), " v ");
    // One failed lookup fails the whole call. The message is prefixed with the name as it was
    // given, spaces included.
    EXPECT_EQ(mcp_client::resolve_pairs(shared(), db(), {{" K ", std::nullopt, std::string("nope")}}).error(),
              " K : vault item not found");
    EXPECT_EQ(with_state([](VaultState& s) { return s.last_activity; }), before) << "reads are not activity";

    // From here on the vault is closed. The typed readers return the bare code "vault_locked",
    // while resolve_pairs turns it into a sentence for the user.
    ok("vault_lock");
    EXPECT_EQ(ssh_credentials_for_item(shared(), db(), ssh).error(), "vault_locked");
    EXPECT_EQ(read::decrypt_personal_item(shared(), db(), ssh).error(), "vault_locked");
    EXPECT_EQ(mcp_client::resolve_pairs(shared(), db(), pairs).error(),
              "Unlock the Vault: this connection uses a secret from it");
    // A list with nothing but literal values needs no key, so it resolves even while the vault is
    // locked.
    EXPECT_TRUE(mcp_client::resolve_pairs(shared(), db(), {{"a", std::string("b"), std::nullopt}}).has_value());
}

TEST(DbVault, PasswordRules) {
    using db_vault::PasswordAction;
    const Json stored = J(R"({"password":"old"})");
    struct Case {
        const char* data;
        PasswordAction action;
        std::optional<std::string> password;
        bool with_stored;
        const char* expect;
    };
    // A password inside the edited data is not used under any action: "sneaked" is replaced or
    // dropped. Keep restores the stored password, or leaves none if nothing was stored; forget
    // removes it; set takes the separate argument. An empty text is a valid password for set,
    // while an absent one gives password_required.
    const Case cases[] = {
        {R"({"host":"h","password":"sneaked"})", PasswordAction::keep, std::nullopt, true, R"({"host":"h","password":"old"})"},
        {R"({"password":"sneaked"})", PasswordAction::keep, std::nullopt, false, R"({})"},
        {R"({"password":"sneaked"})", PasswordAction::forget, std::nullopt, true, R"({})"},
        {R"({"password":"sneaked"})", PasswordAction::set, std::string("new"), true, R"({"password":"new"})"},
        {R"({})", PasswordAction::set, std::string(""), false, R"({"password":""})"},
        {R"({})", PasswordAction::set, std::nullopt, false, "password_required"},
        {R"([])", PasswordAction::forget, std::nullopt, false, "data must be an object"},
    };
    for (const auto& c : cases) {
        // The view points into the case's own string, which outlives the call. Leaving it empty
        // when the case has no password keeps "absent" distinct from an empty text.
        std::optional<std::string_view> pw;
        if (c.password) pw = *c.password;
        auto got = db_vault::apply_password(J(c.data), c.action, pw, c.with_stored ? std::optional(stored) : std::nullopt);
        EXPECT_EQ(got ? got->dump() : got.error(), c.expect) << c.data;
    }
    // The presence of the key decides hasPassword, so even a null password gives true. The key
    // itself is removed from data.
    EXPECT_EQ(db_vault::without_password(J(R"({"type":"dbConnection","data":{"password":null,"h":1}})"))->dump(),
              R"({"type":"dbConnection","data":{"h":1},"hasPassword":true})");
    EXPECT_EQ(db_vault::without_password(J(R"({"type":"password","data":{}})")).error(), "not_a_db_connection");
    // The stored password is filled in only when the config lacks the key. An explicit null counts
    // as present and is left as it is.
    EXPECT_EQ(db_vault::with_stored_password(J(R"({"password":null})"), stored)->dump(), R"({"password":null})");
    EXPECT_EQ(db_vault::with_stored_password(J(R"({"host":"h"})"), stored)->dump(), R"({"host":"h","password":"old"})");
    // A stored password that is not text, such as 1, is treated like having none.
    EXPECT_EQ(db_vault::with_stored_password(J(R"({})"), J(R"({"password":1})")).error(), "db_password_required");
    EXPECT_EQ(db_vault::with_stored_password(J(R"({})"), Json(nullptr)).error(), "db_password_required");
    EXPECT_EQ(db_vault::with_stored_password(J(R"([])"), stored).error(), "config must be an object");
    EXPECT_FALSE(db_vault::password_action_from("Keep").has_value());
}

TEST_F(SecretReadsTest, DatabaseConnectionCommandsNeverShowThePassword) {
    // Without a third argument the command gets a null password, which is what the keep and forget
    // calls below rely on.
    auto save = [&](Json item, const char* action, Json password = nullptr) {
        return shell->invoke("vault_db_connection_save",
                             args({{"item", std::move(item)}, {"passwordAction", action}, {"password", password}}));
    };
    // The save is given a different type and an inline password on purpose. The item comes back as
    // dbConnection, and the keep step below shows that the stored password is "s3cret" from the
    // argument, not "inline".
    auto made = save(Json{{"type", "password"}, {"name", "prod"}, {"icon", "db"},
                          {"data", {{"engine", "postgres"}, {"host", "h"}, {"password", "inline"}}}},
                     "set", "s3cret");
    ASSERT_TRUE(made.ok) << made.value.dump();
    EXPECT_EQ(made.value["type"], "dbConnection");
    const std::string id = made.value["id"];
    EXPECT_EQ(made.value.dump().find("s3cret"), std::string::npos);

    Json info = ok("vault_db_connection_info", args({{"id", id}}));
    EXPECT_EQ(info["hasPassword"], true);
    EXPECT_FALSE(info["data"].contains("password"));

    // An edit with "keep" keeps the stored password, whatever the edited data says.
    ASSERT_TRUE(save(Json{{"id", id}, {"name", "prod"}, {"favorite", true}, {"data", {{"host", "h2"}, {"password", "x"}}}},
                     "keep")
                    .ok);
    // The info command hides the password, so the test goes through the decrypting read to see
    // what was really stored: the old password beside the new host.
    auto full = read::decrypt_personal_item(shared(), db(), id).value();
    EXPECT_EQ(full.data["password"], "s3cret");
    EXPECT_EQ(full.data["host"], "h2");

    // Called without a password, this command removes the stored one. The favorite mark and host
    // h2 from the earlier edit must survive, so it changes nothing else that is checked here.
    ASSERT_TRUE(shell->invoke("vault_db_set_password", args({{"id", id}})).ok);
    info = ok("vault_db_connection_info", args({{"id", id}}));
    EXPECT_EQ(info["hasPassword"], false);
    EXPECT_EQ(info["favorite"], true);
    EXPECT_EQ(info["data"]["host"], "h2");

    const std::string login = put("password", {{"password", "p"}});
    EXPECT_EQ(refused("vault_db_connection_info", args({{"id", login}})), "not_a_db_connection");
    // Counted before the five saves that must fail; the equal count afterwards shows that none of
    // them added a row on its way to the error.
    const auto before = count("SELECT COUNT(*) FROM vault_items");
    // The type of the stored item is checked before an edit, so a plain login cannot be turned
    // into a database connection by saving over its id.
    EXPECT_EQ(save(Json{{"id", login}, {"name", "x"}}, "keep").value, "not_a_db_connection");
    EXPECT_EQ(save(Json{{"id", "nope"}, {"name", "x"}}, "keep").value, "item not found");
    EXPECT_EQ(save(Json{{"name", "x"}}, "set").value, "password_required");
    // A search backwards from position 0 can match only at the start, so a result of 0 means that
    // the message begins with this prefix. What follows the prefix is left open.
    EXPECT_EQ(save(Json{{"name", 5}}, "forget").value.get<std::string>().rfind("invalid connection: ", 0), 0u);
    EXPECT_FALSE(save(Json{{"name", "x"}}, "sometimes").ok);
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items"), before);
    // Events are another way out of the app besides replies, so the payloads recorded during the
    // test are searched for the password as well.
    for (const auto& [name, payload] : shell->events()) EXPECT_EQ(payload.dump().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace quorvy::vault::test
