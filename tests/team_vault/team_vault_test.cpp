// Team connection ids, the item address, status texts and the credential
// data, and fetches from a stand-in of the team vault service.
#include <gtest/gtest.h>

#include "http_request/peers.hpp"
#include "support/headless_app.hpp"
#include "sync/engine/engine.hpp"
#include "team_vault/team_vault.hpp"

namespace quorvy::team_vault {
namespace {

TEST(TeamVaultIds, ParseAndAddress) {
    auto ok = parse_team_item_key("team:acme:db-1");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->team_id, "acme");
    EXPECT_EQ(ok->item_id, "db-1");
    EXPECT_TRUE(parse_team_item_key("team:" + std::string(64, 'a') + ":Z_9"));
    for (std::string bad : {"Team:acme:db-1", "team:acme", "team::db-1", "team:acme:", "team:acme:db:1",
                            "team:acme:db.1", "team:acme:db/1", "team:ac\xc3\xa9:x", "team:"})
        EXPECT_FALSE(parse_team_item_key(bad)) << bad;
    EXPECT_FALSE(parse_team_item_key("team:" + std::string(65, 'a') + ":x"));
    EXPECT_EQ(item_url("https://cloud.test//", "acme", "db-1"), "https://cloud.test/teams/acme/vault/items/db-1");
    EXPECT_EQ(item_url("https://cloud.test/api", "t", "i"), "https://cloud.test/api/teams/t/vault/items/i");
}

TEST(TeamVaultIds, StatusTexts) {
    EXPECT_EQ(http_error_message(401, "x"), "team vault: your session has expired \u2014 sign in again");
    EXPECT_EQ(http_error_message(403, ""), "team vault: you do not have permission to use this credential");
    EXPECT_EQ(http_error_message(404, ""), "team vault: this credential is not available to you");
    EXPECT_EQ(http_error_message(429, ""), "team vault: too many requests \u2014 try again in a moment");
    EXPECT_EQ(http_error_message(500, " \n\t"), "team vault request failed (500)");
    EXPECT_EQ(http_error_message(500, " oops "), "team vault request failed (500):  oops ");
    std::string long_body;
    for (int i = 0; i < 300; ++i) long_body += "\u00e9";
    std::string first;
    for (int i = 0; i < 200; ++i) first += "\u00e9";
    EXPECT_EQ(http_error_message(502, long_body), "team vault request failed (502): " + first);
}

TEST(TeamVaultItems, CredentialsFromItems) {
    struct Case {
        const char* item;
        const char* expect;  // "host:port:user:secrets" or the error
    };
    const Case cases[] = {
        {R"({"data":"{\"host\":\"h\"}"})", "h:22::"},
        {R"({"item_type":"sftp","data":{"host":"h","port":" 2222 ","username":"u","password":"p"}})", "h:2222:u:p"},
        {R"({"data":{"host":"h","port":null,"protocol":"","privateKey":"k","passphrase":""}})", "h:22::k"},
        {R"({"data":{"host":"h","port":"+21","password":""}})", "h:21::"},
        {R"({"data":{"host":"h","port":65535}})", "h:65535::"},
        {R"({"item_type":"ftp","data":null})", "not an SFTP connection"},
        {R"({"item_type":7,"data":{"host":"h"}})", "h:22::"},
        {R"({"data":{"host":"h","protocol":"ftps"}})", "not an SSH-capable connection (protocol is FTP/FTPS)"},
        {R"({"data":{"host":"h","protocol":"scp"}})", "not an SSH-capable connection (protocol is FTP/FTPS)"},
        {R"({"data":{"host":""}})", "connection has no host"},
        {R"({"data":{"host":5}})", "connection has no host"},
        {R"({"data":{"host":"h","port":0}})", "connection port is out of range"},
        {R"({"data":{"host":"h","port":-22}})", "connection port is out of range"},
        {R"({"data":{"host":"h","port":22.5}})", "connection port is out of range"},
        {R"({"data":{"host":"h","port":65536}})", "connection port is out of range"},
        {R"({"data":{"host":"h","port":"0"}})", "connection port is not a number"},
        {R"({"data":{"host":"h","port":"ssh"}})", "connection port is not a number"},
        {R"({"data":{"host":"h","port":"70000"}})", "connection port is not a number"},
        {R"({"data":{"host":"h","port":true}})", "connection port is not a number"},
        {R"({"data":"  "})", "team credential body is empty"},
        {R"({"data":"[1]"})", "team credential body is unreadable"},
        {R"({"data":"{oops"})", "team credential body is unreadable"},
        {R"({"data":[1]})", "team credential body is missing"},
        {R"({})", "team credential body is missing"},
        {R"([1,2])", "team credential body is missing"},
    };
    for (const auto& c : cases) {
        auto r = ssh_credentials_from_item(Json::parse(c.item));
        const std::string seen =
            r ? r->host + ":" + std::to_string(r->port) + ":" + r->username + ":" + r->password.value_or("") +
                    r->private_key.value_or("") + r->passphrase.value_or("")
              : r.error();
        EXPECT_EQ(seen, c.expect) << c.item;
    }
}

class TeamVaultFetch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/quorvy-team-vault-XXXXXX";
        dir = new std::filesystem::path(::mkdtemp(tmpl));
        const char* src = std::getenv("QUORVY_SOURCE_DIR");
        const auto script = std::filesystem::path(src ? src : ".") / "tests/standins/team_vault/team_vault.py";
        stub = new testing::Process({"python3", script.string(), (*dir / "requests.log").string()}, *dir / "out");
        for (int i = 0; i < 200 && port == 0; ++i) {
            std::string first = testing::read_text(*dir / "out");
            if (first.find('\n') != std::string::npos) port = std::stoi(first);
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        testing::wait_for_port(port, "team vault stand-in");
    }
    static void TearDownTestSuite() {
        delete stub;
        std::filesystem::remove_all(*dir);
        delete dir;
    }
    void SetUp() override {
        test_hooks::allow_loopback_http(true);
        app = std::make_unique<testing::HeadlessApp>();
    }
    void TearDown() override {
        app.reset();
        test_hooks::allow_loopback_http(false);
    }
    void sign_in(std::string base) {
        sync::engine::AuthCfg cfg;
        cfg.token = common::SecretBytes(std::string_view("tok-1"));
        cfg.base_url = std::move(base);
        cfg.client_id = "client-7";
        cfg.user_id = "u1";
        ASSERT_TRUE(app->app().try_state<sync::engine::EngineState>()->set_auth(std::move(cfg)));
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
    std::string requests() const { return testing::read_text(*dir / "requests.log"); }
    std::string outcome(const std::string& id) {
        auto r = ssh_credentials_for_conn(app->app(), id);
        if (!r) return r.error();
        return *r ? (*r)->host : "none";
    }

    static inline std::filesystem::path* dir = nullptr;
    static inline testing::Process* stub = nullptr;
    static inline int port = 0;
    std::unique_ptr<testing::HeadlessApp> app;
};

TEST_F(TeamVaultFetch, SessionHeadersAndTheServiceAnswers) {
    EXPECT_EQ(outcome("team:acme:echo"), "team vault: not signed in");
    EXPECT_EQ(requests(), "") << "nothing is sent while signed out";
    sign_in(base());
    auto creds = ssh_credentials_for_conn(app->app(), "team:acme:echo");
    ASSERT_TRUE(creds && *creds) << (creds ? "none" : creds.error());
    EXPECT_EQ((*creds)->host, "db.internal");
    EXPECT_EQ((*creds)->username, "Bearer tok-1");
    EXPECT_EQ((*creds)->password, "client-7");
    EXPECT_EQ(requests(), "/teams/acme/vault/items/echo\n") << "the base URL's trailing slash is dropped";

    const std::pair<const char*, std::string> cases[] = {
        {"team:acme:ftps", "not an SSH-capable connection (protocol is FTP/FTPS)"},
        {"team:acme:typed-ftp", "not an SFTP connection"},
        {"team:acme:s401", "team vault: your session has expired \u2014 sign in again"},
        {"team:acme:s404", "team vault: this credential is not available to you"},
        {"team:acme:s500-blank", "team vault request failed (500)"},
        {"team:acme:array", "team credential body is missing"},
        {"team:acme:big", "team vault answer is larger than 1 MiB"},
        {"team:acme:moved", "team vault request failed (302)"},
        {"team:acme:db:1", "team vault: malformed item id"},
        {"Team:acme:echo", "none"},
        {"ssh-item-1", "none"},
    };
    for (const auto& [id, expect] : cases) EXPECT_EQ(outcome(id), expect) << id;
    const std::string unreadable = outcome("team:acme:notjson");
    EXPECT_TRUE(unreadable.starts_with("team vault sent an unreadable response: ")) << unreadable;
}

TEST_F(TeamVaultFetch, OnlyHttpsOrTestLoopbackAndUnreachableServers) {
    sign_in("http://cloud.example.test");
    EXPECT_EQ(outcome("team:acme:echo"), "team vault: the account server does not use https");
    test_hooks::allow_loopback_http(false);
    sign_in(base());
    EXPECT_EQ(outcome("team:acme:echo"), "team vault: the account server does not use https");
    test_hooks::allow_loopback_http(true);
    sign_in("http://127.0.0.1:" + std::to_string(testing::free_port()));
    const std::string down = outcome("team:acme:echo");
    EXPECT_TRUE(down.starts_with("team vault unreachable: ")) << down;
}

}  // namespace
}  // namespace quorvy::team_vault
