// Pulling the change feed of the stand-in team storage into a real account
// database: the first relisting, page by page, resets, access revisions and
// the endless feed.
#include <gtest/gtest.h>

#include "team_drive/db_fixture.hpp"
#include "team_drive/remote/pull.hpp"
#include "team_drive/remote/remote_http.hpp"
#include "team_files/transfer_fixture.hpp"

namespace quorvy::team_drive {
namespace {

using Json = common::json::Json;

class Pull : public quorvy::testing::StandInSuite<false> {
protected:
    void SetUp() override {
        StandInSuite::SetUp();
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/quorvy-drive-pull-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto conn = sync::open_sync_db(dir_ / "quorvy.db");
        ASSERT_TRUE(conn) << conn.error();
        conn_ = std::move(*conn);
        remote_ = std::make_unique<remote_http::HttpRemote>(api());
    }
    void TearDown() override {
        // The connection is closed first, so that the database file is no longer open when its
        // directory is removed.
        conn_.close();
        std::filesystem::remove_all(dir_);
        StandInSuite::TearDown();
    }

    // A failed pull is reported with its code and message but doesn't end the test. The caller
    // then gets a default summary, so that the error result is never dereferenced.
    pull::PullSummary pull_ok(bool force = false) {
        auto r = pull::pull(conn_, "team-1", *remote_, force);
        EXPECT_TRUE(r) << (r ? "" : r.error().code() + ": " + r.error().message());
        return r ? *r : pull::PullSummary{};
    }
    state::Cursor cursor() { return *state::cursor(conn_, "team-1"); }
    remote_tree::RemoteTree tree() { return *state::load_remote(conn_, "team-1"); }
    std::string folder(const std::optional<std::string>& parent, const std::string& name) {
        auto f = api().create_folder(parent, name);
        EXPECT_TRUE(f);
        return f ? f->id : "";
    }
    // Takes the body by value because the team id is added to it here.
    void node_control(Json body) const {
        body["team_id"] = "team-1";
        storage().control("POST", "node", body);
    }
    // Sends both members again along with the revision, so a test changes the revision while the
    // membership stays as it is.
    void access_rev(int rev) const {
        storage().control("POST", "team", {{"team_id", "team-1"}, {"members", {"alice", "bob"}}, {"access_rev", rev}});
    }
    void script(Json page, int times) const {
        storage().faults(Json::array({{{"match", {{"route", "changes"}}}, {"json", std::move(page)}, {"times", times}}}));
    }
    std::size_t feed_requests() const { return storage().requests("changes").size(); }

    std::filesystem::path dir_;
    sync::Connection conn_;
    std::unique_ptr<remote_http::HttpRemote> remote_;
};

// Three folders take the sequence numbers 1 to 3, which is where the cursor stands after the first
// pull.
TEST_F(Pull, TheFirstPullRelistsThenPagesFollow) {
    const auto docs = folder(std::nullopt, "Docs");
    const auto sub = folder(docs, "Sub");
    const auto gone = folder(std::nullopt, "Gone");
    auto first = pull_ok();
    EXPECT_TRUE(first.relisted);
    EXPECT_EQ(first.count, 3u);
    EXPECT_EQ(cursor().since, 3u);
    EXPECT_EQ(tree().nodes.size(), 3u);

    // One creation, one deletion and one permission change make the sequence numbers 4 to 6: three
    // changes counted, and the cursor at 6.
    const auto more = folder(sub, "More");
    node_control({{"node_id", gone}, {"deleted", true}});
    node_control({{"node_id", docs}, {"permission", "view"}, {"user_id", "alice"}});
    auto next = pull_ok();
    EXPECT_FALSE(next.relisted);
    EXPECT_EQ(next.count, 3u);
    auto t = tree();
    EXPECT_FALSE(t.nodes.at(docs).can_edit);
    // The view permission was set on Docs alone. The folder inside it stays editable, so the
    // stored flag belongs to the node and isn't taken from its parent.
    EXPECT_TRUE(t.nodes.at(sub).can_edit);
    EXPECT_TRUE(t.nodes.contains(more));
    EXPECT_FALSE(t.nodes.contains(gone));
    EXPECT_TRUE(t.gone.empty()) << "a deletion is not an access loss";
    EXPECT_EQ(cursor().since, 6u);

    // An empty feed stays put.
    auto quiet = pull_ok();
    EXPECT_EQ(quiet.count, 0u);
    EXPECT_EQ(cursor().since, 6u);

    // Losing access raises the team's access revision: the next pull lists
    // the team again, and what dropped out of sight is gone.
    node_control({{"node_id", sub}, {"access_lost_for", "alice"}});
    auto relisted = pull_ok();
    EXPECT_TRUE(relisted.relisted);
    t = tree();
    EXPECT_FALSE(t.nodes.contains(sub));
    // The whole set is compared: "More" was created inside Sub, yet only Sub itself may be
    // recorded as gone.
    EXPECT_EQ(t.gone, (std::set<std::string>{sub}));
}

TEST_F(Pull, AResetTurnsAPullIntoARelisting) {
    folder(std::nullopt, "A");
    pull_ok();
    // A stored cursor beyond the feed's head answers reset.
    ASSERT_TRUE(conn_.exec("UPDATE team_drive_cursor SET since = 999"));
    // Storage has no such node, so a relisting can't deliver it. It has to end up in the gone set,
    // which following pages from the cursor would not bring about.
    ASSERT_TRUE(conn_.exec("INSERT INTO team_drive_remote (team_id, node_id, name, kind) VALUES ('team-1', 'stale', 's', 'file')"));
    auto r = pull_ok();
    EXPECT_TRUE(r.relisted);
    // The cursor comes back from 999 to the sequence number of the only folder.
    EXPECT_EQ(cursor().since, 1u);
    EXPECT_EQ(tree().gone, std::set<std::string>{"stale"});
}

// The database is new, so this pull is a relisting from its first request. The scripted page
// carries a change and a reset together, and that change must be dropped with the reset.
TEST_F(Pull, AResetInARelistingStartsItAgain) {
    const auto a = folder(std::nullopt, "A");
    script({{"changes", Json::array({{{"id", "ghost"}, {"kind", "file"}, {"name", "g"}, {"seq", 1}}})},
            {"max_seq", 1}, {"has_more", false}, {"reset", true}},
           1);
    auto r = pull_ok();
    EXPECT_TRUE(r.relisted);
    // Only "A" counts: the ghost of the abandoned attempt is neither counted nor stored.
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(feed_requests(), 2u);
    // The second request begins at 0 again, not at the scripted page's max_seq of 1.
    EXPECT_EQ(storage().requests("changes").back()["path"], "/teams/team-1/storage/changes?since=0&limit=500");
    auto t = tree();
    EXPECT_TRUE(t.nodes.contains(a));
    EXPECT_FALSE(t.nodes.contains("ghost"));
}

TEST_F(Pull, ANewAccessRevisionRelists) {
    access_rev(5);
    folder(std::nullopt, "A");
    pull_ok();
    EXPECT_EQ(cursor().access_rev, 5);

    folder(std::nullopt, "B");
    // The revision is still the stored 5, so the pull goes on from the cursor.
    auto same = pull_ok();
    EXPECT_FALSE(same.relisted);

    access_rev(6);
    folder(std::nullopt, "C");
    auto changed = pull_ok();
    EXPECT_TRUE(changed.relisted);
    // A relisting counts what it lists: A, B and C, although only C is new since the last pull.
    EXPECT_EQ(changed.count, 3u);
    EXPECT_EQ(cursor(), (state::Cursor{3, 6}));

    // A page without a revision never triggers one.
    script({{"changes", Json::array()}, {"max_seq", 3}, {"has_more", false}}, 1);
    EXPECT_FALSE(pull_ok().relisted);
    // The page that came without a revision must not wipe the stored 6, or the next real change of
    // revision would have nothing to be compared with.
    EXPECT_EQ(cursor(), (state::Cursor{3, 6}));

    // Forced: relisted whatever the cursor says.
    EXPECT_TRUE(pull_ok(true).relisted);
}

// With no stored revision there is nothing to compare the 9 with. It is adopted without a
// relisting, and the cursor moves on to B's sequence number, 2.
TEST_F(Pull, ARevisionSeenFirstInAPageIsStored) {
    folder(std::nullopt, "A");
    pull_ok();
    ASSERT_TRUE(conn_.exec("UPDATE team_drive_cursor SET access_rev = NULL"));
    access_rev(9);
    folder(std::nullopt, "B");
    EXPECT_FALSE(pull_ok().relisted);
    EXPECT_EQ(cursor(), (state::Cursor{2, 9}));
}

// Says that more follows but brings no changes, and its max_seq stays at 50, so only the pull's
// own page limit can end the reading.
const Json kEndless = {{"changes", Json::array()}, {"max_seq", 50}, {"has_more", true}};

TEST_F(Pull, AnEndlessFeedFailsWithProtocolAndKeepsThePagesRead) {
    folder(std::nullopt, "A");
    pull_ok();
    script(kEndless, 400);
    // Called directly, since pull_ok would report the expected failure as an error of the test.
    auto r = pull::pull(conn_, "team-1", *remote_, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "protocol");
    EXPECT_EQ(r.error().message(), "changes feed never ended");
    // When following the feed, the cursor is stored as pages are read, so it stands at 50 although
    // the pull as a whole failed.
    EXPECT_EQ(cursor().since, 50u);
    // The 400 pages up to the limit, and the one request of the first pull.
    EXPECT_EQ(feed_requests(), 400u + 1u);
}

TEST_F(Pull, FailuresOfTheRemoteAndTheDatabase) {
    // This fault names no number of times and is used up by one request: the pull_ok further down
    // reaches the real feed.
    storage().faults(Json::array({{{"match", {{"route", "changes"}}}, {"status", 403}, {"json", {{"error", "not_a_member"}}}}}));
    auto refused = pull::pull(conn_, "team-1", *remote_, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, pull::PullError::Kind::Remote);
    EXPECT_EQ(refused.error().remote.status, 403);
    EXPECT_EQ(refused.error().code(), "not_a_member");

    folder(std::nullopt, "A");
    // Stores A first, so that the cursor is at 1 and the next pull has just B to insert.
    pull_ok();
    folder(std::nullopt, "B");
    ASSERT_TRUE(conn_.exec("CREATE TRIGGER refuse BEFORE INSERT ON team_drive_remote "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto db = pull::pull(conn_, "team-1", *remote_, false);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code(), "db");
    // B's insert was aborted, so the cursor must not pass it. At 2 the feed would never deliver B
    // again.
    EXPECT_EQ(cursor().since, 1u);
}

}  // namespace
}  // namespace quorvy::team_drive
