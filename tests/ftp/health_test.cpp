// The health watch against a vsftpd that is killed with its session processes.
#include "ftp/ftp.hpp"
#include "ftp_peers.hpp"

namespace quorvy::ftp::test {
namespace {

class Health : public Remote {};

TEST_F(Health, AKilledServerIsReportedLostOnceByCheckAndByTheWatch) {
    ScriptPeer server("vsftpd.sh", {"plain"});
    auto args = [&](const std::string& id) {
        return Json{{"connId", id},       {"protocol", "ftp"},           {"host", "127.0.0.1"},
                    {"port", server.port()}, {"username", "quorvy-ftp"}, {"password", "ftp-secret"}};
    };
    ASSERT_TRUE(connect(args("watched")).ok);
    // Two sessions go to one server, so each route to a loss has its own: "checked" learns of it
    // from an ftp_check call, while "watched" is left alone after the kill and can be reported
    // only by the watch.
    ASSERT_TRUE(connect(args("checked")).ok);
    EXPECT_TRUE(health::started());
    EXPECT_EQ(call("ftp_check", {{"connId", "checked"}}).value, true);

    server.kill_all();
    // Counts the loss events of one session id, so the other session's event does not disturb the
    // count, and checks each counted event's reason on the way.
    auto lost = [&](const std::string& id) {
        std::size_t n = 0;
        for (const Json& e : events_named("ftp:connection_lost"))
            if (e["connId"] == id) {
                ++n;
                EXPECT_TRUE(e["reason"].get<std::string>().starts_with("Connection error: ")) << e;
            }
        return n;
    };
    EXPECT_EQ(call("ftp_check", {{"connId", "checked"}}).value, false);
    EXPECT_EQ(lost("checked"), 1u);
    // The first failed check has removed the session, so this one answers false as for an unknown
    // id and adds no second event, which the last count confirms.
    EXPECT_EQ(call("ftp_check", {{"connId", "checked"}}).value, false);
    EXPECT_EQ(error_of("ftp_list_dir", {{"connId", "checked"}, {"path", "/"}}), "not connected: checked");

    // The watch sweeps every 20 seconds.
    EXPECT_TRUE(wait_for([&] { return lost("watched") == 1; }, 25s));
    EXPECT_EQ(error_of("ftp_list_dir", {{"connId", "watched"}, {"path", "/"}}), "not connected: watched");
    EXPECT_EQ(lost("checked"), 1u) << "a removed session is never reported again";
}

}  // namespace
}  // namespace quorvy::ftp::test
