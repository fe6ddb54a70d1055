// Listings against a hostile FTP server: a data connection that stays silent
// (plain, and one that never starts its TLS handshake) and a listing without
// end, one reply line of 32 MiB, a listing of one entry that long and one of
// 60 MiB of short lines. Each ends with its error, and the session is then
// usable or reported lost.
#include "ftp/control.hpp"
#include "ftp/ftp.hpp"
#include "ftp_peers.hpp"
#include "support/hostile_row.hpp"

namespace quorvy::ftp::test {
namespace {

class Hostile : public Remote {
protected:
    void SetUp() override {
        Remote::SetUp();
        test_hooks::set_data_timeout(2s);
    }
    void TearDown() override {
        test_hooks::set_data_timeout(30s);
        Remote::TearDown();
    }
    static ScriptPeer& server() {
        static ScriptPeer p("hostile_ftp.sh");
        return p;
    }
    Json args(const std::string& user, const std::string& protocol = "ftp") {
        return {{"connId", user},  {"protocol", protocol}, {"host", "127.0.0.1"}, {"port", server().port()},
                {"username", user}, {"password", "any"}};
    }
    std::size_t lost(const std::string& id) {
        std::size_t n = 0;
        for (const Json& e : events_named("ftp:connection_lost")) n += e["connId"] == id;
        return n;
    }
};

TEST_F(Hostile, SilentDataConnectionsTimeOutAndLeaveTheSessionUsable) {
    ASSERT_TRUE(connect(args("silent")).ok);
    setenv("SSL_CERT_FILE", (server().dir() / "ca.pem").c_str(), 1);
    ASSERT_TRUE(connect(args("quiet", "ftps")).ok);
    const struct {
        const char* id;
        const char* error;
    } cases[] = {
        {"silent", "list / failed: Connection error: Connection timed out"},
        {"quiet", "list / failed: Connection error: Connection timed out"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of("ftp_list_dir", {{"connId", c.id}, {"path", "/"}, {"showHidden", true}}), c.error) << c.id;
        EXPECT_EQ(call("ftp_check", {{"connId", c.id}}).value, true) << c.id << ": the control connection is in step";
        EXPECT_EQ(lost(c.id), 0u) << c.id;
    }
}

TEST_F(Hostile, AnEndlessListingIsCutAtItsBoundAndAServerThatHangsUpIsReportedLost) {
    ASSERT_TRUE(connect(args("endless")).ok);
    EXPECT_EQ(error_of("ftp_list_dir", {{"connId", "endless"}, {"path", "/"}}),
              "list / failed: the folder holds more than 100000 entries");
    EXPECT_EQ(lost("endless"), 1u);
    EXPECT_EQ(error_of("ftp_list_dir", {{"connId", "endless"}, {"path", "/"}}), "not connected: endless");
}

TEST_F(Hostile, AListingOfManyShortLinesIsRefusedByItsEntries) {
    namespace qt = quorvy::testing;
    ASSERT_TRUE(connect(args("manyshort")).ok);
    auto got = qt::run_row("ftp: a listing of 60 MiB of short lines", 60s,
                           [&] { return error_of("ftp_list_dir", {{"connId", "manyshort"}, {"path", "/"}}); });
    qt::expect_row("ftp: a listing of 60 MiB of short lines", got,
                   "list / failed: the folder holds more than 100000 entries", 10s);
    EXPECT_EQ(call("ftp_check", {{"connId", "manyshort"}}).value, true) << "the control connection is in step";
}

TEST_F(Hostile, OneHugeReplyLineOrListingEntryStaysWithinItsBounds) {
    namespace qt = quorvy::testing;
    auto got = qt::run_row("ftp: a reply line of 32 MiB", 60s, [&] { return error_of("ftp_connect", args("hugereply")); });
    qt::expect_row("ftp: a reply line of 32 MiB", got, "ftp login failed: " + std::string(kInvalidSyntax), 10s);

    // A line past any real entry's length is no entry: it is dropped, the rest is listed.
    ASSERT_TRUE(connect(args("hugeentry")).ok);
    got = qt::run_row("ftp: a listing entry of 32 MiB", 60s, [&]() -> std::string {
        auto listed = call("ftp_list_dir", {{"connId", "hugeentry"}, {"path", "/"}});
        if (!listed.ok) return listed.value.dump().substr(0, 200);
        std::string names;
        for (const auto& e : listed.value) names += (names.empty() ? "" : ", ") + e["name"].get<std::string>().substr(0, 40);
        return "listed: " + names;
    });
    qt::expect_row("ftp: a listing entry of 32 MiB", got, "listed: kept", 10s);
    EXPECT_EQ(call("ftp_check", {{"connId", "hugeentry"}}).value, true);
}

}  // namespace
}  // namespace quorvy::ftp::test
