// External-editor sync against pure-ftpd and OpenSSH's SFTP, with a stand-in
// editor script that saves the copy it is given.
#include <sys/stat.h>

#include "external_editors/external_editors.hpp"
#include "ftp/external.hpp"
#include "ftp/session.hpp"
#include "ftp_peers.hpp"

namespace quorvy::ftp::test {
namespace {

class External : public Remote, public ::testing::WithParamInterface<Kind> {
protected:
    // An editor that appends a line to its file a moment after it starts.
    std::string add_editor(const std::string& id, const std::string& line) {
        const fs::path script = home_.path() / (id + ".sh");
        std::ofstream(script) << "#!/bin/sh\n(sleep 1; printf '" << line << "' >> \"$1\") >/dev/null 2>&1 &\n";
        fs::permissions(script, fs::perms(0755));
        auto path = external_editors::store_path(*app());
        EXPECT_TRUE(path);
        auto store = external_editors::load_from(*path);
        store.editors.push_back({id, "Stand-in " + id, script.string(), {std::string(external_editors::kFileToken)}});
        EXPECT_TRUE(external_editors::save_to(*path, store));
        return id;
    }
    std::vector<Json> syncs() { return events_named("ftp-external-sync"); }
    fs::path root() { return app()->paths().app_cache / "ftp-edit"; }
};

TEST_P(External, ASaveInTheEditorIsUploadedAndStoppingRemovesTheCopy) {
    make_base(GetParam());
    write_disk("index.html", "<p>old</p>");
    own();
    connected(GetParam());
    const std::string editor = add_editor("ed", "\\nedited");

    Json view = ok_call("ftp_external_open", {{"remotePath", remote("index.html")}, {"editorId", editor}});
    EXPECT_EQ(view["status"], "watching");
    EXPECT_EQ(view["name"], "index.html");
    EXPECT_EQ(view["id"].get<std::string>().size(), 32u);
    const std::string id = view["id"];
    const fs::path copy = root() / id / "index.html";
    EXPECT_EQ(read_file(copy), "<p>old</p>");

    ASSERT_TRUE(wait_for(
        [&] {
            auto s = syncs();
            return !s.empty() && s.back()["uploads"] == 1 && s.back()["status"] == "watching";
        },
        15s))
        << (syncs().empty() ? "no sync" : syncs().back().dump());
    EXPECT_EQ(read_file(disk_ / "index.html"), "<p>old</p>\nedited");
    Json listed = ok_call("ftp_external_list", {});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["unsent"], false);
    EXPECT_EQ(listed[0]["error"], nullptr);
    EXPECT_TRUE(listed[0]["last_upload_at"].is_number());
    EXPECT_EQ(ok_call("ftp_external_list", {}), listed);

    // Opening it again reuses the edit; the same editor saves once more.
    Json again = ok_call("ftp_external_open", {{"remotePath", remote("index.html")}, {"editorId", editor}});
    EXPECT_EQ(again["id"], id);

    // A change on the server makes the next save a conflict.
    std::this_thread::sleep_for(1100ms);
    write_disk("index.html", "server side");
    fs::last_write_time(disk_ / "index.html", fs::file_time_type::clock::now() + 5s);
    ASSERT_TRUE(wait_for([&] { return syncs().back()["status"] == "conflict"; }, 15s)) << syncs().back().dump();
    EXPECT_EQ(syncs().back()["error"], "remote_changed: the file was modified on the server");
    EXPECT_EQ(read_file(disk_ / "index.html"), "server side");
    EXPECT_EQ(error_of("ftp_external_stop", {{"id", id}, {"force", false}}),
              "unsent_changes: saved in the editor but not on the server yet");
    ok_call("ftp_external_resolve", {{"id", id}, {"action", "copy"}});
    EXPECT_EQ(read_file(disk_ / "index (from Quorvy).html"), "<p>old</p>\nedited\nedited");
    EXPECT_EQ(events_named("ftp-external-stopped").back(), id);
    EXPECT_FALSE(fs::exists(root())) << "the last edit took the root folder with it";
    EXPECT_EQ(error_of("ftp_external_resolve", {{"id", id}, {"action", "stop"}}), "not syncing");
    EXPECT_EQ(ok_call("ftp_external_stop", {{"id", id}, {"force", false}}), Json(nullptr));
}

INSTANTIATE_TEST_SUITE_P(Peers, External, ::testing::Values(Kind::PureFtpd, Kind::Sftp),
                         [](const auto& info) { return kind_name(info.param); });

using ExternalCleanUp = External;

TEST_F(ExternalCleanUp, EndingTheLastEditSparesADownloadInProgress) {
    make_base(Kind::Sftp);
    write_disk("a.txt", "first");
    write_disk("b.txt", "second");
    own();
    connected(Kind::Sftp, "c1");
    connected(Kind::Sftp, "c2");
    const std::string editor = add_editor("quiet", "");
    std::future<Answer> open_a;
    {
        // While c1 is busy, the first edit's download waits with its folder made.
        auto entry = get_session("c1");
        ASSERT_TRUE(entry);
        auto busy = lock_session(*entry);
        ASSERT_TRUE(busy);
        open_a = std::async(std::launch::async, [&] {
            return call("ftp_external_open", {{"connId", "c1"}, {"remotePath", remote("a.txt")}, {"editorId", editor}});
        });
        ASSERT_TRUE(wait_for([&] { return fs::exists(root()) && !fs::is_empty(root()); }, 5s));
        Json b = ok_call("ftp_external_open", {{"connId", "c2"}, {"remotePath", remote("b.txt")}, {"editorId", editor}});
        ok_call("ftp_external_stop", {{"id", b["id"]}, {"force", true}});
    }
    auto a = open_a.get();
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(read_file(root() / a.value["id"].get<std::string>() / "a.txt"), "first");
    ok_call("ftp_external_stop_conn", {{"connId", "c1"}, {"force", false}});
    EXPECT_EQ(ok_call("ftp_external_list", {}), Json::array());
    EXPECT_EQ(error_of("ftp_external_open", {{"remotePath", remote("a.txt")}, {"editorId", "quorvy"}}),
              "the built-in editor opens in Quorvy");
}

using ExternalWriteBack = External;

// A write-back over SFTP replaces the file whole or leaves it as it was: it
// is never rewritten in place, not where the replace cannot be whole either.
TEST_F(ExternalWriteBack, ReplacesTheFileWholeOrRefusesAndLeavesItAsItWas) {
    make_base(Kind::Sftp);
    for (const char* name : {"plain.txt", "real.txt", "root.txt", "locked/doc.txt"}) write_disk(name, "old");
    fs::create_directories(disk_ / "folder");
    fs::create_symlink("real.txt", disk_ / "link.txt");
    fs::permissions(disk_ / "plain.txt", fs::perms(0640));
    own();
    ASSERT_EQ(::chown((disk_ / "root.txt").c_str(), 0, 0), 0);
    fs::permissions(disk_ / "root.txt", fs::perms(0666));
    fs::permissions(disk_ / "locked", fs::perms(0555));
    connected(Kind::Sftp);
    const fs::path copy = home_.path() / "copy.txt";
    std::ofstream(copy) << "new";
    const std::string kept = "; the file on the server was left as it was";
    struct Case {
        std::string target, error;
        std::string changed;  // the file on disk that holds the new text when the write-back succeeds
    };
    for (const Case& c : std::vector<Case>{
             {"plain.txt", "", "plain.txt"},
             {"fresh.txt", "", "fresh.txt"},
             {"link.txt", "", "real.txt"},
             {"root.txt", "write " + remote("root.txt") + " failed: the new text would belong to another owner" + kept, ""},
             {"locked/doc.txt", "write " + remote("locked/doc.txt") + " failed: cannot create " +
                                    remote("locked/doc.txt") + ".quorvy-partial: [SFTP(3)] permission denied" + kept, ""},
             {"folder", "write " + remote("folder") + " failed: it is not a regular file" + kept, ""},
         }) {
        SCOPED_TRACE(c.target);
        auto sent = external::upload("c1", copy, remote(c.target), std::nullopt);
        if (c.error.empty()) {
            ASSERT_TRUE(sent) << sent.error();
            EXPECT_EQ(read_file(disk_ / c.changed), "new");
        } else {
            EXPECT_EQ(sent.error(), c.error);
            if (!fs::is_directory(disk_ / c.target)) EXPECT_EQ(read_file(disk_ / c.target), "old");
        }
        EXPECT_FALSE(fs::exists(disk_ / ((c.changed.empty() ? c.target : c.changed) + ".quorvy-partial")));
    }
    EXPECT_EQ(fs::status(disk_ / "plain.txt").permissions() & fs::perms::all, fs::perms(0640)) << "the mode is kept";
    EXPECT_TRUE(fs::is_symlink(disk_ / "link.txt")) << "the link still names the file";
    struct stat st {};
    ASSERT_EQ(::stat((disk_ / "root.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    fs::permissions(disk_ / "locked", fs::perms(0755));
}

}  // namespace
}  // namespace quorvy::ftp::test
