// The pull's page limit through a scripted feed: the relisting's limit and a
// feed that ends exactly on its 400th page (the stand-in's tests cover the
// rest; 400 round trips each there would only slow these down).
#include <gtest/gtest.h>

#include <deque>

#include "team_drive/db_fixture.hpp"
#include "team_drive/remote/pull.hpp"

namespace quorvy::team_drive {
namespace {

using remote::Page;
using remote::TransferError;

// Hands out the scripted pages in order, then an empty last page.
class ScriptedFeed final : public remote::DriveRemote {
public:
    std::deque<Page> pages;
    // The `since` of each request in order, which shows both how many pages were read and where
    // each one started.
    std::vector<std::uint64_t> asked;

    remote::Result<Page> changes(std::uint64_t since) override {
        asked.push_back(since);
        // Gives the asked position back as the cursor, so the closing page leaves the pull where
        // the last scripted page put it.
        if (pages.empty()) return Page{std::nullopt, {}, since, false, false};
        // The page is moved out before pop_front destroys its element.
        Page p = std::move(pages.front());
        pages.pop_front();
        return p;
    }
    // A pull needs only the feed. The other operations answer with an error, so a pull that used
    // one would fail instead of passing unnoticed.
    remote::Result<void> download(std::string_view, const std::filesystem::path&, const remote::Control&) override { return refused(); }
    remote::Result<remote::Stored> upload(int, const remote::UploadTarget&, const remote::Control&) override {
        return refused();
    }
    remote::Result<remote::Stored> store_copy(std::string_view, std::string_view, const std::optional<std::string>&,
                                              const remote::Control&) override {
        return refused();
    }
    remote::Result<model::RemoteNode> create_folder(const std::optional<std::string>&, std::string_view) override { return refused(); }
    remote::Result<model::RemoteNode> move_node(std::string_view, const remote::NewParent&, const std::optional<std::string>&) override {
        return refused();
    }
    remote::Result<void> trash(std::string_view) override { return refused(); }

private:
    // One helper serves all the result types, because std::unexpected converts to an expected of
    // any value type with this error.
    static std::unexpected<TransferError> refused() { return std::unexpected(TransferError::protocol("not scripted")); }
};

// A page that announces another one and asks for no reset.
Page more(std::uint64_t cursor, std::vector<remote_tree::Change> changes = {}) {
    return Page{std::nullopt, std::move(changes), cursor, true, false};
}

class PullLimit : public testing::DbSuite {};

TEST_F(PullLimit, ARelistingOf400PagesWithMoreStoresNothing) {
    ScriptedFeed feed;
    // Each page brings its own node and a higher cursor, so anything kept from the unfinished
    // relisting would show below.
    for (int i = 0; i < 400; ++i) feed.pages.push_back(more(i + 1, {remote_tree::Node{testing::file("n" + std::to_string(i), std::nullopt, "f")}}));
    auto r = pull::pull(conn_, "t", feed, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "protocol");
    EXPECT_EQ(feed.asked.size(), 400u);
    EXPECT_TRUE(state::load_remote(conn_, "t")->nodes.empty());
    // Unlike a pull that follows the feed, a relisting that hits the limit leaves even the cursor
    // untouched.
    EXPECT_EQ(*state::cursor(conn_, "t"), state::Cursor{});
}

TEST_F(PullLimit, ResetsCountTowardsTheLimit) {
    ScriptedFeed feed;
    // These pages end the feed and reset it at once. If resets weren't counted, the 401st request
    // would get the empty last page and the pull would succeed.
    for (int i = 0; i < 400; ++i) feed.pages.push_back(Page{std::nullopt, {}, 0, false, true});
    auto r = pull::pull(conn_, "t", feed, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "protocol");
    EXPECT_EQ(feed.asked.size(), 400u);
    EXPECT_EQ(feed.asked.back(), 0u);
}

TEST_F(PullLimit, AFeedEndingOnItsFourHundredthPageHasEnded) {
    for (bool relist : {true, false}) {
        ScriptedFeed feed;
        // 399 scripted pages and the feed's own empty last page make exactly 400. The cursors run
        // from 1000 to 1398.
        for (int i = 0; i < 399; ++i) feed.pages.push_back(more(1000 + i, {remote_tree::Node{testing::file("n" + std::to_string(i), std::nullopt, "f")}}));
        if (!relist) {
            // A stored cursor other than zero makes the unforced pull follow the feed. With an
            // empty one it would relist, and this turn would repeat the first.
            ASSERT_TRUE(state::set_cursor_tx(conn_, "t", 5));
        }
        auto r = pull::pull(conn_, "t", feed, relist);
        ASSERT_TRUE(r) << relist << " " << r.error().message();
        EXPECT_EQ(feed.asked.size(), 400u);
        EXPECT_EQ(r->relisted, relist);
        EXPECT_EQ(r->count, 399u);
        EXPECT_EQ(state::load_remote(conn_, "t")->nodes.size(), 399u);
        EXPECT_EQ(state::cursor(conn_, "t")->since, 1398u) << "the last page's cursor";
        // Clears nodes and cursor, so that the second turn doesn't find the 399 nodes of the first
        // already stored.
        ASSERT_TRUE(state::forget_team(conn_, "t"));
    }
}

}  // namespace
}  // namespace quorvy::team_drive
