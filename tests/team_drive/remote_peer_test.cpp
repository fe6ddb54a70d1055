// The HTTP remote against the stand-in team storage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "team_drive/remote/remote_http.hpp"
#include "team_files/transfer_fixture.hpp"

namespace quorvy::team_drive {
namespace {

using quorvy::testing::StandInSuite;
using remote_http::HttpRemote;
using Json = common::json::Json;
namespace tr = team_files::transfer;

// A file opened for an upload, which takes a descriptor.
struct Opened {
    int fd;
    explicit Opened(const std::filesystem::path& p) : fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Opened() {
        if (fd >= 0) ::close(fd);
    }
};

class HttpRemoteTest : public StandInSuite<false> {
protected:
    HttpRemote remote() const { return HttpRemote(api()); }
    // Scripts the next answer of the change feed.
    void next_page(Json page, int times = 1) const {
        storage().faults(Json::array({{{"match", {{"route", "changes"}}}, {"json", std::move(page)}, {"times", times}}}));
    }
};

TEST_F(HttpRemoteTest, FeedEntriesBecomeChanges) {
    next_page({{"changes", Json::array({
                   {{"id", "a"}, {"kind", "File"}, {"name", "x"}, {"seq", 1}},
                   {{"id", "b"}, {"kind", "file"}, {"seq", 2}},
                   {{"id", "k"}, {"name", "nokind"}, {"seq", 3}},
                   {{"id", "c"}, {"deleted", true}, {"access_lost", true}},
                   {{"id", "g"}, {"deleted", true}, {"kind", "file"}, {"name", "g"}},
                   {{"id", "d"}, {"kind", "folder"}, {"name", "D"}, {"permission", "view"}, {"parent_id", nullptr}},
                   {{"id", "e"}, {"kind", "file"}, {"name", "E"}, {"permission", "owner"}, {"parent_id", "d"},
                    {"current_version", {{"id", "v9"}, {"size", 12}}}},
                   {{"id", "f"}, {"kind", "file"}, {"name", "F"}},
               })},
               {"max_seq", 40}, {"has_more", true}, {"access_rev", 3}, {"reset", false}});
    auto page = remote().changes(7);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->changes.size(), 5u);
    EXPECT_EQ(std::get<remote_tree::AccessLost>(page->changes[0]).node_id, "c");
    EXPECT_EQ(std::get<remote_tree::Deleted>(page->changes[1]).node_id, "g");
    const auto d = std::get<remote_tree::Node>(page->changes[2]).node;
    EXPECT_EQ(d, (model::RemoteNode{"d", std::nullopt, "D", model::Kind::Folder, std::nullopt, 0, false}));
    const auto e = std::get<remote_tree::Node>(page->changes[3]).node;
    EXPECT_EQ(e, (model::RemoteNode{"e", "d", "E", model::Kind::File, "v9", 12, true}));
    EXPECT_TRUE(std::get<remote_tree::Node>(page->changes[4]).node.can_edit) << "no permission: editable";
    EXPECT_EQ(page->access_rev, 3);
    EXPECT_TRUE(page->has_more);
    EXPECT_EQ(page->cursor, 40u) << "the last entry has no seq: max_seq";
    EXPECT_EQ(storage().requests("changes").at(0)["path"], "/teams/team-1/storage/changes?since=7&limit=500");
}

TEST_F(HttpRemoteTest, TheCursorRule) {
    struct Case {
        Json changes;
        bool has_more;
        std::uint64_t since, max_seq, cursor;
    };
    const Json with_seq = Json::array({{{"id", "a"}, {"kind", "file"}, {"name", "a"}, {"seq", 17}}});
    const std::vector<Case> cases = {
        {with_seq, true, 5, 30, 17},           // more follows: the last entry's seq
        {Json::array(), true, 5, 30, 30},      // more follows, no entries: max_seq
        {with_seq, false, 5, 30, 30},          // the end: the larger of max_seq and since
        {Json::array(), false, 50, 30, 50},    // never back at the end of the feed
    };
    for (const auto& c : cases) {
        next_page({{"changes", c.changes}, {"max_seq", c.max_seq}, {"has_more", c.has_more}});
        auto page = remote().changes(c.since);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->cursor, c.cursor) << c.since << " " << c.has_more;
    }
}

TEST_F(HttpRemoteTest, NodeOperations) {
    auto r = remote();
    auto docs = r.create_folder(std::nullopt, "Docs");
    ASSERT_TRUE(docs) << docs.error().message();
    EXPECT_EQ(docs->kind, model::Kind::Folder);
    EXPECT_EQ(docs->name, "Docs");
    auto sub = r.create_folder(docs->node_id, "Sub");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->parent_id, docs->node_id);

    auto moved = r.move_node(sub->node_id, remote::NewParent(std::optional<std::string>()), std::string("Top"));
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->parent_id, std::nullopt);
    EXPECT_EQ(moved->name, "Top");
    auto body = storage().requests("update_node").back()["body"];
    EXPECT_EQ(body, (Json{{"parent_id", nullptr}, {"name", "Top"}}));
    ASSERT_TRUE(r.move_node(sub->node_id, std::nullopt, std::string("Renamed")));
    EXPECT_EQ(storage().requests("update_node").back()["body"], (Json{{"name", "Renamed"}}));

    EXPECT_TRUE(r.trash(sub->node_id));
    EXPECT_TRUE(r.trash(sub->node_id)) << "trashing a node that is gone succeeds";
    storage().faults(Json::array({{{"match", {{"route", "trash"}}}, {"status", 409}, {"json", {{"error", "conflict"}}}}}));
    auto conflict = r.trash(docs->node_id);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().code(), "conflict");

    storage().faults(Json::array({{{"match", {{"route", "folders"}}}, {"json", {{"id", "x1"}, {"name", "N"}}}}}));
    auto unreadable = r.create_folder(std::nullopt, "N");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().code(), "protocol");
    EXPECT_EQ(unreadable.error().text, "unreadable node");
}

TEST_F(HttpRemoteTest, TransfersAndStoredCopies) {
    auto r = remote();
    const auto control = quorvy::testing::fast_control();
    quorvy::testing::write_file(work("one.txt"), {'o', 'n', 'e'});
    auto first = r.upload(Opened(work("one.txt")).fd, tr::wire::NewFile{std::nullopt, "one.txt"}, control);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(r.download(first->version_id, work("back.txt"), control));
    EXPECT_EQ(quorvy::testing::read_file(work("back.txt")), (quorvy::testing::Bytes{'o', 'n', 'e'}));

    // A new version over a stale base meets a conflict; its finished upload
    // is stored as a copy instead.
    quorvy::testing::write_file(work("two.txt"), {'t', 'w', 'o'});
    ASSERT_TRUE(r.upload(Opened(work("two.txt")).fd, tr::wire::NewVersion{first->node_id, first->version_id}, control));
    auto stale = r.upload(Opened(work("two.txt")).fd, tr::wire::NewVersion{first->node_id, first->version_id}, control);
    ASSERT_FALSE(stale);
    ASSERT_EQ(stale.error().code(), "conflict");
    ASSERT_TRUE(stale.error().upload_id);
    auto copy = r.store_copy(*stale.error().upload_id, "one (copy).txt", std::nullopt, control);
    ASSERT_TRUE(copy) << copy.error().message();
    EXPECT_NE(copy->node_id, first->node_id);
    EXPECT_FALSE(copy->version_id.empty());

    storage().faults(Json::array({{{"match", {{"route", "complete"}}}, {"json", {{"id", "n9"}}}}}));
    auto versionless = r.store_copy("u1", "c.txt", std::nullopt, control);
    ASSERT_FALSE(versionless);
    EXPECT_EQ(versionless.error().text, "copy has no version");

    // A cancelled control stops a transfer before it starts.
    auto cancelled = quorvy::testing::fast_control();
    cancelled.cancel->store(true);
    EXPECT_EQ(r.download(first->version_id, work("never.txt"), cancelled).error().code(), "cancelled");
}

}  // namespace
}  // namespace quorvy::team_drive
